#include "server/database.h"

#include <sqlite3.h>

#include <QFile>

#include <chrono>
#include <thread>

#include "sqlite/sqlitestatement.h"

namespace corvessa::server {
namespace {

constexpr int SqliteSchemaVersion = 7;

// Hosts compare with NOCASE, which folds A to Z only, as the product always has.
constexpr char SqliteSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS departments (
    id   INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL COLLATE NOCASE UNIQUE
);
CREATE TABLE IF NOT EXISTS users (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    host          TEXT COLLATE NOCASE UNIQUE,
    name          TEXT NOT NULL,
    last_name     TEXT NOT NULL,
    enrolled      INTEGER NOT NULL DEFAULT 0,
    department_id INTEGER REFERENCES departments(id),
    login         TEXT COLLATE NOCASE UNIQUE,
    mail          TEXT NOT NULL DEFAULT '',
    left_at       TEXT
);
CREATE TABLE IF NOT EXISTS registrations (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    received    TEXT NOT NULL,
    version     INTEGER NOT NULL,
    host_name   TEXT NOT NULL,
    ip          TEXT NOT NULL,
    client_type TEXT NOT NULL,
    peer        TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS client_notices (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    received    TEXT NOT NULL,
    host_name   TEXT NOT NULL,
    ip          TEXT NOT NULL,
    client_type TEXT NOT NULL,
    peer        TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS reports (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    received   TEXT NOT NULL,
    user_id    INTEGER NOT NULL REFERENCES users(id),
    job_id     INTEGER NOT NULL,
    pages      INTEGER NOT NULL,
    printer    TEXT NOT NULL,
    color      INTEGER NOT NULL,
    host       TEXT NOT NULL COLLATE NOCASE,
    document   TEXT NOT NULL,
    start_date TEXT NOT NULL,
    start_time TEXT NOT NULL,
    peer       TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS reports_once
    ON reports (host, printer, job_id, start_date, start_time);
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
    reports     INTEGER NOT NULL,
    pages       INTEGER NOT NULL,
    color_pages INTEGER NOT NULL,
    PRIMARY KEY (bucket, shard)
);
-- Trigrams of the document names: a search for three characters or more
-- reads them instead of every report.
CREATE VIRTUAL TABLE IF NOT EXISTS report_documents
    USING fts5(document, content='reports', content_rowid='id', tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS report_documents_add AFTER INSERT ON reports BEGIN
    INSERT INTO report_documents (rowid, document) VALUES (new.id, new.document);
END;
CREATE TRIGGER IF NOT EXISTS report_documents_remove AFTER DELETE ON reports BEGIN
    INSERT INTO report_documents (report_documents, rowid, document) VALUES ('delete', old.id, old.document);
END;
CREATE TRIGGER IF NOT EXISTS report_documents_change AFTER UPDATE OF document ON reports BEGIN
    INSERT INTO report_documents (report_documents, rowid, document) VALUES ('delete', old.id, old.document);
    INSERT INTO report_documents (rowid, document) VALUES (new.id, new.document);
END;
-- What a page costs (server/accounting/prices.h).
CREATE TABLE IF NOT EXISTS prices (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    printer     TEXT NOT NULL,
    color       INTEGER NOT NULL,
    valid_from  TEXT NOT NULL,
    minor_units INTEGER NOT NULL,
    UNIQUE (printer, color, valid_from)
);
CREATE TABLE IF NOT EXISTS settings (
    name  TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
-- Every change, who made it and from where (server/audit/auditlog.h):
-- appended only, each entry's hash taking the one before.
CREATE TABLE IF NOT EXISTS audit_log (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    at      TEXT NOT NULL,
    actor   TEXT NOT NULL,
    address TEXT NOT NULL,
    action  TEXT NOT NULL,
    subject TEXT NOT NULL,
    before  TEXT NOT NULL,
    after   TEXT NOT NULL,
    details TEXT NOT NULL DEFAULT '',
    hash    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_log_at ON audit_log (at);
CREATE TRIGGER IF NOT EXISTS audit_log_no_update BEFORE UPDATE ON audit_log
    BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END;
CREATE TRIGGER IF NOT EXISTS audit_log_no_delete BEFORE DELETE ON audit_log
    BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END;
CREATE TABLE IF NOT EXISTS admins (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    name          TEXT NOT NULL COLLATE NOCASE UNIQUE,
    password_hash TEXT NOT NULL,
    created       TEXT NOT NULL,
    changed       TEXT NOT NULL,
    role          TEXT NOT NULL DEFAULT 'administrator'
);
)sql";

using Statement = SqliteStatement;

} // namespace

Database::~Database()
{
    close();
}

void Database::close()
{
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

bool Database::open(const QString& path)
{
    close();
    m_error.clear();
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        m_error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromUtf8(sqlite3_errstr(rc)));
        close();
        return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    setBusyTimeout(5000);
    // WAL lets the command line read while the server writes; FULL syncs the
    // log at every commit, so an acknowledged report survives a crash.
    // Mapping the file lets the console's searches, which visit reports
    // scattered across it, read pages without a system call each.
    if (!useWriteAheadLog() || !exec("PRAGMA synchronous=FULL") || !exec("PRAGMA mmap_size=1073741824")) {
        m_error = QStringLiteral("cannot use %1: %2").arg(path, m_error);
        close();
        return false;
    }
    // The version is read inside the write transaction: a read begun before
    // it would make the transaction fail at once, without waiting, when
    // another server set the schema up meanwhile.
    if (!exec("BEGIN IMMEDIATE")) {
        m_error = QStringLiteral("cannot set up %1: %2").arg(path, m_error);
        close();
        return false;
    }
    qint64 found = 0;
    {
        Statement version(m_db, "PRAGMA user_version");
        if (!version.ok() || version.step() != SQLITE_ROW) {
            fail("read the schema version");
            close();
            return false;
        }
        found = version.integer(0);
    }
    if (found > SqliteSchemaVersion) {
        exec("ROLLBACK");
        m_error = QStringLiteral("%1 was made by a newer server (schema %2)").arg(path).arg(found);
        close();
        return false;
    }
    // Schema 1 had no enrolled mark on users.
    if (found == 1 && !exec("ALTER TABLE users ADD COLUMN enrolled INTEGER NOT NULL DEFAULT 0")) {
        m_error = QStringLiteral("cannot update %1: %2").arg(path, m_error);
        close();
        return false;
    }
    // Document names stored before schema 3 enter the trigram index once;
    // users before schema 4 had no department.
    if (!exec(SqliteSchema) || !countExistingReports()
        || (found >= 1 && found < 4
            && !exec("ALTER TABLE users ADD COLUMN department_id INTEGER REFERENCES departments(id)"))
        || (found < 3 && !exec("INSERT INTO report_documents (report_documents) VALUES ('rebuild')"))
        // Administrators before schema 6 had no role: each was one.
        || (!hasColumn("admins", "role")
            && !exec("ALTER TABLE admins ADD COLUMN role TEXT NOT NULL DEFAULT 'administrator'"))
        || (!hasColumn("audit_log", "details")
            && !exec("ALTER TABLE audit_log ADD COLUMN details TEXT NOT NULL DEFAULT ''"))
        || (!hasColumn("users", "login") && !rebuildUsers())
        // Written only when it changes: opening a store as it is writes nothing.
        || (found != SqliteSchemaVersion
            && !exec(QByteArray("PRAGMA user_version=" + QByteArray::number(SqliteSchemaVersion)).constData()))
        || !exec("COMMIT")
        // Off while the schema changed, so users could be built anew under
        // the reports that refer to them.
        || !exec("PRAGMA foreign_keys=ON")) {
        m_error = QStringLiteral("cannot set up %1: %2").arg(path, m_error);
        close();
        return false;
    }
    return true;
}

// Users before schema 7 each had a computer and came from no directory. A
// column cannot lose NOT NULL in place: the table is made anew with the
// same ids, and the reports' references checked after.
bool Database::rebuildUsers()
{
    if (!exec(R"sql(
CREATE TABLE users_new (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    host          TEXT COLLATE NOCASE UNIQUE,
    name          TEXT NOT NULL,
    last_name     TEXT NOT NULL,
    enrolled      INTEGER NOT NULL DEFAULT 0,
    department_id INTEGER REFERENCES departments(id),
    login         TEXT COLLATE NOCASE UNIQUE,
    mail          TEXT NOT NULL DEFAULT '',
    left_at       TEXT
);
INSERT INTO users_new (id, host, name, last_name, enrolled, department_id)
    SELECT id, host, name, last_name, enrolled, department_id FROM users;
DROP TABLE users;
ALTER TABLE users_new RENAME TO users;
)sql"))
        return false;
    Statement check(m_db, "PRAGMA foreign_key_check");
    if (!check.ok()) {
        fail("check the users' references");
        return false;
    }
    if (check.step() == SQLITE_ROW) {
        m_error = QStringLiteral("a row refers to a user that is not there");
        return false;
    }
    return true;
}

bool Database::hasColumn(const char* table, const char* column)
{
    const QByteArray sql = QByteArray("PRAGMA table_info(") + table + ')';
    Statement columns(m_db, sql.constData());
    while (columns.ok() && columns.step() == SQLITE_ROW)
        if (columns.text(1) == QLatin1String(column))
            return true;
    return false;
}

// A store whose reports were never counted per quarter (made before the
// counts) has them counted once, when it is opened.
bool Database::countExistingReports()
{
    bool counted = false;
    {
        Statement any(m_db, "SELECT 1 FROM report_totals LIMIT 1");
        if (!any.ok())
            return false;
        counted = any.step() == SQLITE_ROW;
    }
    return counted
        || exec(
            "INSERT INTO report_totals (bucket, shard, reports, pages, color_pages)"
            " SELECT substr(received, 1, 14) || printf('%02d', (CAST(substr(received, 15, 2) AS INTEGER) / 15) * 15),"
            " 0, COUNT(*), SUM(pages), SUM(CASE WHEN color <> 0 THEN pages ELSE 0 END) FROM reports GROUP BY 1");
}

void Database::setBusyTimeout(int milliseconds)
{
    if (m_db)
        sqlite3_busy_timeout(m_db, milliseconds);
}

// Turning a new file to WAL takes its lock without the busy handler: a
// server opening the same new file at the same moment may hold it for a
// few milliseconds, so the switch is tried again for up to a second.
bool Database::useWriteAheadLog()
{
    for (int attempt = 0;; ++attempt) {
        if (exec("PRAGMA journal_mode=WAL"))
            return true;
        if ((sqlite3_errcode(m_db) & 0xff) != SQLITE_BUSY || attempt == 50)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Database::exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    m_error = QString::fromUtf8(message ? message : sqlite3_errmsg(m_db));
    m_permanent = false; // a transaction that cannot begin or end: a lock, the disk
    sqlite3_free(message);
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

Database::Status Database::fail(const char* what)
{
    m_error = QStringLiteral("cannot %1: %2").arg(QString::fromUtf8(what), QString::fromUtf8(sqlite3_errmsg(m_db)));
    // Values too big, of the wrong type or against a rule of the table stay so.
    const int primary = sqlite3_extended_errcode(m_db) & 0xff;
    m_permanent = primary == SQLITE_TOOBIG || primary == SQLITE_MISMATCH || primary == SQLITE_CONSTRAINT;
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return Status::Failed;
}

Database::Status Database::addArrivals(const QList<Registration>& registrations, const QList<ClientNotice>& notices)
{
    if (!m_db)
        return Status::Failed;
    if (!exec("BEGIN IMMEDIATE")) {
        m_error = QStringLiteral("cannot store registrations and client notices: ") + m_error;
        return Status::Failed;
    }
    // A failed insert ends the transaction (fail() rolls it back).
    if (const Status status = insertArrivals(registrations, notices); status != Status::Ok)
        return status;
    if (!exec("COMMIT")) {
        m_error = QStringLiteral("cannot store registrations and client notices: ") + m_error;
        return Status::Failed;
    }
    return Status::Ok;
}

Database::Status Database::addReport(const Report& report)
{
    if (!m_db)
        return Status::Failed;
    if (!exec("BEGIN IMMEDIATE")) {
        m_error = QStringLiteral("cannot store a job report: ") + m_error;
        return Status::Failed;
    }
    {
        Statement user(m_db, "SELECT 1 FROM users WHERE id = ?1");
        if (!user.ok())
            return fail("store a job report");
        user.bind(1, report.userId);
        const int rc = user.step();
        if (rc == SQLITE_DONE) {
            exec("ROLLBACK");
            return Status::NotFound;
        }
        if (rc != SQLITE_ROW)
            return fail("store a job report");
    }
    bool stored = false;
    {
        Statement insert(m_db,
            "INSERT INTO reports (received, user_id, job_id, pages, printer, color, host, document, start_date,"
            " start_time, peer) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
            " ON CONFLICT (host, printer, job_id, start_date, start_time) DO NOTHING");
        if (!insert.ok())
            return fail("store a job report");
        insert.bind(1, report.received);
        insert.bind(2, report.userId);
        insert.bind(3, qint64(report.jobId));
        insert.bind(4, qint64(report.pages));
        insert.bind(5, report.printer);
        insert.bind(6, qint64(report.color ? 1 : 0));
        insert.bind(7, report.host);
        insert.bind(8, report.document);
        insert.bind(9, report.startDate);
        insert.bind(10, report.startTime);
        insert.bind(11, report.peer);
        if (insert.step() != SQLITE_DONE)
            return fail("store a job report");
        stored = sqlite3_changes(m_db) > 0;
    }
    if (stored) {
        Statement count(m_db,
            "INSERT INTO report_totals (bucket, shard, reports, pages, color_pages) VALUES (?1, 0, 1, ?2, ?3)"
            " ON CONFLICT (bucket, shard) DO UPDATE SET reports = report_totals.reports + 1,"
            " pages = report_totals.pages + excluded.pages,"
            " color_pages = report_totals.color_pages + excluded.color_pages");
        if (!count.ok())
            return fail("store a job report");
        count.bind(1, QuarterOf(report.received));
        count.bind(2, qint64(report.pages));
        count.bind(3, qint64(report.color ? report.pages : 0));
        if (count.step() != SQLITE_DONE)
            return fail("store a job report");
    }
    if (!exec("COMMIT")) {
        m_error = QStringLiteral("cannot store a job report: ") + m_error;
        return Status::Failed;
    }
    return stored ? Status::Ok : Status::Duplicate;
}

Storage::Status Database::inTransaction(const std::function<Status()>& work)
{
    if (!m_db)
        return Status::Failed;
    // Within a transaction already: the work joins it, one commit or none.
    if (!sqlite3_get_autocommit(m_db))
        return work();
    if (!exec("BEGIN IMMEDIATE")) {
        m_error = QStringLiteral("cannot begin a transaction: ") + m_error;
        return Status::Failed;
    }
    // A failed statement has rolled back already (fail()).
    const Status status = work();
    if (status != Status::Ok) {
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return status;
    }
    if (!exec("COMMIT")) {
        m_error = QStringLiteral("cannot commit: ") + m_error;
        return Status::Failed;
    }
    return Status::Ok;
}

namespace {

class SqliteRow : public SqlRow {
public:
    explicit SqliteRow(sqlite3_stmt* statement)
        : m_statement(statement)
    {
    }
    QString text(int column) const override
    {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
        return QString::fromUtf8(bytes, sqlite3_column_bytes(m_statement, column));
    }
    qint64 integer(int column) const override
    {
        return sqlite3_column_int64(m_statement, column);
    }
    bool isNull(int column) const override
    {
        return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
    }

private:
    sqlite3_stmt* m_statement;
};

// The statements' $N made ?N. SQLite takes $N for a name, found by a walk
// through every name of the statement: binding a statement of thousands of
// values (a batch of rows) would take a walk each. ?N is the N-th value,
// bound at once. Quoted texts and names are left as they are.
QByteArray NumberedParameters(const QByteArray& sql)
{
    QByteArray result = sql;
    char quote = 0;
    for (qsizetype i = 0; i + 1 < result.size(); ++i) {
        const char c = result[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '$' && result[i + 1] >= '0' && result[i + 1] <= '9') {
            result[i] = '?';
        }
    }
    return result;
}

} // namespace

Storage::Status Database::query(const QByteArray& sql, const QList<SqlValue>& parameters,
    const std::function<bool(const SqlRow&)>& row, qint64* changed, const char* what)
{
    if (!m_db)
        return Status::Failed;
    sqlite3_stmt* raw = nullptr;
    const QByteArray numbered = NumberedParameters(sql);
    if (sqlite3_prepare_v2(m_db, numbered.constData(), int(numbered.size()), &raw, nullptr) != SQLITE_OK)
        return fail(what);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, &sqlite3_finalize);
    const int used = sqlite3_bind_parameter_count(raw);
    for (qsizetype i = 0; i < parameters.size() && i < used; ++i) {
        const int index = int(i + 1);
        if (const auto* number = std::get_if<qint64>(&parameters[i])) {
            sqlite3_bind_int64(raw, index, *number);
        } else {
            const QByteArray text = std::get<QString>(parameters[i]).toUtf8();
            sqlite3_bind_text(raw, index, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        }
    }
    const SqliteRow current(raw);
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            return fail(what);
        if (row && !row(current))
            break;
    }
    if (changed)
        *changed = sqlite3_changes64(m_db);
    return Status::Ok;
}

} // namespace corvessa::server
