/*
 * Keeps the audit log as a hash chain in the store: each appended entry's hash covers the previous
 * entry's hash and its own fields, so CheckAuditChain can replay the log oldest first and find the
 * first entry that no longer follows. AppendAudit serialises appends inside a transaction, reads
 * the last hash, stamps the time and inserts. Audited runs a caller's change and that append in
 * one transaction. ReadAudit builds a filtered, paged query from an AuditQuery with numbered
 * parameters and leaves details out, while FindAuditEntry reads one entry with them; EntryOf maps
 * the eleven columns both column lists select.
 */
#include "server/audit/auditlog.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace corvessa::server::audit {
namespace {

using Status = Storage::Status;
using Dialect = Storage::Dialect;

// The hash taken as "previous" before the first entry; AppendAudit and CheckAuditChain must start
// from this same value, or the first entry would never check.
const QString ChainStart(64, QLatin1Char('0'));

// Taken by a server appending to the log of a PostgreSQL store, for the
// length of its transaction: one entry follows another. SQLite's write
// transactions are one at a time already.
constexpr char AppendLock[] = "SELECT pg_advisory_xact_lock(1129272951)";

// With the details, or with an empty text in their place; either way
// whether there are some.
constexpr char Columns[] = "SELECT id, at, actor, address, action, subject, before, after, details, hash,"
                           " CASE WHEN details <> '' THEN 1 ELSE 0 END FROM audit_log";
// The same eleven columns with an empty text in place of details, so lists stay small while the
// last column still tells whether an entry has details.
constexpr char ListedColumns[] = "SELECT id, at, actor, address, action, subject, before, after, '', hash,"
                                 " CASE WHEN details <> '' THEN 1 ELSE 0 END FROM audit_log";

// Column order matches Columns and ListedColumns: 0 is the id, 1 to 9 are texts, and 10 is the
// details flag.
AuditEntry EntryOf(const SqlRow& row)
{
    return AuditEntry{row.integer(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5), row.text(6),
        row.text(7), row.text(8), row.text(9), row.integer(10) != 0};
}

// `text` anywhere in `column`, letters of any case.
QByteArray Contains(Dialect dialect, const QByteArray& column, const QByteArray& parameter)
{
    // Both functions give a 1-based position, or 0 when the text is absent, so > 0 means found;
    // lowering both sides makes the match ignore case.
    return dialect == Dialect::Postgres ? "strpos(lower(" + column + "), lower(" + parameter + ")) > 0"
                                        : "instr(lower(" + column + "), lower(" + parameter + ")) > 0";
}

} // namespace

// Fills in only who, from where, what and about what; at, hash and id are set by AppendAudit, and
// before, after and details by the change.
AuditEntry NewEntry(const QString& actor, const QString& address, const QString& action, const QString& subject)
{
    AuditEntry entry;
    entry.actor = actor;
    entry.address = address;
    entry.action = action;
    entry.subject = subject;
    return entry;
}

QString PersonText(const User& user)
{
    // Compact JSON of host, name and lastName, the form stored in an entry's before or after for a
    // person.
    return QString::fromUtf8(QJsonDocument(
        QJsonObject{{QStringLiteral("host"), user.host}, {QStringLiteral("name"), user.name},
            {QStringLiteral("lastName"),
                user.lastName}}).toJson(QJsonDocument::Compact));
}

QString AuditHash(const QString& previous, const AuditEntry& entry)
{
    // Each field with its length first: no two entries hash the same text.
    QByteArray text;
    // Each field becomes its UTF-8 byte count, a colon, the bytes and a newline: a previous "ab"
    // and an at "c" start the text "2:ab\n1:c\n", which "a" and "bc" could never produce.
    for (const QString* field : {&previous, &entry.at, &entry.actor, &entry.address, &entry.action, &entry.subject,
             &entry.before, &entry.after}) {
        const QByteArray bytes = field->toUtf8();
        text += QByteArray::number(bytes.size()) + ':' + bytes + '\n';
    }
    // Details are added under their own tag only when present, so an entry with empty details
    // hashes exactly the same text as if the field did not exist.
    if (!entry.details.isEmpty()) {
        const QByteArray bytes = entry.details.toUtf8();
        text += "details " + QByteArray::number(bytes.size()) + ':' + bytes + '\n';
    }
    // SHA-256 of the built text, as 64 lowercase hex digits.
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

Storage::Status AppendAudit(Storage& store, AuditEntry& entry, const QDateTime& now)
{
    return store.inTransaction([&]() -> Status {
        // On PostgreSQL, a transaction-scoped advisory lock makes appenders wait for each other,
        // other servers on the same database included, until commit; without it, two could read
        // the same last hash and fork the chain.
        if (store.dialect() == Dialect::Postgres) {
            const Status locked = store.query(AppendLock, {}, {}, nullptr, "wait to append to the audit log");
            if (locked != Status::Ok)
                return locked;
        }
        QString previous = ChainStart;
        // Reads the newest entry's hash; the callback stops after one row, and an empty log leaves
        // previous at ChainStart.
        const Status read = store.query(
            "SELECT hash FROM audit_log ORDER BY id DESC LIMIT 1", {},
            [&previous](const SqlRow& row) {
                previous = row.text(0);
                return false;
            },
            nullptr, "read the audit log");
        if (read != Status::Ok)
            return read;
        // The time is set before hashing, so the stored at is the one the hash covers; it is kept
        // in UTC with milliseconds.
        entry.at = now.toUTC().toString(Qt::ISODateWithMs);
        entry.hash = AuditHash(previous, entry);
        entry.hasDetails = !entry.details.isEmpty();
        // RETURNING id writes the new id into entry.id, so the caller's entry then matches the
        // stored row.
        return store.insertNew(
            "INSERT INTO audit_log (at, actor, address, action, subject, before, after, details, hash)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
            {entry.at, entry.actor, entry.address, entry.action, entry.subject, entry.before, entry.after,
                entry.details, entry.hash},
            "append to the audit log", entry.id);
    });
}

Storage::Status Audited(
    Storage& store, AuditEntry entry, const QDateTime& now, const std::function<Storage::Status(AuditEntry&)>& change)
{
    // The change runs first, inside the same transaction, and may fill subject, before, after or
    // details; a non-Ok status is returned unchanged and AppendAudit is not called.
    return store.inTransaction([&]() -> Status {
        const Status changed = change(entry);
        if (changed != Status::Ok)
            return changed;
        return AppendAudit(store, entry, now);
    });
}

Storage::Status ReadAudit(Storage& store, const AuditQuery& query, QList<AuditEntry>& entries, qint64& total)
{
    // Outputs are cleared first, so a failure never leaves an earlier result behind.
    entries.clear();
    total = 0;
    const Dialect dialect = store.dialect();
    QList<SqlValue> parameters;
    QList<QByteArray> conditions;
    // Appends a value and returns its placeholder, numbered by position: with from and actor set,
    // they become $1 and $2.
    const auto parameter = [&parameters](const QString& value) {
        parameters.append(value);
        return "$" + QByteArray::number(parameters.size());
    };
    if (!query.from.isEmpty())
        conditions.append("at >= " + parameter(query.from));
    if (!query.before.isEmpty())
        conditions.append("at < " + parameter(query.before));
    // An exact match on the account, with case folded on both sides.
    if (!query.actor.isEmpty())
        conditions.append("upper(actor) = upper(" + parameter(query.actor) + ")");
    // A prefix match: for "person." the first 7 characters of action are compared with the
    // parameter.
    if (!query.action.isEmpty())
        conditions.append(
            "substr(action, 1, " + QByteArray::number(query.action.size()) + ") = " + parameter(query.action));
    if (!query.text.isEmpty()) {
        // One parameter serves all three columns.
        const QByteArray text = parameter(query.text);
        conditions.append("(" + Contains(dialect, "subject", text) + " OR " + Contains(dialect, "before", text) + " OR "
            + Contains(dialect, "after", text) + ")");
    }
    const QByteArray where = conditions.isEmpty() ? QByteArray() : " WHERE " + conditions.join(" AND ");
    // The count uses the same conditions and parameters, so total is the number of matches before
    // paging.
    Status status = store.query(
        "SELECT COUNT(*) FROM audit_log" + where, parameters,
        [&total](const SqlRow& row) {
            total = row.integer(0);
            return false;
        },
        nullptr, "count the audit log");
    if (status != Status::Ok)
        return status;
    // Newest first by id; a positive limit pages with LIMIT and OFFSET, and a limit of 0 reads
    // every matching entry.
    QByteArray page = " ORDER BY id DESC";
    if (query.limit > 0)
        page += " LIMIT " + QByteArray::number(query.limit) + " OFFSET " + QByteArray::number(query.offset);
    return store.query(
        ListedColumns + where + page, parameters,
        [&entries](const SqlRow& row) {
            entries.append(EntryOf(row));
            return true;
        },
        nullptr, "read the audit log");
}

Storage::Status FindAuditEntry(Storage& store, qint64 id, AuditEntry& entry)
{
    bool found = false;
    // Reads the full columns, details included; the callback stops after the single row.
    const Status status = store.query(
        QByteArray(Columns) + " WHERE id = $1", {id},
        [&](const SqlRow& row) {
            entry = EntryOf(row);
            found = true;
            return false;
        },
        nullptr, "read the audit log");
    if (status != Status::Ok)
        return status;
    return found ? Status::Ok : Status::NotFound;
}

Storage::Status CheckAuditChain(Storage& store, ChainCheck& check)
{
    // Reset first, so an empty log gives zero entries, no break and an empty head.
    check = {};
    QString previous = ChainStart;
    // Oldest first, with details included, since the hash covers them.
    return store.query(
        QByteArray(Columns) + " ORDER BY id", {},
        [&](const SqlRow& row) {
            const AuditEntry entry = EntryOf(row);
            ++check.entries;
            // Only the first mismatch is kept; later rows are still counted.
            if (check.brokenAt == 0 && AuditHash(previous, entry) != entry.hash)
                check.brokenAt = entry.id;
            // The next entry is checked against this stored hash, not against a recomputed one.
            previous = entry.hash;
            check.head = entry.hash;
            return true;
        },
        nullptr, "read the audit log");
}

} // namespace corvessa::server::audit
