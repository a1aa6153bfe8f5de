#include "monitor/reportoutbox.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "sqlite/sqlitestatement.h"

namespace corvessa {
namespace {

constexpr int SchemaVersion = 3;

// Texts are kept as the Windows-1252 bytes the report is sent with.
constexpr char Schema[] = R"sql(
CREATE TABLE IF NOT EXISTS pending_reports (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    queued     TEXT NOT NULL,
    user_id    INTEGER NOT NULL,
    job_id     INTEGER NOT NULL,
    pages      INTEGER NOT NULL,
    printer    BLOB NOT NULL,
    color      INTEGER NOT NULL,
    host       BLOB NOT NULL,
    document   BLOB NOT NULL,
    start_date BLOB NOT NULL,
    start_time BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS unsettled_jobs (
    printer    BLOB NOT NULL,
    job_id     INTEGER NOT NULL,
    start_date TEXT NOT NULL,
    start_ms   INTEGER NOT NULL,
    date_text  BLOB,
    time_text  BLOB,
    host       BLOB,
    PRIMARY KEY (printer, job_id)
);
CREATE TABLE IF NOT EXISTS printer_progress (
    printer  BLOB PRIMARY KEY,
    last_job INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS agent_state (
    name  TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// Version 2 kept only the start; a report built after a restart under
// another locale would then carry another date text.
constexpr char AddReportTexts[] = R"sql(
ALTER TABLE unsettled_jobs ADD COLUMN date_text BLOB;
ALTER TABLE unsettled_jobs ADD COLUMN time_text BLOB;
ALTER TABLE unsettled_jobs ADD COLUMN host BLOB;
)sql";

constexpr char SelectAll[] = "SELECT id, user_id, job_id, pages, printer, color, host, document, start_date, start_time"
                             " FROM pending_reports ORDER BY id";

bool isDamage(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Reads every row it can, oldest first; the result code tells whether all were read.
int readRows(sqlite3* db, std::vector<ReportOutbox::Entry>& rows)
{
    SqliteStatement query(db, SelectAll);
    if (!query.ok())
        return query.prepareCode() == SQLITE_OK ? SQLITE_ERROR : query.prepareCode();
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) {
        ReportOutbox::Entry entry;
        entry.rowId = query.integer(0);
        entry.report.userId = query.integer(1);
        entry.report.jobId = qint32(query.integer(2));
        entry.report.pages = qint32(query.integer(3));
        entry.report.printer = query.bytes(4);
        entry.report.color = query.integer(5) != 0;
        entry.report.host = query.bytes(6);
        entry.report.document = query.bytes(7);
        entry.report.startDate = query.bytes(8);
        entry.report.startTime = query.bytes(9);
        rows.push_back(std::move(entry));
    }
    return rc;
}

// The bookkeeping of jobs (taken in, settled) is committed without waiting
// for the disk: an agent that dies keeps it all (the log is in the system's
// hands), and a power cut can lose only its latest part, which the next
// start makes good: jobs past the surviving mark are news again, and a
// report sent twice is stored once. Waiting reports are always synced.
class RelaxedSync {
public:
    explicit RelaxedSync(sqlite3* db)
        : m_db(db)
    {
        sqlite3_exec(m_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
    ~RelaxedSync()
    {
        sqlite3_exec(m_db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    }
    RelaxedSync(const RelaxedSync&) = delete;
    RelaxedSync& operator=(const RelaxedSync&) = delete;

private:
    sqlite3* m_db;
};

} // namespace

ReportOutbox::ReportOutbox(QString path, TroubleHandler onTrouble, Clock now)
    : m_path(std::move(path))
    , m_onTrouble(std::move(onTrouble))
    , m_now(now ? std::move(now) : Clock([] { return QDateTime::currentDateTime(); }))
{
    if (m_path.isEmpty())
        return;
    if (open())
        load();
    loadProgress();
}

ReportOutbox::~ReportOutbox()
{
    close();
}

void ReportOutbox::close()
{
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

QString ReportOutbox::lastError() const
{
    return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("not open");
}

bool ReportOutbox::exec(const char* sql)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void ReportOutbox::trouble(Trouble kind, const QString& detail)
{
    if (kind == Trouble::NotKept) {
        if (m_notKeptReported)
            return; // once, until the disk takes entries again
        m_notKeptReported = true;
    }
    if (m_onTrouble)
        m_onTrouble(kind, detail);
}

bool ReportOutbox::open()
{
    close();
    const int rc = sqlite3_open_v2(QFile::encodeName(m_path).constData(), &m_db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        trouble(Trouble::NotKept,
            QStringLiteral("cannot open \"%1\": %2").arg(m_path, QString::fromUtf8(sqlite3_errstr(rc))));
        close();
        return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    // A second copy of the agent may hold the file for a moment.
    sqlite3_busy_timeout(m_db, 2000);
    return setUp();
}

bool ReportOutbox::setUp()
{
    // WAL with FULL syncs the log at every commit: an entry written is an
    // entry kept, even if the computer loses power right after.
    bool ok = exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=FULL");
    QString problem;
    if (ok) {
        SqliteStatement check(m_db, "PRAGMA quick_check");
        const int rc = check.ok() ? check.step() : check.prepareCode();
        if (rc != SQLITE_ROW) {
            ok = false;
        } else if (check.text(0) != QLatin1String("ok")) {
            ok = false;
            problem = check.text(0);
        }
    }
    qint64 found = 0;
    if (ok) {
        SqliteStatement version(m_db, "PRAGMA user_version");
        ok = version.ok() && version.step() == SQLITE_ROW;
        found = ok ? version.integer(0) : 0;
        if (ok && found > SchemaVersion)
            problem = QStringLiteral("made by a newer version (schema %1)").arg(found);
    }
    if (ok && problem.isEmpty())
        ok = migrate(found);
    if (ok && problem.isEmpty())
        return true;

    const int code = sqlite3_extended_errcode(m_db);
    if (!problem.isEmpty() || isDamage(code)) {
        salvageAndSetAside(problem.isEmpty() ? lastError() : problem);
        return m_db != nullptr;
    }
    trouble(Trouble::NotKept, QStringLiteral("cannot use \"%1\": %2").arg(m_path, lastError()));
    close();
    return false;
}

bool ReportOutbox::migrate(qint64 version)
{
    // One transaction: a file is at one version or the next, never between.
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    bool ok = exec(Schema);
    if (ok && version == 2)
        ok = exec(AddReportTexts);
    if (ok)
        ok = exec(QByteArray("PRAGMA user_version=" + QByteArray::number(SchemaVersion)).constData());
    if (ok && exec("COMMIT"))
        return true;
    exec("ROLLBACK");
    return false;
}

void ReportOutbox::salvageAndSetAside(const QString& reason)
{
    // What can still be read goes into the new file; the damaged one stays
    // on disk beside it for whoever wants to look.
    std::vector<Entry> rows;
    if (m_db)
        readRows(m_db, rows);
    close();

    const QString aside
        = m_path + QLatin1String(".damaged-") + m_now().toLocalTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    if (!QFile::rename(m_path, aside)) {
        // Left as it is; reading it again later would only repeat this.
        m_retryOpen = false;
        trouble(Trouble::NotKept, QStringLiteral("\"%1\" is damaged (%2) and cannot be set aside").arg(m_path, reason));
        takeAtFront(rows);
        return;
    }
    // The log belongs to the damaged file; the shared-memory index is rebuilt.
    QFile::rename(m_path + QLatin1String("-wal"), aside + QLatin1String("-wal"));
    QFile::remove(m_path + QLatin1String("-shm"));

    const int rc = sqlite3_open_v2(QFile::encodeName(m_path).constData(), &m_db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    const bool fresh
        = rc == SQLITE_OK && exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=FULL") && migrate(0);
    if (fresh) {
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, 2000);
    } else {
        trouble(Trouble::NotKept, QStringLiteral("cannot create \"%1\": %2").arg(m_path, lastError()));
        close();
    }
    const size_t recovered = rows.size();
    takeAtFront(rows);
    persistPending();
    trouble(Trouble::Damaged,
        QStringLiteral(
            "\"%1\" was damaged (%2); %3 waiting report(s) were recovered, the damaged file was kept as \"%4\"")
            .arg(m_path, reason)
            .arg(recovered)
            .arg(QFileInfo(aside).fileName()));
}

void ReportOutbox::load()
{
    if (!m_db)
        return;
    std::vector<Entry> rows;
    const int rc = readRows(m_db, rows);
    if (rc != SQLITE_DONE && isDamage(rc)) {
        salvageAndSetAside(lastError());
        return;
    }
    // Rows already held (recovered ones, written back just now) stay as they are.
    QSet<qint64> held;
    for (const Entry& entry : m_entries)
        if (entry.rowId != 0)
            held.insert(entry.rowId);
    std::vector<Entry> older;
    for (Entry& row : rows)
        if (!held.contains(row.rowId))
            older.push_back(std::move(row));
    std::deque<Entry> merged;
    for (Entry& row : older) {
        row.sequence = m_nextSequence++;
        merged.push_back(std::move(row));
    }
    for (Entry& entry : m_entries)
        merged.push_back(std::move(entry));
    m_entries = std::move(merged);
}

void ReportOutbox::takeAtFront(std::vector<Entry>& rows)
{
    // Whatever the file held is older than what this run added.
    for (Entry& row : rows) {
        row.rowId = 0;
        row.sequence = m_nextSequence++;
    }
    m_entries.insert(m_entries.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

qsizetype ReportOutbox::memoryOnlyCount() const
{
    qsizetype count = 0;
    for (const Entry& entry : m_entries)
        count += entry.rowId == 0 ? 1 : 0;
    return count;
}

bool ReportOutbox::insert(Entry& entry)
{
    if (!m_db)
        return false;
    SqliteStatement statement(m_db,
        "INSERT INTO pending_reports (queued, user_id, job_id, pages, printer, color, host, document, start_date,"
        " start_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (statement.ok()) {
        const JobReport& report = entry.report;
        statement.bind(1, m_now().toUTC().toString(Qt::ISODateWithMs));
        statement.bind(2, report.userId);
        statement.bind(3, qint64(report.jobId));
        statement.bind(4, qint64(report.pages));
        statement.bindBytes(5, report.printer);
        statement.bind(6, qint64(report.color ? 1 : 0));
        statement.bindBytes(7, report.host);
        statement.bindBytes(8, report.document);
        statement.bindBytes(9, report.startDate);
        statement.bindBytes(10, report.startTime);
        if (statement.step() == SQLITE_DONE) {
            entry.rowId = sqlite3_last_insert_rowid(m_db);
            m_notKeptReported = false;
            return true;
        }
    }
    trouble(Trouble::NotKept, QStringLiteral("cannot write to \"%1\": %2").arg(m_path, lastError()));
    return false;
}

void ReportOutbox::persistPending()
{
    // In order, stopping at the first refusal: the file never holds a later
    // entry without the earlier ones.
    for (Entry& entry : m_entries)
        if (entry.rowId == 0 && !insert(entry))
            return;
}

void ReportOutbox::deleteStale()
{
    while (m_db && !m_staleRows.empty()) {
        SqliteStatement statement(m_db, "DELETE FROM pending_reports WHERE id = ?");
        if (!statement.ok())
            return;
        statement.bind(1, m_staleRows.front());
        if (statement.step() != SQLITE_DONE)
            return;
        m_staleRows.pop_front();
    }
}

qint64 ReportOutbox::add(const JobReport& report)
{
    // A file that could not be opened before may be usable now.
    if (!m_db && !m_path.isEmpty() && m_retryOpen && open())
        load();
    Entry entry;
    entry.sequence = m_nextSequence++;
    entry.report = report;
    m_entries.push_back(std::move(entry));
    persistPending();
    return m_entries.back().sequence;
}

std::deque<ReportOutbox::Entry>::iterator ReportOutbox::find(qint64 sequence)
{
    return std::find_if(
        m_entries.begin(), m_entries.end(), [sequence](const Entry& e) { return e.sequence == sequence; });
}

void ReportOutbox::setUser(qint64 sequence, qint64 userId)
{
    const auto entry = find(sequence);
    if (entry == m_entries.end())
        return;
    entry->report.userId = userId;
    if (!m_db || entry->rowId == 0)
        return;
    // Not fatal when it fails: after a restart the look-up is simply done again.
    SqliteStatement statement(m_db, "UPDATE pending_reports SET user_id = ? WHERE id = ?");
    if (statement.ok()) {
        statement.bind(1, userId);
        statement.bind(2, entry->rowId);
        statement.step();
    }
}

void ReportOutbox::remove(qint64 sequence)
{
    const auto entry = find(sequence);
    if (entry == m_entries.end())
        return;
    const qint64 rowId = entry->rowId;
    m_entries.erase(entry);
    if (rowId != 0)
        m_staleRows.push_back(rowId);
    // A row that cannot be deleted now is sent again after a restart; the
    // server stores a report once, however often it arrives.
    deleteStale();
    persistPending();
}

void ReportOutbox::loadProgress()
{
    if (!m_db)
        return;
    const QDate oldest = QDate::currentDate().addDays(-UnsettledKeepDays);
    {
        SqliteStatement forget(m_db, "DELETE FROM unsettled_jobs WHERE start_date < ?");
        if (forget.ok()) {
            forget.bind(1, oldest.toString(Qt::ISODate));
            forget.step();
        }
    }
    SqliteStatement marks(m_db, "SELECT printer, last_job FROM printer_progress");
    while (marks.ok() && marks.step() == SQLITE_ROW)
        m_lastJobs[marks.bytes(0)] = quint32(std::clamp<qint64>(marks.integer(1), 0, 0xFFFFFFFF));
    SqliteStatement open(
        m_db, "SELECT printer, job_id, start_date, start_ms, date_text, time_text, host FROM unsettled_jobs");
    while (open.ok() && open.step() == SQLITE_ROW) {
        const qint64 job = open.integer(1);
        const QDate date = QDate::fromString(open.text(2), Qt::ISODate);
        const QTime time = QTime::fromMSecsSinceStartOfDay(int(std::clamp<qint64>(open.integer(3), 0, 86399999)));
        if (job <= 0 || job > 0xFFFFFFFF || !date.isValid())
            continue;
        m_unsettled[{open.bytes(0), quint32(job)}] = JobStart{date, time, open.bytes(4), open.bytes(5), open.bytes(6)};
    }
}

ResumePoints ReportOutbox::resumePoints() const
{
    ResumePoints points;
    for (const auto& [printer, lastJob] : m_lastJobs)
        points[printer].lastJob = lastJob;
    for (const auto& entry : m_unsettled)
        points[entry.first.first].unsettled.insert(entry.first.second);
    return points;
}

QDateTime ReportOutbox::newsSince(const QDateTime& thisStart)
{
    if (!m_db)
        return thisStart;
    {
        SqliteStatement kept(m_db, "SELECT value FROM agent_state WHERE name = 'news_since'");
        if (kept.ok() && kept.step() == SQLITE_ROW) {
            QDateTime since = QDateTime::fromString(kept.text(0), Qt::ISODateWithMs);
            if (since.isValid() && since <= thisStart)
                return since;
        }
    }
    // The first run with this file (or a clock set back): watching begins now.
    SqliteStatement keep(m_db, "INSERT OR REPLACE INTO agent_state (name, value) VALUES ('news_since', ?)");
    if (keep.ok()) {
        keep.bind(1, thisStart.toUTC().toString(Qt::ISODateWithMs));
        keep.step();
    }
    return thisStart;
}

std::optional<ReportOutbox::JobStart> ReportOutbox::takeEarlierStart(const QByteArray& printer, quint32 jobId)
{
    const auto found = m_unsettled.find({printer, jobId});
    if (found == m_unsettled.end())
        return std::nullopt;
    const JobStart start = found->second;
    m_unsettled.erase(found);
    return start;
}

void ReportOutbox::jobTakenIn(const QByteArray& printer, quint32 jobId, const JobStart& start)
{
    if (!m_db)
        return;
    const RelaxedSync relaxed(m_db);
    // One transaction: the newest job never moves past a job not written.
    if (!exec("BEGIN IMMEDIATE"))
        return;
    bool ok = false;
    {
        SqliteStatement job(m_db,
            "INSERT OR REPLACE INTO unsettled_jobs (printer, job_id, start_date, start_ms, date_text, time_text, host)"
            " VALUES (?, ?, ?, ?, ?, ?, ?)");
        if (job.ok()) {
            job.bindBytes(1, printer);
            job.bind(2, qint64(jobId));
            job.bind(3, start.date.toString(Qt::ISODate));
            job.bind(4, qint64(start.time.msecsSinceStartOfDay()));
            job.bindBytes(5, start.dateText);
            job.bindBytes(6, start.timeText);
            job.bindBytes(7, start.host);
            ok = job.step() == SQLITE_DONE;
        }
    }
    if (ok) {
        SqliteStatement mark(m_db,
            "INSERT INTO printer_progress (printer, last_job) VALUES (?, ?)"
            " ON CONFLICT (printer) DO UPDATE SET last_job = max(last_job, excluded.last_job)");
        ok = mark.ok();
        if (ok) {
            mark.bindBytes(1, printer);
            mark.bind(2, qint64(jobId));
            ok = mark.step() == SQLITE_DONE;
        }
    }
    if (!ok || !exec("COMMIT"))
        exec("ROLLBACK");
}

void ReportOutbox::jobSettled(const QByteArray& printer, quint32 jobId)
{
    if (!m_db)
        return;
    // When this fails the job is looked at again after a restart; a report
    // that arrives twice is stored once.
    const RelaxedSync relaxed(m_db);
    SqliteStatement settle(m_db, "DELETE FROM unsettled_jobs WHERE printer = ? AND job_id = ?");
    if (settle.ok()) {
        settle.bindBytes(1, printer);
        settle.bind(2, qint64(jobId));
        settle.step();
    }
}

} // namespace corvessa
