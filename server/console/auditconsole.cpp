/*
 * Answers the console's read-only audit requests. For the list and CSV paths, the query string is
 * first turned into an audit::AuditQuery plus a page number, with days read in the console's time
 * zone. Only then is a store leased, so a malformed query never costs one. BoundedJson shrinks the
 * list reply until it fits MaximumReplyBytes, and the CSV covers the whole filtered view. The
 * check path reads the chain, and the single-entry path reads one entry in full.
 */
#include "server/console/auditconsole.h"

#include <QJsonArray>
#include <QJsonObject>

#include "server/audit/auditexport.h"
#include "server/audit/auditlog.h"
#include "server/console/consoledata.h"
#include "server/console/replies.h"
#include "server/console/storepool.h"

namespace corvessa::server {
namespace {

// A filter's text longer than this names nothing the log holds.
constexpr int MaxFilterLength = 1024;
// Entries per page when size is absent. An explicit size outside MinimumPageSize..MaximumPageSize
// is refused, not clamped.
constexpr int DefaultAuditPageSize = 50;

// The parsed filters and paging. page is kept so the reply can echo it; the query itself carries
// only offset and limit.
struct AuditRequest {
    audit::AuditQuery query;
    int page = 1;
};

// The length check refuses anything that is not a bare date, even text the ISO parser would
// otherwise read.
std::optional<QDate> dayOf(const QString& text)
{
    // Exactly YYYY-MM-DD.
    const QDate date = text.size() == 10 ? QDate::fromString(text, Qt::ISODate) : QDate();
    return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
}

// from and to (inclusive local days), account, action (a prefix), text,
// page and size; nullopt with why for a value that cannot be one.
std::optional<AuditRequest> parseAuditRequest(const QByteArray& queryString, const QTimeZone& zone, QString* why)
{
    const auto fail = [why](const QString& text) -> std::optional<AuditRequest> {
        *why = text;
        return std::nullopt;
    };
    const auto value
        = [&queryString](const char* name) { return FormValue(queryString, name).value_or(QString()).trimmed(); };
    AuditRequest request;
    audit::AuditQuery& query = request.query;
    std::optional<QDate> from;
    std::optional<QDate> to;
    // A blank from or to means no bound; a non-blank one that does not parse fails the whole
    // request.
    for (const auto& [name, day] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
        if (const QString text = value(name); !text.isEmpty() && !(*day = dayOf(text)))
            return fail(QStringLiteral("%1 is not a date (YYYY-MM-DD).").arg(QLatin1String(name)));
    }
    // A from equal to to is allowed, and the range then covers that one day.
    if (from && to && *to < *from)
        return fail(QStringLiteral("to is before from."));
    // from becomes its local day's start in UTC. to becomes the start of the following day and is
    // used as the before bound, so entries from all of day D are inside the range.
    if (from)
        query.from = StartOfDayUtc(*from, zone);
    if (to)
        query.before = StartOfDayUtc(to->addDays(1), zone);
    // Blank filters stay empty strings, and account, action and text share the same length and NUL
    // limits.
    for (const auto& [name, field] :
        {std::pair{"account", &query.actor}, std::pair{"action", &query.action}, std::pair{"text", &query.text}}) {
        *field = value(name);
        if (field->size() > MaxFilterLength || field->contains(QChar(0)))
            return fail(QStringLiteral("%1 is at most %2 characters, without NUL.")
                            .arg(QLatin1String(name))
                            .arg(MaxFilterLength));
    }
    query.limit = DefaultAuditPageSize;
    if (const QString size = value("size"); !size.isEmpty()) {
        bool ok = false;
        query.limit = size.toInt(&ok);
        if (!ok || query.limit < MinimumPageSize || query.limit > MaximumPageSize)
            return fail(QStringLiteral("size is a number from %1 to %2.").arg(MinimumPageSize).arg(MaximumPageSize));
    }
    if (const QString page = value("page"); !page.isEmpty()) {
        bool ok = false;
        request.page = page.toInt(&ok);
        if (!ok || request.page < 1)
            return fail(QStringLiteral("page is a number from 1."));
    }
    // The offset is computed in 64 bits so that a large page times the size cannot overflow int;
    // page 3 of size 50 starts at offset 100.
    query.offset = qint64(request.page - 1) * query.limit;
    return request;
}

// A textLength of 0 leaves subject, before and after whole, as CutText does for any length not
// above 0. Otherwise each long field is cut and flagged with a matching Cut key.
QJsonObject entryJson(const audit::AuditEntry& entry, int textLength)
{
    QJsonObject object{{QStringLiteral("id"), entry.id}, {QStringLiteral("at"), entry.at},
        {QStringLiteral("actor"), entry.actor}, {QStringLiteral("address"), entry.address},
        {QStringLiteral("action"), entry.action}};
    PutText(object, QStringLiteral("subject"), entry.subject, textLength);
    PutText(object, QStringLiteral("before"), entry.before, textLength);
    PutText(object, QStringLiteral("after"), entry.after, textLength);
    return object;
}

} // namespace

AuditConsole::AuditConsole(StorePool& stores, const QTimeZone& zone, std::function<QDateTime()> now)
    : m_stores(stores)
    , m_zone(zone)
    , m_now(std::move(now))
{
}

// Only GET is accepted. asked is set only for the two paths that need it, and only those two
// branches dereference it.
HttpResponse AuditConsole::api(const QByteArray& what, const HttpRequest& request)
{
    if (!IsGet(request))
        return NotAllowed("GET");
    QString why;
    std::optional<AuditRequest> asked;
    if (what == "audit" || what == "audit.csv") {
        asked = parseAuditRequest(request.query, m_zone, &why);
        if (!asked)
            return ErrorReply(400, why);
    }
    StorePool::Lease store = m_stores.acquire(&why);
    if (!store)
        return StoreTrouble(why);
    if (what == "audit") {
        QList<audit::AuditEntry> entries;
        qint64 total = 0;
        if (audit::ReadAudit(*store, asked->query, entries, total) != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
        // BoundedJson rebuilds the page with shorter text cuts until the compact JSON fits
        // MaximumReplyBytes.
        return JsonReply(200,
            BoundedJson(
                [&](int textLength) {
                    QJsonArray list;
                    for (const audit::AuditEntry& entry : std::as_const(entries)) {
                        QJsonObject object = entryJson(entry, textLength);
                        // hasDetails is present only when true; the details themselves come only
                        // from audit/<id>.
                        if (entry.hasDetails)
                            object.insert(QStringLiteral("hasDetails"), true);
                        list.append(object);
                    }
                    return QJsonObject{{QStringLiteral("total"), total}, {QStringLiteral("page"), asked->page},
                        {QStringLiteral("size"), asked->query.limit}, {QStringLiteral("entries"), list}};
                },
                ListedTextLength, MaximumReplyBytes));
    }
    if (what == "audit.csv") {
        // The whole filtered view, not its page.
        asked->query.offset = 0;
        asked->query.limit = 0;
        QList<audit::AuditEntry> entries;
        qint64 total = 0;
        if (audit::ReadAudit(*store, asked->query, entries, total) != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
        // The file name stamps the current time in the console's zone, following the pattern
        // audit-yyyyMMdd-HHmm.csv.
        return Download("text/csv; charset=utf-8",
            "audit-" + m_now().toTimeZone(m_zone).toString(u"yyyyMMdd-HHmm").toLatin1() + ".csv",
            audit::AuditCsv(entries));
    }
    // Tested before the audit/ prefix branch, which would otherwise read "check" as an id and
    // answer 404.
    if (what == "audit/check") {
        audit::ChainCheck check;
        if (audit::CheckAuditChain(*store, check) != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
        return JsonReply(200,
            QJsonObject{{QStringLiteral("entries"), check.entries}, {QStringLiteral("intact"), check.intact()},
                {QStringLiteral("brokenAt"), check.brokenAt}, {QStringLiteral("head"), check.head}});
    }
    if (what.startsWith("audit/")) {
        bool ok = false;
        // The text after "audit/" must be a whole positive number; anything else is answered as
        // not found without asking the store.
        const qint64 id = what.mid(6).toLongLong(&ok);
        audit::AuditEntry entry;
        const Storage::Status found
            = ok && id > 0 ? audit::FindAuditEntry(*store, id, entry) : Storage::Status::NotFound;
        if (found == Storage::Status::NotFound)
            return ErrorReply(404, QStringLiteral("No such entry."));
        if (found != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
        // A single entry is shown uncut (length 0) and adds its hash and details, which the list
        // leaves out.
        QJsonObject object = entryJson(entry, 0);
        object.insert(QStringLiteral("hash"), entry.hash);
        object.insert(QStringLiteral("details"), entry.details);
        return JsonReply(200, QJsonObject{{QStringLiteral("entry"), object}});
    }
    return ErrorReply(404, QStringLiteral("No such data."));
}

} // namespace corvessa::server
