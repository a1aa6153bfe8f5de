/*
 * Keeps the server's store in PostgreSQL through libpq. `open` connects, applies the session
 * settings, then brings the schema forward inside one transaction under an advisory lock. After
 * that it offers a batched arrival insert, a report insert that skips duplicates and updates
 * sharded per-quarter totals, caller-scoped transactions and generic parameterised queries. Every
 * statement goes through `run` (with `Params`) or `runPlain`, and each failure ends in `fail`.
 * `fail` sets `m_error`, sorts the failure as permanent or passing by its SQLSTATE, and rolls back
 * any open transaction. Each public operation calls `connected` first, which resets a broken
 * connection once and reapplies the session settings.
 */
#include "server/postgresdatabase.h"

#include <QDebug>
#include <QRandomGenerator>

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

namespace corvessa::server {
namespace {

// `setUpSchema` refuses a database whose stored version is higher than this one, and writes this
// number when the stored one is lower.
constexpr int PostgresSchemaVersion = 7;

// Held while the schema is checked and created, so servers starting
// together on an empty database do not race on CREATE.
constexpr char SchemaLock[] = "SELECT pg_advisory_xact_lock(1129272950)";

// NOCASE in the SQLite file folds A to Z only; lower() would fold more.
#define FOLD(column) "translate(" column ", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')"

// Every statement is idempotent (IF NOT EXISTS, ADD COLUMN IF NOT EXISTS, DROP INDEX IF EXISTS,
// CREATE OR REPLACE), so running the whole script on each open brings any older schema forward.
// `FOLD` pieces are joined in by adjacent string literals. The `reports_once` expression list must
// match `addReport`'s ON CONFLICT target exactly, or PostgreSQL cannot infer the index there.
constexpr char PostgresSchema[]
    = R"sql(
CREATE TABLE IF NOT EXISTS departments (
    id   BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS departments_name ON departments ()sql"
      "(" FOLD("name") R"sql());
CREATE TABLE IF NOT EXISTS users (
    id        BIGSERIAL PRIMARY KEY,
    host      TEXT NOT NULL,
    name      TEXT NOT NULL,
    last_name TEXT NOT NULL,
    enrolled  INTEGER NOT NULL DEFAULT 0
);
ALTER TABLE users ADD COLUMN IF NOT EXISTS enrolled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN IF NOT EXISTS department_id BIGINT REFERENCES departments(id);
-- From schema 7 a person may have no computer, and may come from the directory.
ALTER TABLE users ALTER COLUMN host DROP NOT NULL;
ALTER TABLE users ADD COLUMN IF NOT EXISTS login TEXT;
ALTER TABLE users ADD COLUMN IF NOT EXISTS mail TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN IF NOT EXISTS left_at TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS users_login ON users ()sql"
                       "(" FOLD("login") R"sql());
CREATE UNIQUE INDEX IF NOT EXISTS users_host ON users ()sql"
                                         "(" FOLD("host") R"sql());
CREATE TABLE IF NOT EXISTS registrations (
    id          BIGSERIAL PRIMARY KEY,
    received    TEXT NOT NULL,
    version     INTEGER NOT NULL,
    host_name   TEXT NOT NULL,
    ip          TEXT NOT NULL,
    client_type TEXT NOT NULL,
    peer        TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS client_notices (
    id          BIGSERIAL PRIMARY KEY,
    received    TEXT NOT NULL,
    host_name   TEXT NOT NULL,
    ip          TEXT NOT NULL,
    client_type TEXT NOT NULL,
    peer        TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS reports (
    id         BIGSERIAL PRIMARY KEY,
    received   TEXT NOT NULL,
    user_id    BIGINT NOT NULL REFERENCES users(id),
    job_id     INTEGER NOT NULL,
    pages      INTEGER NOT NULL,
    printer    TEXT NOT NULL,
    color      INTEGER NOT NULL,
    host       TEXT NOT NULL,
    document   TEXT NOT NULL,
    start_date TEXT NOT NULL,
    start_time TEXT NOT NULL,
    peer       TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS reports_once
    ON reports ()sql"
                                                          "(" FOLD(
                                                              "host") "), printer, job_id, start_date, start_time);"
                                                                      R"sql(
DROP INDEX IF EXISTS reports_received;
CREATE INDEX IF NOT EXISTS reports_received_cover ON reports (received, printer, user_id, pages, color);
-- A person's, a department's and a printer's reports over time, read
-- from the index alone for their totals and drill-downs.
DROP INDEX IF EXISTS reports_user_pages;
CREATE INDEX IF NOT EXISTS reports_user_time ON reports (user_id, received, printer, pages, color);
CREATE INDEX IF NOT EXISTS reports_printer_time ON reports (printer, received, user_id, pages, color);
CREATE TABLE IF NOT EXISTS report_totals (
    bucket      TEXT NOT NULL,
    shard       INTEGER NOT NULL,
    reports     BIGINT NOT NULL,
    pages       BIGINT NOT NULL,
    color_pages BIGINT NOT NULL,
    PRIMARY KEY (bucket, shard)
);
CREATE TABLE IF NOT EXISTS prices (
    id          BIGSERIAL PRIMARY KEY,
    printer     TEXT NOT NULL,
    color       INTEGER NOT NULL,
    valid_from  TEXT NOT NULL,
    minor_units BIGINT NOT NULL,
    UNIQUE (printer, color, valid_from)
);
CREATE TABLE IF NOT EXISTS settings (
    name  TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
-- Every change, who made it and from where (server/audit/auditlog.h):
-- appended only, each entry's hash taking the one before.
CREATE TABLE IF NOT EXISTS audit_log (
    id      BIGSERIAL PRIMARY KEY,
    at      TEXT NOT NULL,
    actor   TEXT NOT NULL,
    address TEXT NOT NULL,
    action  TEXT NOT NULL,
    subject TEXT NOT NULL,
    before  TEXT NOT NULL,
    after   TEXT NOT NULL,
    hash    TEXT NOT NULL
);
ALTER TABLE audit_log ADD COLUMN IF NOT EXISTS details TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS audit_log_at ON audit_log (at);
CREATE OR REPLACE FUNCTION corvessa_audit_append_only() RETURNS trigger LANGUAGE plpgsql AS
    'BEGIN RAISE EXCEPTION ''the audit log is append-only''; END';
CREATE OR REPLACE TRIGGER audit_log_no_change BEFORE UPDATE OR DELETE ON audit_log
    FOR EACH ROW EXECUTE FUNCTION corvessa_audit_append_only();
CREATE OR REPLACE TRIGGER audit_log_no_truncate BEFORE TRUNCATE ON audit_log
    FOR EACH STATEMENT EXECUTE FUNCTION corvessa_audit_append_only();
CREATE TABLE IF NOT EXISTS admins (
    id            BIGSERIAL PRIMARY KEY,
    name          TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    created       TEXT NOT NULL,
    changed       TEXT NOT NULL
);
-- Administrators before schema 6 had no role: each was one.
ALTER TABLE admins ADD COLUMN IF NOT EXISTS role TEXT NOT NULL DEFAULT 'administrator';
CREATE UNIQUE INDEX IF NOT EXISTS admins_name ON admins ()sql"
                                                                      "(" FOLD("name") "));";

// Lets `Result` own a `PGresult` and `PQclear` it on every return path, early returns included.
struct ResultDeleter {
    void operator()(PGresult* result) const
    {
        PQclear(result);
    }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Reads a text-format value; passing the length means the value is not cut at a NUL byte. For a
// SQL NULL, libpq gives an empty string, so this yields an empty `QString`.
QString text(const PGresult* result, int row, int column)
{
    return QString::fromUtf8(PQgetvalue(result, row, column), PQgetlength(result, row, column));
}

// Parses the decimal text of a column. It gives 0 unless the whole value is one in-range integer.
// For example, "42" gives 42, "4.5" stops at the dot and gives 0, and an empty or NULL value gives
// 0.
qint64 integer(const PGresult* result, int row, int column)
{
    // Read in place: a tally turns hundreds of thousands of them.
    const char* value = PQgetvalue(result, row, column);
    const char* end = value + PQgetlength(result, row, column);
    qint64 number = 0;
    const auto [stop, error] = std::from_chars(value, end, number);
    return error == std::errc() && stop == end ? number : 0;
}

// libpq messages end in a newline; trimming keeps them inside one log line.
QString connectionError(const PGconn* conn)
{
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
}

} // namespace

// Statement parameters. Texts go with their length (binary format), so a
// NUL inside one is refused by the server instead of cutting the text short.
class PostgresDatabase::Params {
public:
    // Binary format for a text parameter means the raw UTF-8 bytes with an explicit length, which
    // is what lets the server see and refuse an embedded NUL.
    Params& text(const QString& value)
    {
        m_values.push_back(value.toUtf8());
        m_formats.push_back(1);
        return *this;
    }
    // Sent as decimal text (format 0); the statements cast it, e.g. `$2::bigint`.
    Params& integer(qint64 value)
    {
        m_values.push_back(QByteArray::number(value));
        m_formats.push_back(0);
        return *this;
    }
    // In text format: an array literal, say. Must hold no NUL.
    Params& literal(const QByteArray& value)
    {
        m_values.push_back(value);
        m_formats.push_back(0);
        return *this;
    }
    // `m_values` and `m_formats` always grow together, so index i in each describes parameter
    // $i+1.
    int count() const
    {
        return int(m_values.size());
    }
    // Pointers into the values, valid while this object is unchanged.
    void arrays(std::vector<const char*>& values, std::vector<int>& lengths) const
    {
        // Appends to the caller's vectors rather than replacing them; `run` passes empty ones.
        // Adding a value afterwards may reallocate `m_values` and leave these pointers dangling.
        for (const QByteArray& value : m_values) {
            values.push_back(value.constData());
            lengths.push_back(int(value.size()));
        }
    }
    const int* formats() const
    {
        return m_formats.data();
    }

private:
    // One entry per parameter, in the order the builder calls were made.
    std::vector<QByteArray> m_values;
    // 1 for binary, 0 for text, matched by index with `m_values`.
    std::vector<int> m_formats;
};

PostgresDatabase::~PostgresDatabase()
{
    close();
}

// Idempotent: nulling `m_conn` makes `isOpen` false and lets `open` and the destructor call this
// again.
void PostgresDatabase::close()
{
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
}

// Each call drops any earlier connection and error first; `true` only when connected, session set
// up and schema current.
bool PostgresDatabase::open(const QString& target)
{
    close();
    m_error.clear();
    const QByteArray conninfo = target.toUtf8();
    // A database host that does not answer must not hold the server for
    // ever; a connect_timeout in the target itself comes later and wins.
    const char* const keywords[]
        = {"connect_timeout", "dbname", "client_encoding", "fallback_application_name", nullptr};
    // Values match the keywords by position, and both arrays end in nullptr.
    // `fallback_application_name` applies only when the target names no application itself.
    const char* const values[] = {"5", conninfo.constData(), "UTF8", "corvessaserver", nullptr};
    // `expand_dbname` = 1 makes libpq parse the `dbname` value as a full URI or keyword/value
    // string instead of a bare database name.
    m_conn = PQconnectdbParams(keywords, values, 1);
    if (!m_conn) {
        m_error = QStringLiteral("cannot connect to PostgreSQL: out of memory");
        return false;
    }
    // libpq returns a connection object even when connecting failed; `close` frees it.
    if (PQstatus(m_conn) != CONNECTION_OK) {
        m_error = QStringLiteral("cannot connect to PostgreSQL: %1").arg(connectionError(m_conn));
        close();
        return false;
    }
    // Notices ("relation already exists, skipping") are no news to anyone.
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);
    // Session settings come first, so the schema's advisory lock wait is bounded by `lock_timeout`
    // too. Any failure here leaves `m_error` set by `fail`.
    if (!applySessionSettings() || !setUpSchema()) {
        close();
        return false;
    }
    return true;
}

// Example: a busy timeout of 5000 sends "SET lock_timeout = 5000" (milliseconds); 0 or a negative
// value sends 1. It is rerun after every reconnect because `PQreset` starts a new session.
bool PostgresDatabase::applySessionSettings()
{
    // lock_timeout 0 would wait for ever; a zero wait here means "do not wait".
    const QByteArray set = "SET lock_timeout = " + QByteArray::number(std::max(1, m_busyTimeout));
    return runPlain(set.constData(), "set up the connection");
}

// The report_totals backfill builds a quarter bucket from `received`: its first 14 characters,
// then characters 15–16 as minutes, rounded down to a multiple of 15 and padded. Minute 37 gives
// 37/15*15 = 30, giving "30"; minute 5 gives "00". It runs only while report_totals is empty, all
// in shard 0. Readers must therefore sum over shards, since `addReport` spreads rows over eight.
bool PostgresDatabase::setUpSchema()
{
    // All of the setup is one transaction, so a failure anywhere leaves the database as it was.
    // The advisory lock is transaction-scoped and released by the COMMIT or by the ROLLBACK in
    // `fail`. The version table must exist before it is read.
    if (!runPlain("BEGIN", "set up the database") || !runPlain(SchemaLock, "set up the database")
        || !runPlain("CREATE TABLE IF NOT EXISTS corvessa_schema (version INTEGER NOT NULL)", "set up the database"))
        return false;
    Result version(run("SELECT coalesce(max(version), 0) FROM corvessa_schema", Params(), "read the schema version"));
    if (!version)
        return false;
    // An empty version table gives 0 through coalesce: a fresh database, which then receives the
    // whole schema.
    const qint64 found = integer(version.get(), 0, 0);
    if (found > PostgresSchemaVersion) {
        // This failure does not pass through `fail`, so the transaction is ended here. `m_error`
        // is set afterwards, so a failed ROLLBACK cannot replace the message.
        runPlain("ROLLBACK", "set up the database");
        m_error = QStringLiteral("the database was made by a newer server (schema %1)").arg(found);
        return false;
    }
    // Reports stored before the counts per quarter existed are counted once.
    return runPlain(PostgresSchema, "set up the database") && indexDocumentTrigrams()
        && runPlain("INSERT INTO report_totals (bucket, shard, reports, pages, color_pages)"
                    " SELECT substr(received, 1, 14) || lpad(((substr(received, 15, 2)::integer / 15) * 15)::text, 2,"
                    " '0'), 0, COUNT(*), SUM(pages), SUM(CASE WHEN color <> 0 THEN pages ELSE 0 END) FROM reports"
                    " WHERE NOT EXISTS (SELECT 1 FROM report_totals) GROUP BY 1",
            "set up the database")
        // Written only when it changes: opening a store as it is writes nothing.
        && (found == PostgresSchemaVersion
            || (runPlain("DELETE FROM corvessa_schema", "set up the database")
                && runPlain(("INSERT INTO corvessa_schema VALUES (" + QByteArray::number(PostgresSchemaVersion) + ")")
                                .constData(),
                    "set up the database")))
        && runPlain("COMMIT", "set up the database");
}

// A search in document names reads a trigram index where the server has
// pg_trgm (Debian's postgresql ships it) and may create it; elsewhere it
// reads every report, as before.
bool PostgresDatabase::indexDocumentTrigrams()
{
    // Runs inside the setup transaction as one multi-statement `PQexec`. The savepoint lets a
    // missing extension or privilege be undone without aborting the outer transaction, so the
    // setup carries on without the index. The status checked is that of the last command.
    Result indexed(PQexec(m_conn,
        "SAVEPOINT trigrams; CREATE EXTENSION IF NOT EXISTS pg_trgm;"
        " CREATE INDEX IF NOT EXISTS reports_document_trigrams ON reports USING gin (document gin_trgm_ops);"
        " RELEASE SAVEPOINT trigrams"));
    if (indexed && PQresultStatus(indexed.get()) == PGRES_COMMAND_OK)
        return true;
    // The primary message alone is enough for the warning; without a result, the connection's
    // message is used.
    const char* reason = indexed ? PQresultErrorField(indexed.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    qWarning().noquote() << QStringLiteral("no trigram index, so a document search reads every report: %1")
                                .arg(QString::fromUtf8(reason ? reason : PQerrorMessage(m_conn)).trimmed());
    // `false` only if even the rollback to the savepoint failed, which ends the setup.
    return runPlain("ROLLBACK TO SAVEPOINT trigrams", "set up the database");
}

// Kept for later reconnects; applied at once only on a live connection. A failure there is not
// returned but shows in `lastError`.
void PostgresDatabase::setBusyTimeout(int milliseconds)
{
    m_busyTimeout = milliseconds;
    if (m_conn && PQstatus(m_conn) == CONNECTION_OK)
        applySessionSettings();
}

// Called before each operation. A missing connection or a failed reset counts as passing (not
// permanent), so the caller may try again later. `PQreset` reconnects synchronously with the
// original parameters, including `connect_timeout`, and any open transaction is lost.
bool PostgresDatabase::connected()
{
    if (!m_conn) {
        m_error = QStringLiteral("the database is not open");
        m_permanent = false;
        return false;
    }
    if (PQstatus(m_conn) == CONNECTION_OK)
        return true;
    // The database restarted, or the network dropped: one fresh try per request.
    PQreset(m_conn);
    if (PQstatus(m_conn) != CONNECTION_OK) {
        m_error = QStringLiteral("lost the connection to PostgreSQL: %1").arg(connectionError(m_conn));
        m_permanent = false;
        return false;
    }
    return applySessionSettings();
}

// Parameter types are left to the server, which takes them from the casts in the SQL. Results come
// back in text format (last argument 0), as `text` and `integer` expect. On success the caller
// owns the result and should wrap it in `Result`.
PGresult* PostgresDatabase::run(const char* sql, const Params& params, const char* what)
{
    std::vector<const char*> values;
    std::vector<int> lengths;
    params.arrays(values, lengths);
    PGresult* result
        = PQexecParams(m_conn, sql, params.count(), nullptr, values.data(), lengths.data(), params.formats(), 0);
    // A null result (no memory, no connection) is treated as a fatal error.
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return result;
    fail(what, result);
    // Cleared only after `fail`, which reads the message and SQLSTATE from it.
    PQclear(result);
    return nullptr;
}

// `PQexec` without parameters may run several semicolon-separated statements, such as the schema
// script; only the last one's status counts.
bool PostgresDatabase::runPlain(const char* sql, const char* what)
{
    Result result(PQexec(m_conn, sql));
    if (result && PQresultStatus(result.get()) == PGRES_COMMAND_OK)
        return true;
    // `SELECT pg_advisory_xact_lock` returns a row, so tuples count as success too.
    if (result && PQresultStatus(result.get()) == PGRES_TUPLES_OK)
        return true;
    fail(what, result.get());
    return false;
}

// Returns `Failed`, so callers can return its result directly. Example: what "store a job report"
// yields "cannot store a job report: " followed by the server's message, or by the connection's
// message when there is no result or it is empty.
Storage::Status PostgresDatabase::fail(const char* what, PGresult* result)
{
    const QString reason = result ? QString::fromUtf8(PQresultErrorMessage(result)).trimmed() : QString();
    m_error = QStringLiteral("cannot %1: %2")
                  .arg(QString::fromUtf8(what), reason.isEmpty() ? connectionError(m_conn) : reason);
    // SQLSTATE class 22 (data exception: a NUL or a byte sequence the
    // encoding refuses, a number out of range) and 54 (a limit exceeded)
    // lie in the values; anything else (a lost connection, a lock, a
    // serialization failure, a full disk) may pass.
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const QByteArray sqlState = state ? QByteArray(state) : QByteArray();
    // Example: "22003" (numeric value out of range) is permanent; "40001" (serialization failure)
    // or no SQLSTATE at all is not.
    m_permanent = sqlState.startsWith("22") || sqlState.startsWith("54");
    // A failed statement inside a transaction spoils it: end it here.
    if (PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) != PQTRANS_IDLE)
        PQclear(PQexec(m_conn, "ROLLBACK"));
    // After the rollback the connection is idle, so callers such as `inTransaction` and
    // `setUpSchema` find their transaction already ended.
    return Status::Failed;
}

namespace {

// A text[] literal: every element quoted, with its quotes and backslashes escaped.
QByteArray TextArray(const QStringList& values)
{
    // Example: a"b and c give {"a\"b","c"}; an empty list gives {}. Quoting every element keeps a
    // value spelled NULL, or an empty one, from being read as a null or dropped. Escaping byte by
    // byte is enough because UTF-8 multibyte sequences never contain these two ASCII bytes.
    QByteArray literal = "{";
    for (const QString& value : values) {
        // Anything past the opening brace means an element came before, so a comma goes first.
        if (literal.size() > 1)
            literal += ',';
        literal += '"';
        for (const char c : value.toUtf8()) {
            if (c == '"' || c == '\\')
                literal += '\\';
            literal += c;
        }
        literal += '"';
    }
    return literal + '}';
}

// Example: 1, 2, 3 gives {1,2,3}; an empty list gives {}.
QByteArray IntegerArray(const QList<qint64>& values)
{
    QByteArray literal = "{";
    for (const qint64 value : values) {
        if (literal.size() > 1)
            literal += ',';
        literal += QByteArray::number(value);
    }
    return literal + '}';
}

} // namespace

// Columns hold registrations first, then notices. Registration i is at index i and notice j at
// index r+j. Both tables are written in one transaction; with both lists empty only BEGIN and
// COMMIT run.
Storage::Status PostgresDatabase::addArrivals(
    const QList<Registration>& registrations, const QList<ClientNotice>& notices)
{
    if (!connected())
        return Status::Failed;
    // One statement a table, not one a row: in a reconnect storm the round
    // trips are what costs. A text array literal cannot carry a NUL, which
    // the server refuses in a text anyway: such rows go one by one, where
    // that refusal is said.
    QStringList received, hostName, ip, clientType, peer;
    // Only registrations carry a version, so this list has r entries.
    QList<qint64> version;
    // Stays true only while no value seen contains a NUL, which decides between the array path and
    // the row-by-row one.
    bool literal = true;
    const auto add = [&](const QString& value, QStringList& column) {
        literal = literal && !value.contains(QChar(0));
        column.append(value);
    };
    for (const Registration& registration : registrations) {
        add(registration.received, received);
        version.append(registration.version);
        add(registration.hostName, hostName);
        add(registration.ip, ip);
        add(registration.clientType, clientType);
        add(registration.peer, peer);
    }
    for (const ClientNotice& notice : notices) {
        add(notice.received, received);
        add(notice.hostName, hostName);
        add(notice.ip, ip);
        add(notice.clientType, clientType);
        add(notice.peer, peer);
    }
    const char* what = "store registrations and client notices";
    if (!runPlain("BEGIN", what))
        return Status::Failed;
    // The row-by-row path; its non-Ok status is returned unchanged.
    if (!literal) {
        // A failed insert ends the transaction (fail() rolls it back).
        if (const Status status = insertArrivals(registrations, notices); status != Status::Ok)
            return status;
    } else {
        // The split point between registration and notice entries in the shared columns.
        const qsizetype r = registrations.size();
        const auto column = [&](const QStringList& values, qsizetype from, qsizetype count) {
            return TextArray(values.mid(from, count));
        };
        // `unnest` over arrays of equal length r yields r rows, pairing the elements by index.
        if (r > 0) {
            Result inserted(run("INSERT INTO registrations (received, version, host_name, ip, client_type, peer)"
                                " SELECT * FROM unnest($1::text[], $2::integer[], $3::text[], $4::text[], $5::text[],"
                                " $6::text[])",
                Params()
                    .literal(column(received, 0, r))
                    .literal(IntegerArray(version))
                    .literal(column(hostName, 0, r))
                    .literal(column(ip, 0, r))
                    .literal(column(clientType, 0, r))
                    .literal(column(peer, 0, r)),
                what));
            // `run` has already rolled the transaction back through `fail`.
            if (!inserted)
                return Status::Failed;
        }
        if (!notices.isEmpty()) {
            const qsizetype n = notices.size();
            // Each array is the slice r..r+n-1 of its column, so these rows hold only notices.
            Result inserted(run("INSERT INTO client_notices (received, host_name, ip, client_type, peer)"
                                " SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[])",
                Params()
                    .literal(column(received, r, n))
                    .literal(column(hostName, r, n))
                    .literal(column(ip, r, n))
                    .literal(column(clientType, r, n))
                    .literal(column(peer, r, n)),
                what));
            if (!inserted)
                return Status::Failed;
        }
    }
    // A connection made again on the way has lost the transaction.
    if (PQtransactionStatus(m_conn) != PQTRANS_INTRANS) {
        // Not permanent, so the caller may send the whole batch again.
        m_error = QStringLiteral("cannot store registrations and client notices: the connection was lost");
        m_permanent = false;
        return Status::Failed;
    }
    return runPlain("COMMIT", what) ? Status::Ok : Status::Failed;
}

// One row comes back with two counts: users found (0 or 1) and reports inserted (0 or 1).
// `counted` reads from `ins`, so a duplicate adds nothing to the totals. FOR KEY SHARE keeps the
// user row from being deleted until the commit. Parameters are numbered by push order, $1 to $13;
// the shard is random in 0–7.
Storage::Status PostgresDatabase::addReport(const Report& report)
{
    if (!connected())
        return Status::Failed;
    // One statement is one transaction: the user is checked, and kept from
    // going away, by the same transaction that inserts. A report another
    // server is inserting at the same moment waits for that one and is then
    // left alone, so it is stored once.
    Result outcome(run("WITH u AS (SELECT id FROM users WHERE id = $2::bigint FOR KEY SHARE),"
                       " ins AS (INSERT INTO reports (received, user_id, job_id, pages, printer, color, host,"
                       " document, start_date, start_time, peer)"
                       " SELECT $1::text, u.id, $3::integer, $4::integer, $5::text, $6::integer, $7::text, $8::text,"
                       " $9::text, $10::text, $11::text FROM u"
                       " ON CONFLICT ((" FOLD(
                           "host") "), printer, job_id, start_date, start_time) DO NOTHING"
                                   " RETURNING 1),"
                                   // Counted in one of a few rows per quarter, so that servers
                                   // storing at the same moment seldom wait for each other.
                                   " counted AS (INSERT INTO report_totals (bucket, shard, reports, pages, color_pages)"
                                   " SELECT $12::text, $13::integer, 1, $4::integer,"
                                   " CASE WHEN $6::integer <> 0 THEN $4::integer ELSE 0 END FROM ins"
                                   " ON CONFLICT (bucket, shard) DO UPDATE SET reports = report_totals.reports + 1,"
                                   " pages = report_totals.pages + EXCLUDED.pages,"
                                   " color_pages = report_totals.color_pages + EXCLUDED.color_pages)"
                                   " SELECT (SELECT count(*) FROM u), (SELECT count(*) FROM ins)",
        Params()
            .text(report.received)
            .integer(report.userId)
            .integer(report.jobId)
            .integer(report.pages)
            .text(report.printer)
            .integer(report.color ? 1 : 0)
            .text(report.host)
            .text(report.document)
            .text(report.startDate)
            .text(report.startTime)
            .text(report.peer)
            .text(QuarterOf(report.received))
            .integer(QRandomGenerator::global()->bounded(8)),
        "store a job report"));
    if (!outcome)
        return Status::Failed;
    // User missing: nothing was inserted and no totals changed.
    if (integer(outcome.get(), 0, 0) == 0)
        return Status::NotFound;
    // Example: (1, 1) gives Ok; (1, 0) gives Duplicate, the unique index having matched an earlier
    // report.
    return integer(outcome.get(), 0, 1) > 0 ? Status::Ok : Status::Duplicate;
}

// Nested use joins the caller's transaction, and only the outermost call commits. Any non-Ok
// status from `work` rolls back, even one such as NotFound that came from no failed statement.
Storage::Status PostgresDatabase::inTransaction(const std::function<Status()>& work)
{
    // Within a transaction already: the work joins it, one commit or none.
    if (connected() && PQtransactionStatus(m_conn) == PQTRANS_INTRANS)
        return work();
    if (!connected() || !runPlain("BEGIN", "begin a transaction"))
        return Status::Failed;
    // A failed statement has rolled back already (fail()).
    const Status status = work();
    if (status != Status::Ok) {
        // `work` may return non-Ok without a failed statement, leaving the transaction open; a
        // failed one has already been ended by `fail`.
        if (PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) != PQTRANS_IDLE)
            PQclear(PQexec(m_conn, "ROLLBACK"));
        return status;
    }
    // A failed COMMIT has been reported and rolled back by `fail`.
    return runPlain("COMMIT", "commit") ? Status::Ok : Status::Failed;
}

namespace {

// A view of one row of `query`'s result; it is valid only during the callback and must not be
// kept.
class PostgresRow : public SqlRow {
public:
    PostgresRow(const PGresult* result, int row)
        : m_result(result)
        , m_row(row)
    {
    }
    QString text(int column) const override
    {
        return corvessa::server::text(m_result, m_row, column);
    }
    // A NULL reads as 0 here; `isNull` tells it apart from a real 0.
    qint64 integer(int column) const override
    {
        return corvessa::server::integer(m_result, m_row, column);
    }
    bool isNull(int column) const override
    {
        return PQgetisnull(m_result, m_row, column) != 0;
    }

private:
    const PGresult* m_result;
    int m_row;
};

} // namespace

// Rows reach the callback in order until it returns false. `changed` gets the affected-row count
// of an INSERT, UPDATE or DELETE, and 0 for statements that report none, since `PQcmdTuples` then
// gives an empty string.
Storage::Status PostgresDatabase::query(const QByteArray& sql, const QList<SqlValue>& parameters,
    const std::function<bool(const SqlRow&)>& row, qint64* changed, const char* what)
{
    if (!connected())
        return Status::Failed;
    Params params;
    // A `qint64` becomes a text-format integer parameter; any other value is read as a `QString`
    // and sent in binary format.
    for (const SqlValue& value : parameters) {
        if (const auto* number = std::get_if<qint64>(&value))
            params.integer(*number);
        else
            params.text(std::get<QString>(value));
    }
    Result rows(run(sql.constData(), params, what));
    if (!rows)
        return Status::Failed;
    if (row)
        for (int i = 0; i < PQntuples(rows.get()); ++i)
            if (!row(PostgresRow(rows.get(), i)))
                break;
    // Set even when the callback stopped the rows early.
    if (changed)
        *changed = QByteArray(PQcmdTuples(rows.get())).toLongLong();
    return Status::Ok;
}

} // namespace corvessa::server
