/*
 * Reconciles the users and departments tables with an LDAP listing. SyncPlan::read loads every
 * stored person into m_stored and a copy, m_wanted. follow rewrites m_wanted from the listing:
 * people by folded login, then computers by host, then marking unlisted people as left. tell
 * compares the two lists and fills the outcome, and apply writes only the rows that differ.
 * SyncDirectory runs read, follow and tell on their own for a dry run. For a real sync it runs
 * them inside one transaction together with apply and an audit entry, and writes nothing when
 * nothing changed. SyncFromDirectory first gets the bind password and the listing.
 */
#include "server/directory/directorysync.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <optional>

#include "server/audit/auditlog.h"

namespace corvessa::server::directory {
namespace {

using Status = Storage::Status;
using Kind = SyncChange::Kind;

// A new person's values in a statement, and how many people one adds.
constexpr int PersonValues = 7;
// 500 people at 7 values each gives 3500 parameters in one INSERT, from $1 to $3500.
constexpr int AddedAtOnce = 500;

// Held by a server syncing a PostgreSQL store for its transaction, so that
// two servers' schedules do not apply one listing twice over each other.
constexpr char SyncLock[] = "SELECT pg_advisory_xact_lock(1129272952)";

// A person as the store holds them, and as the sync wants them.
struct Person {
    qint64 id = -1; // -1: new
    QString host;
    QString login;
    QString name;
    QString lastName;
    QString mail;
    // Stored as text. It is empty while the person is still listed.
    QString leftAt;
    qint64 department = 0; // 0: none; below 0: a department the sync adds
    // Read from the store for comparison. apply writes enrolled = 0 on every row it updates.
    bool enrolled = false;
    bool dropped = false; // a new person who turned out to be one already held
    // Compares every field, host, leftAt, enrolled and dropped included, and apply uses it to skip
    // unchanged rows.
    bool operator==(const Person&) const = default;
};

// Compares only the fields the directory sets. Host moves and leaving are reported as their own
// kinds rather than as Changed.
bool SameDetails(const Person& a, const Person& b)
{
    return a.login == b.login && a.name == b.name && a.lastName == b.lastName && a.mail == b.mail
        && a.department == b.department;
}

// What the store holds, and what the sync makes of it: people at the same
// index in both, new people after the store's.
class SyncPlan {
public:
    // The clock is fixed once as ISO UTC text, so everyone marked as left in one sync gets the
    // same leftAt.
    explicit SyncPlan(const QDateTime& now)
        : m_now(now.toUTC().toString(Qt::ISODateWithMs))
    {
    }

    Status read(Storage& store);
    void follow(const DirectoryListing& listing, SyncOutcome& outcome);
    void tell(SyncOutcome& outcome) const;
    Status apply(Storage& store) const;
    static Status addPeople(Storage& store, const QList<SqlValue>& values);

private:
    void takePeople(const QList<DirectoryPerson>& listed, SyncOutcome& outcome);
    void takeComputers(const DirectoryListing& listing, SyncOutcome& outcome);
    qint64 departmentNamed(const QString& name);
    QString describe(const Person& person) const;
    static void skip(SyncOutcome& outcome, const QString& subject, const QString& why);

    QString m_now;
    // Rows in id order, exactly as read. They are not modified after read.
    QList<Person> m_stored;
    // Starts as a copy of m_stored. Indexes at or past m_stored.size() are new people.
    QList<Person> m_wanted;
    QHash<QString, int> m_byLogin; // folded login -> index
    QHash<QString, int> m_byHost; // folded host -> index, as wanted
    QHash<QString, qint64> m_departmentIds; // folded name -> id
    QHash<qint64, QString> m_departmentNames;
    QStringList m_newDepartments; // the names of ids -1, -2, ...
    QSet<int> m_listed; // indexes the listing names
};

Status SyncPlan::read(Storage& store)
{
    // When two stored rows fold to the same login or host, the later row's index overwrites the
    // earlier one in the hash.
    Status status = store.query(
        "SELECT id, host, login, name, last_name, mail, left_at, department_id, enrolled FROM users ORDER BY id", {},
        [this](const SqlRow& row) {
            Person person{row.integer(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5), row.text(6),
                row.isNull(7) ? 0 : row.integer(7), row.integer(8) != 0, false};
            const int index = int(m_stored.size());
            if (!person.login.isEmpty())
                m_byLogin.insert(FoldedName(person.login), index);
            if (!person.host.isEmpty())
                m_byHost.insert(FoldedName(person.host), index);
            m_stored.append(person);
            return true;
        },
        nullptr, "read the people");
    if (status != Status::Ok)
        return status;
    // Copied before the departments are read, so m_wanted starts equal to m_stored and follow
    // edits only what differs.
    m_wanted = m_stored;
    return store.query(
        "SELECT id, name FROM departments", {},
        [this](const SqlRow& row) {
            m_departmentIds.insert(FoldedName(row.text(1)), row.integer(0));
            m_departmentNames.insert(row.integer(0), row.text(1));
            return true;
        },
        nullptr, "read the departments");
}

// An unknown name gets the next placeholder id, -1, -2 and so on, in first-asked order. Because
// the key is folded, the same new name in another case reuses its placeholder. For example, the
// third new name gets -3, and apply maps it through its index 2.
qint64 SyncPlan::departmentNamed(const QString& name)
{
    const QString key = FoldedName(name);
    const auto found = m_departmentIds.constFind(key);
    if (found != m_departmentIds.constEnd())
        return *found;
    m_newDepartments.append(name);
    const qint64 id = -qint64(m_newDepartments.size());
    m_departmentIds.insert(key, id);
    m_departmentNames.insert(id, name);
    return id;
}

void SyncPlan::skip(SyncOutcome& outcome, const QString& subject, const QString& why)
{
    // The reason is kept in the change's after text, and before stays empty.
    outcome.changes.append({Kind::Skipped, subject, {}, why});
    ++outcome.skipped;
}

void SyncPlan::follow(const DirectoryListing& listing, SyncOutcome& outcome)
{
    takePeople(listing.people, outcome);
    takeComputers(listing, outcome);
    // Whoever has a login and is no longer listed has left: kept, with their reports.
    for (int i = 0; i < m_stored.size(); ++i)
        if (!m_wanted[i].login.isEmpty() && !m_listed.contains(i) && m_wanted[i].leftAt.isEmpty())
            m_wanted[i].leftAt = m_now;
}

void SyncPlan::takePeople(const QList<DirectoryPerson>& listed, SyncOutcome& outcome)
{
    for (const DirectoryPerson& entry : listed) {
        const QString login = entry.login.trimmed();
        if (login.isEmpty()) {
            skip(outcome, entry.dn, QStringLiteral("no login"));
            continue;
        }
        const QString key = FoldedName(login);
        // The result is -1 when no stored or earlier-listed person has this folded login.
        int index = m_byLogin.value(key, -1);
        // A login already matched in this listing is a duplicate: the first entry wins and the
        // later ones are skipped.
        if (index >= 0 && m_listed.contains(index)) {
            skip(outcome, login, QStringLiteral("listed twice (%1)").arg(entry.dn));
            continue;
        }
        if (index < 0) {
            // The new person is appended and indexed at once, so later duplicates and computers
            // find them.
            index = int(m_wanted.size());
            m_wanted.append(Person{});
            m_byLogin.insert(key, index);
        }
        m_listed.insert(index);
        Person& person = m_wanted[index];
        person.login = login;
        person.name = entry.givenName.trimmed();
        person.lastName = entry.surname.trimmed();
        person.mail = entry.mail.trimmed();
        // Being listed again clears leftAt, which tell reports as Returned.
        person.leftAt.clear();
        // An empty attribute leaves the department as it is.
        if (!entry.department.trimmed().isEmpty())
            person.department = departmentNamed(entry.department.trimmed());
    }
}

void SyncPlan::takeComputers(const DirectoryListing& listing, SyncOutcome& outcome)
{
    // Entries with an empty login are left out, so their computers are skipped below as users not
    // among the people read.
    QHash<QString, QString> loginOfDn; // lower-case DN -> folded login
    for (const DirectoryPerson& entry : listing.people)
        if (!entry.login.trimmed().isEmpty())
            loginOfDn.insert(entry.dn.toLower(), FoldedName(entry.login.trimmed()));
    QList<DirectoryComputer> computers = listing.computers;
    // Sorting by folded name makes the outcome independent of listing order. Of two computers
    // given to one person, the alphabetically first is considered first.
    std::sort(computers.begin(), computers.end(),
        [](const DirectoryComputer& a, const DirectoryComputer& b) { return FoldedName(a.name) < FoldedName(b.name); });
    // Each computer the directory gives a person, by folded name.
    QList<QPair<QString, int>> wanted;
    QHash<QString, int> userOf;
    for (const DirectoryComputer& computer : computers) {
        const QString host = computer.name.trimmed();
        // Computers with no name or no user are ignored without a skip entry.
        if (host.isEmpty() || computer.userDn.isEmpty())
            continue;
        if (userOf.contains(FoldedName(host))) {
            skip(outcome, host, QStringLiteral("listed twice"));
            continue;
        }
        const auto login = loginOfDn.constFind(computer.userDn.toLower());
        if (login == loginOfDn.constEnd()) {
            skip(outcome, host, QStringLiteral("its user %1 is not among the people read").arg(computer.userDn));
            continue;
        }
        // The folded login is always present here, because takePeople indexed every non-empty
        // listed login.
        const int to = m_byLogin.value(*login);
        userOf.insert(FoldedName(host), to);
        wanted.append({host, to});
    }
    // A person added by hand (or self-enrolled) on such a computer is the
    // directory's person when the directory has them new: kept, with their
    // reports, and given the login.
    for (const auto& [host, to] : std::as_const(wanted)) {
        // Adoption happens only when the host's current holder has no login and the target is new
        // in this sync and not yet merged. The stored row takes the new person's values but keeps
        // its own id and host. The new row is marked dropped, so apply does not insert it and tell
        // does not report it as Added.
        const int holder = m_byHost.value(FoldedName(host), -1);
        Person& target = m_wanted[to];
        if (holder < 0 || !m_wanted[holder].login.isEmpty() || target.id >= 0 || target.dropped)
            continue;
        const QString keptHost = m_wanted[holder].host;
        m_wanted[holder] = target;
        m_wanted[holder].id = m_stored[holder].id;
        m_wanted[holder].host = keptHost;
        target.dropped = true;
        // Points the login at the stored row, so the lookups below find the adopted person.
        m_byLogin.insert(FoldedName(m_wanted[holder].login), holder);
        m_listed.insert(holder);
    }
    // Redirects userOf entries that pointed at a dropped row to the stored row that adopted it.
    for (int& to : userOf)
        if (m_wanted[to].dropped)
            to = m_byLogin.value(FoldedName(m_wanted[to].login));
    // A person has one computer here: the first the directory gives them,
    // unless they keep one it gives nobody else.
    QList<QPair<QString, int>> moves;
    QHash<int, QString> served; // person -> the computer they have after the sync
    for (const auto& [host, listedTo] : std::as_const(wanted)) {
        const int to = userOf.value(FoldedName(host), listedTo);
        const Person& target = m_wanted[to];
        // The person already holds this computer, so nothing moves and it counts as their one
        // computer.
        if (m_byHost.value(FoldedName(host), -1) == to) {
            served.insert(to, host);
            continue;
        }
        // True when their current host is given to them or to nobody. For example, someone holding
        // PC-B who is given PC-A and PC-B has PC-A skipped here, then keeps PC-B on the next pass.
        const bool keepsOther = !target.host.isEmpty() && userOf.value(FoldedName(target.host), to) == to;
        // served means an earlier computer in this pass already went to this person.
        if (served.contains(to) || keepsOther) {
            skip(outcome, host,
                QStringLiteral("%1 has %2 here, and a person has one computer")
                    .arg(target.login, served.value(to, target.host)));
            continue;
        }
        served.insert(to, host);
        moves.append({host, to});
    }
    // Every computer leaves its holder before any is given: a swap works.
    for (const auto& [host, to] : std::as_const(moves)) {
        const int holder = m_byHost.value(FoldedName(host), -1);
        // Cleared only if the holder still has this exact host.
        if (holder >= 0 && FoldedName(m_wanted[holder].host) == FoldedName(host))
            m_wanted[holder].host.clear();
        // The mover's old host stops mapping to them once they take a different one.
        if (FoldedName(m_wanted[to].host) != FoldedName(host) && !m_wanted[to].host.isEmpty())
            m_byHost.remove(FoldedName(m_wanted[to].host));
    }
    for (const auto& [host, to] : std::as_const(moves)) {
        m_wanted[to].host = host;
        m_byHost.insert(FoldedName(host), to);
    }
}

QString SyncPlan::describe(const Person& person) const
{
    // Gives the name, then the login in parentheses, the mail in angle brackets and the
    // department, each only when set. A person with only a login yields "(login)" once trimmed.
    QString text = FullName(person.name, person.lastName).trimmed();
    if (!person.login.isEmpty())
        text += QStringLiteral(" (%1)").arg(person.login);
    if (!person.mail.isEmpty())
        text += QStringLiteral(" <%1>").arg(person.mail);
    if (person.department != 0)
        text += QStringLiteral(", ") + m_departmentNames.value(person.department);
    return text.trimmed();
}

void SyncPlan::tell(SyncOutcome& outcome) const
{
    // Counts the placeholders, so dry runs report the departments a real sync would add.
    outcome.departmentsAdded = int(m_newDepartments.size());
    QList<SyncChange> people;
    for (int i = 0; i < m_wanted.size(); ++i) {
        const Person& now = m_wanted[i];
        if (i >= m_stored.size()) {
            // A dropped new row was merged into a stored one, and its change is reported there as
            // Adopted.
            if (!now.dropped) {
                people.append({Kind::Added, now.login, {}, describe(now)});
                ++outcome.added;
            }
            continue;
        }
        const Person& before = m_stored[i];
        std::optional<Kind> kind;
        // Adopted wins over Returned, Returned over Left, and Left over Changed. A person who
        // leaves and also changes details is reported only as Left. Left increments left, and
        // every other kind increments changed.
        if (before.login.isEmpty() && !now.login.isEmpty())
            kind = Kind::Adopted;
        else if (!before.leftAt.isEmpty() && now.leftAt.isEmpty())
            kind = Kind::Returned;
        else if (before.leftAt.isEmpty() && !now.leftAt.isEmpty())
            kind = Kind::Left;
        else if (!SameDetails(before, now))
            kind = Kind::Changed;
        if (kind) {
            people.append({*kind, now.login.isEmpty() ? before.login : now.login, describe(before),
                *kind == Kind::Left ? QStringLiteral("left") : describe(now)});
            ++(*kind == Kind::Left ? outcome.left : outcome.changed);
        } else if (m_listed.contains(i)) {
            ++outcome.unchanged;
        }
    }
    // Each computer whose person changed: held before, or given now.
    QMap<QString, QPair<int, int>> hands; // folded host -> (before, now)
    for (int i = 0; i < m_wanted.size(); ++i) {
        if (i < m_stored.size() && !m_stored[i].host.isEmpty())
            hands[FoldedName(m_stored[i].host)].first = i + 1;
        if (!m_wanted[i].dropped && !m_wanted[i].host.isEmpty())
            hands[FoldedName(m_wanted[i].host)].second = i + 1;
    }
    QList<SyncChange> computers;
    for (const auto& [before, after] : std::as_const(hands)) {
        if (before == after)
            continue;
        const QString host = after ? m_wanted[after - 1].host : m_stored[before - 1].host;
        computers.append({Kind::Computer, host, before ? describe(m_stored[before - 1]) : QString(),
            after ? describe(m_wanted[after - 1]) : QString()});
        ++outcome.computers;
    }
    // People, then computers, then the notes found along the way.
    outcome.changes = people + computers + outcome.changes;
}

Status SyncPlan::apply(Storage& store) const
{
    QHash<qint64, qint64> madeDepartments; // -1, -2, ... -> the new ids
    for (int i = 0; i < m_newDepartments.size(); ++i) {
        qint64 id = -1;
        // Departments are inserted first, so their real ids exist before any person row refers to
        // them.
        const Status status = store.insertNew(
            "INSERT INTO departments (name) VALUES ($1) RETURNING id", {m_newDepartments[i]}, "add a department", id);
        if (status != Status::Ok)
            return status;
        // -(i + 1) matches departmentNamed's -size, so index 0 is placeholder -1.
        madeDepartments.insert(-qint64(i + 1), id);
    }
    const auto department = [&madeDepartments](qint64 id) { return id < 0 ? madeDepartments.value(id) : id; };
    QList<SqlValue> added; // new people's values, PersonValues each
    // Computers leave their people before any is given to another: a name
    // is one person's at every step.
    for (int i = 0; i < m_stored.size(); ++i) {
        // Rows whose host is unchanged are skipped. A change only in letter case counts as
        // unchanged, and the update below writes the new spelling.
        if (m_stored[i].host.isEmpty() || FoldedName(m_stored[i].host) == FoldedName(m_wanted[i].host))
            continue;
        const Status status = store.query(
            "UPDATE users SET host = NULL WHERE id = $1", {m_stored[i].id}, {}, nullptr, "hand a computer over");
        if (status != Status::Ok)
            return status;
    }
    for (int i = 0; i < m_wanted.size(); ++i) {
        const Person& p = m_wanted[i];
        // Merged rows, and stored rows equal field by field, are skipped. A difference only in
        // enrolled still triggers an update.
        if (p.dropped || (i < m_stored.size() && p == m_stored[i]))
            continue;
        // The order matches $1 to $7 in both statements. The update appends the id as $8.
        const QList<SqlValue> values{p.host, p.login, p.name, p.lastName, p.mail, department(p.department), p.leftAt};
        if (i >= m_stored.size()) {
            added.append(values);
            // Flushes at 3500 values, that is, 500 people.
            if (added.size() == AddedAtOnce * PersonValues) {
                if (const Status status = addPeople(store, added); status != Status::Ok)
                    return status;
                added.clear();
            }
            continue;
        }
        // An empty host, an empty leftAt and department 0 are written as NULL.
        const Status status = store.query("UPDATE users SET host = NULLIF($1, ''), login = $2, name = $3,"
                                          " last_name = $4, mail = $5, department_id = NULLIF(CAST($6 AS BIGINT), 0),"
                                          " left_at = NULLIF($7, ''), enrolled = 0 WHERE id = $8",
            values + QList<SqlValue>{p.id}, {}, nullptr, "update a person");
        if (status != Status::Ok)
            return status;
    }
    // Sends the remainder: 1,200 new people go out as 500, 500 and then 200.
    return added.isEmpty() ? Status::Ok : addPeople(store, added);
}

Status SyncPlan::addPeople(Storage& store, const QList<SqlValue>& values)
{
    // One statement for many rows: a round trip and a parse each would be
    // most of a first sync's time.
    QByteArray sql = "INSERT INTO users (host, login, name, last_name, mail, department_id, left_at, enrolled) VALUES ";
    // Row r uses $(7r+1) to $(7r+7), so row 1 uses $8 to $14. The CASTs give each untyped
    // parameter its type.
    for (qsizetype row = 0; row * PersonValues < values.size(); ++row) {
        const auto p = [row](int column) { return "$" + QByteArray::number(row * PersonValues + column); };
        sql += (row ? ", (" : "(") + ("NULLIF(CAST(" + p(1) + " AS TEXT), ''), CAST(" + p(2) + " AS TEXT), CAST(")
            + p(3) + " AS TEXT), CAST(" + p(4) + " AS TEXT), CAST(" + p(5) + " AS TEXT), NULLIF(CAST(" + p(6)
            + " AS BIGINT), 0), NULLIF(CAST(" + p(7) + " AS TEXT), ''), 0)";
    }
    return store.query(sql, values, {}, nullptr, "add people");
}

} // namespace

// Skipped falls through to the final return, as would any other value not listed.
QString SyncChangeName(SyncChange::Kind kind)
{
    switch (kind) {
    case Kind::Added:
        return QStringLiteral("added");
    case Kind::Changed:
        return QStringLiteral("changed");
    case Kind::Adopted:
        return QStringLiteral("adopted");
    case Kind::Returned:
        return QStringLiteral("returned");
    case Kind::Left:
        return QStringLiteral("left");
    case Kind::Computer:
        return QStringLiteral("computer");
    case Kind::Skipped:
        break;
    }
    return QStringLiteral("skipped");
}

QString SyncOutcome::counts() const
{
    return QStringLiteral("added %1, changed %2, left %3, computers %4, departments added %5, unchanged %6, skipped %7")
        .arg(added)
        .arg(changed)
        .arg(left)
        .arg(computers)
        .arg(departmentsAdded)
        .arg(unchanged)
        .arg(skipped);
}

// One line per change, "kind subject: before -> after". The before part is omitted when it is
// empty.
QString SyncOutcome::details() const
{
    QString text;
    for (const SyncChange& change : changes) {
        text += SyncChangeName(change.kind) + QLatin1Char(' ') + change.subject + QStringLiteral(": ");
        if (!change.before.isEmpty())
            text += change.before + QStringLiteral(" -> ");
        text += change.after + QLatin1Char('\n');
    }
    return text;
}

Storage::Status SyncDirectory(
    Storage& store, const DirectoryListing& listing, const SyncRequest& request, SyncMode mode, SyncOutcome& outcome)
{
    // The outcome is reset at the start of each plan, so counts never carry over.
    const auto plan = [&](SyncPlan& made) {
        outcome = {};
        const Status status = made.read(store);
        if (status != Status::Ok)
            return status;
        made.follow(listing, outcome);
        made.tell(outcome);
        return Status::Ok;
    };
    // A dry run reads outside any transaction and writes nothing.
    if (mode == SyncMode::DryRun) {
        SyncPlan made(request.now);
        return plan(made);
    }
    return store.inTransaction([&]() -> Status {
        // The lock is transaction-scoped and released at commit or rollback. It is taken before
        // reading, so a second server reads what the first one wrote.
        if (store.dialect() == Storage::Dialect::Postgres) {
            const Status locked = store.query(SyncLock, {}, {}, nullptr, "wait for another server's sync");
            if (locked != Status::Ok)
                return locked;
        }
        SyncPlan made(request.now);
        Status status = plan(made);
        // With nothing to change, the transaction ends Ok with no writes and no audit entry.
        if (status != Status::Ok || outcome.changesNothing())
            return status;
        status = made.apply(store);
        if (status != Status::Ok)
            return status;
        audit::AuditEntry entry
            = audit::NewEntry(request.actor, request.address, QStringLiteral("directory.sync"), request.source);
        // The audit entry holds the full change list, while the console reply is capped at
        // ListedSyncChanges.
        entry.after = outcome.counts();
        entry.details = outcome.details();
        return audit::AppendAudit(store, entry, request.now);
    });
}

bool SyncFromDirectory(Storage& store, const DirectorySettings& settings, const SyncRequest& request, SyncMode mode,
    SyncOutcome& outcome, QString* why)
{
    outcome = {};
    // Without a bind DN the directory is read anonymously.
    const std::optional<QByteArray> password
        = settings.bindDn.isEmpty() ? QByteArray() : ReadPasswordFile(settings.passwordFile, why);
    // A failed password read ends the sync before the directory is contacted.
    if (!password)
        return false;
    DirectoryListing listing;
    if (!ReadLdapDirectory(settings, *password, listing, why))
        return false;
    // A store failure's reason is taken from the store's last error.
    if (SyncDirectory(store, listing, request, mode, outcome) != Status::Ok) {
        *why = store.lastError();
        return false;
    }
    return true;
}

} // namespace corvessa::server::directory
