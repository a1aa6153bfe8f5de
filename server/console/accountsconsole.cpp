/*
 * Serves the console's accounts API, where the path remainder and the method choose between
 * listing, adding, changing a role and removing an account. Each write validates the JSON body
 * first, then leases a store from the StorePool and runs the change inside audit::Audited. Audited
 * is handed an entry naming the acting account, its peer address, the action and the subject, and
 * the lambda fills in the before and after roles. Storage statuses become HTTP replies: Duplicate
 * on add is 409, NotFound is 404, InUse is 409 with the last-administrator message, and anything
 * else goes to StoreTrouble with the store's last error.
 */
#include "server/console/accountsconsole.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include "server/audit/auditlog.h"
#include "server/console/replies.h"
#include "server/console/storepool.h"
#include "server/passwords.h"

namespace corvessa::server {
namespace {

// Longer passwords only cost the hash more time.
constexpr int MaximumPasswordLength = 1024;

// Filled with the account's name as the store holds it, not as the request path spelled it.
const QString LastAdministrator
    = QStringLiteral("%1 is the last administrator: make another account administrator first.");

// Reads the body's role; for an unknown or missing role it returns nullopt and leaves the reason
// in why, which the POST path reports only after the name and password checks pass.
std::optional<AdminRole> roleIn(const QJsonObject& body, QString* why)
{
    const std::optional<AdminRole> role = AdminRoleFrom(body.value(QStringLiteral("role")).toString());
    if (!role)
        *why = QStringLiteral("role is administrator or auditor.");
    return role;
}

} // namespace

AccountsConsole::AccountsConsole(StorePool& stores, std::function<QDateTime()> now)
    : m_stores(stores)
    , m_now(std::move(now))
{
}

// rest takes two shapes: empty for the collection, where GET lists and POST adds, and "/<name>"
// for one account, where PUT sets its role and DELETE removes it. Anything else gets a 404.
HttpResponse AccountsConsole::api(const QByteArray& rest, const HttpRequest& request, const QString& account)
{
    QString why;
    // Every audit entry carries the acting account and the peer's address; only the action and the
    // subject differ from change to change.
    const auto entry = [&](const char* action, const QString& subject) {
        return audit::NewEntry(account, request.peer.toString(), QString::fromLatin1(action), subject);
    };
    if (rest.isEmpty()) {
        if (IsGet(request)) {
            StorePool::Lease store = m_stores.acquire(&why);
            if (!store)
                return StoreTrouble(why);
            QList<Admin> admins;
            if (store->admins(admins) != Storage::Status::Ok)
                return StoreTrouble(store->lastError());
            QJsonArray list;
            for (const Admin& admin : std::as_const(admins))
                list.append(QJsonObject{{QStringLiteral("name"), admin.name},
                    {QStringLiteral("role"), AdminRoleName(admin.role)}, {QStringLiteral("created"), admin.created},
                    {QStringLiteral("changed"), admin.changed}});
            return JsonReply(200, QJsonObject{{QStringLiteral("accounts"), list}});
        }
        if (request.method != "POST")
            return NotAllowed("GET, POST");
        const std::optional<QJsonObject> body = JsonBody(request, &why);
        if (!body)
            return ErrorReply(400, why);
        // All three fields are read before any check, but the errors come out in a fixed order:
        // name, then password length, then role.
        const QString name = body->value(QStringLiteral("name")).toString();
        const QString password = body->value(QStringLiteral("password")).toString();
        const std::optional<AdminRole> role = roleIn(*body, &why);
        if (!ValidAccountName(name))
            return ErrorReply(400,
                QStringLiteral("A name has 1 to %1 characters, no control characters and no blanks at either end.")
                    .arg(MaximumAccountNameLength));
        if (password.size() < MinimumPasswordLength || password.size() > MaximumPasswordLength)
            return ErrorReply(400,
                QStringLiteral("A password has %1 to %2 characters.")
                    .arg(MinimumPasswordLength)
                    .arg(MaximumPasswordLength));
        if (!role)
            return ErrorReply(400, why);
        // Hashed before a store is taken: it takes a while, and much memory.
        const QByteArray hash = HashPassword(password);
        // An empty hash means hashing failed; nothing has been written yet, so the client can
        // simply retry.
        if (hash.isEmpty())
            return ErrorReply(500, QStringLiteral("The password could not be hashed; try again."));
        StorePool::Lease store = m_stores.acquire(&why);
        if (!store)
            return StoreTrouble(why);
        // One instant serves as the account's created and changed stamps and as the audit entry's
        // time.
        const QDateTime now = m_now();
        const QString stamp = now.toUTC().toString(Qt::ISODate);
        const Storage::Status added
            = audit::Audited(*store, entry("account.add", name), now, [&](audit::AuditEntry& change) {
                  // created and changed start out equal. The store gets the hash, never the
                  // password, and the entry records only the role as after.
                  Admin admin{-1, name, hash, stamp, stamp, *role};
                  change.after = AdminRoleName(*role);
                  return store->addAdmin(admin);
              });
        switch (added) {
        case Storage::Status::Ok:
            return JsonReply(
                201, QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("role"), AdminRoleName(*role)}});
        case Storage::Status::Duplicate:
            return ErrorReply(409, QStringLiteral("There is an account %1 already.").arg(name));
        default:
            return StoreTrouble(store->lastError());
        }
    }
    if (!rest.startsWith('/'))
        return ErrorReply(404, QStringLiteral("No such data."));
    // The name arrives percent-encoded, so names with reserved characters can still be addressed.
    const QString name = QUrl::fromPercentEncoding(rest.mid(1));
    const bool removing = request.method == "DELETE";
    if (!removing && request.method != "PUT")
        return NotAllowed("PUT, DELETE");
    // Stays empty for DELETE; a PUT must bring a valid role before any store is leased.
    std::optional<AdminRole> role;
    if (!removing) {
        const std::optional<QJsonObject> body = JsonBody(request, &why);
        if (!body)
            return ErrorReply(400, why);
        if (!(role = roleIn(*body, &why)))
            return ErrorReply(400, why);
    }
    StorePool::Lease store = m_stores.acquire(&why);
    if (!store)
        return StoreTrouble(why);
    // shown starts as the requested name and takes the stored spelling once the account is found,
    // so the last-administrator message names the account as it is stored.
    QString shown = name;
    bool same = false;
    const Storage::Status changed = audit::Audited(
        *store, entry(removing ? "account.remove" : "account.role", name), m_now(), [&](audit::AuditEntry& change) {
            Admin was;
            if (const Storage::Status found = store->findAdmin(name, was); found != Storage::Status::Ok)
                return found;
            // The audit subject is also the stored name, and before records the old role for both
            // a removal and a role change.
            shown = was.name;
            change.subject = was.name;
            change.before = AdminRoleName(was.role);
            if (removing)
                return store->removeAdmin(was.name);
            change.after = AdminRoleName(*role);
            // The role it has already: no change, and no entry.
            if (was.role == *role) {
                same = true;
                // Returned as a non-Ok status; same marks it so the reply below treats it as
                // success instead of a store failure.
                return Storage::Status::Duplicate;
            }
            return store->setAdminRole(was.name, *role);
        });
    // Checked before the switch, so an unchanged role gets the same 200 reply as a real change
    // rather than falling through to StoreTrouble.
    if (same)
        return JsonReply(200, QJsonObject{});
    switch (changed) {
    case Storage::Status::Ok:
        return JsonReply(200, QJsonObject{});
    case Storage::Status::NotFound:
        return ErrorReply(404, QStringLiteral("There is no account %1.").arg(name));
    case Storage::Status::InUse:
        return ErrorReply(409, LastAdministrator.arg(shown));
    default:
        return StoreTrouble(store->lastError());
    }
}

} // namespace corvessa::server
