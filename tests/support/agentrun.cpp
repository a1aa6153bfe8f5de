/*
 * Test helpers that start the reference server and the agent as child processes and read what they
 * leave behind. The server's report database and the agent's outbox are opened read-only and
 * queried directly with SQLite. The agent's job list log is read as tab-separated lines.
 * ReferenceServer gets its listen address from LoopbackAddress and confirms startup by reading its
 * first output line. AgentProcess places its profile and outbox under the TempHome's config folder
 * and runs with agentEnvironment.
 */
#include "tests/support/agentrun.h"

#include "tests/support/loopback.h"

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include "tests/support/agentenvironment.h"
#include "tests/support/runprogram.h"
#include "tests/support/temphome.h"

namespace corvessa::test {

void endWithParent(QProcess& process)
{
    // The modifier runs in the child between fork and exec, so the kernel sends the child SIGKILL
    // when the parent dies.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

QString localComputerName()
{
    // The zeroed buffer and the size minus one leave a terminating NUL even when the name is
    // truncated.
    char buffer[256] = {};
    ::gethostname(buffer, sizeof buffer - 1);
    // For example, "build-host-ci-runner-07" becomes "BUILD-HOST-CI-R".
    return QString::fromLocal8Bit(buffer).left(15).toUpper();
}

namespace {

// A read-only connection that waits for writers; nullptr (and `error`) when
// the file cannot be opened.
sqlite3* openReadOnly(const QString& path, QString* error)
{
    sqlite3* handle = nullptr;
    // SQLite can allocate a handle even when opening fails; the error message is read from it and
    // then it is closed.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        if (error)
            *error = QString::fromUtf8(sqlite3_errmsg(handle));
        sqlite3_close(handle);
        return nullptr;
    }
    // Readers wait up to 2 seconds on a lock held by the running server instead of failing at once
    // with busy.
    sqlite3_busy_timeout(handle, 2000);
    return handle;
}

qint64 countRows(const QString& path, const char* query)
{
    sqlite3* handle = openReadOnly(path, nullptr);
    if (!handle)
        return -1;
    sqlite3_stmt* statement = nullptr;
    // The count stays -1 when preparing fails or no row comes back.
    qint64 count = -1;
    if (sqlite3_prepare_v2(handle, query, -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return count;
}

} // namespace

QList<StoredReport> storedReports(const QString& db, QString* error)
{
    QList<StoredReport> reports;
    sqlite3* handle = openReadOnly(db, error);
    if (!handle)
        return reports;
    sqlite3_stmt* statement = nullptr;
    const char* query = "SELECT r.user_id, r.job_id, r.pages, r.printer, r.color, r.host, r.document, r.start_date,"
                        " r.start_time, u.name, u.last_name FROM reports r LEFT JOIN users u ON u.id = r.user_id"
                        " ORDER BY r.id";
    if (sqlite3_prepare_v2(handle, query, -1, &statement, nullptr) != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(handle));
        sqlite3_close(handle);
        return reports;
    }
    const auto text = [&](int column) {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
    };
    int step = SQLITE_ROW;
    // The loop stops on SQLITE_DONE or on the first error; rows read before an error are still
    // returned.
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        StoredReport r;
        r.userId = sqlite3_column_int64(statement, 0);
        r.jobId = sqlite3_column_int64(statement, 1);
        r.pages = sqlite3_column_int64(statement, 2);
        r.printer = text(3);
        r.color = sqlite3_column_int64(statement, 4);
        r.host = text(5);
        r.document = text(6);
        r.startDate = text(7);
        r.startTime = text(8);
        r.userName = text(9);
        r.userLastName = text(10);
        reports.append(r);
    }
    if (step != SQLITE_DONE)
        *error = QString::fromUtf8(sqlite3_errmsg(handle));
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return reports;
}

qint64 storedReportCount(const QString& db)
{
    return countRows(db, "SELECT count(*) FROM reports");
}

bool reportStored(const QString& db, qint64 jobId)
{
    // The query is built from a number only, so no text needs quoting.
    const QByteArray query = "SELECT count(*) FROM reports WHERE job_id = " + QByteArray::number(jobId);
    return countRows(db, query.constData()) > 0;
}

int printSentinel(const std::function<int()>& print, const std::function<bool(int)>& stored, int milliseconds)
{
    const int job = print();
    // A non-positive id means print reported no job, so nothing is waited for.
    if (job <= 0)
        return -1;
    return waitUntil([&] { return stored(job); }, milliseconds) ? job : -1;
}

qint64 waitingReportCount(const QString& outbox)
{
    // A missing outbox counts as zero waiting reports, not as the -1 that countRows gives for an
    // unreadable file.
    if (outbox.isEmpty() || !QFile::exists(outbox))
        return 0;
    return countRows(outbox, "SELECT count(*) FROM pending_reports");
}

QList<QStringList> listedRows(const QString& path)
{
    QList<QStringList> rows;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    // Empty lines, such as the one after a trailing newline, are skipped; each remaining line is
    // split on tabs into its fields.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            rows.append(QString::fromUtf8(line).split(QLatin1Char('\t')));
    return rows;
}

// ---------------------------------------------------------------------------

ReferenceServer::ReferenceServer(QString serverPath, QString db)
    : m_serverPath(std::move(serverPath))
    , m_db(std::move(db))
{
    // Keeping the channels separate lets launch read the "listening" line from standard output
    // only, while standard error stays available to takeErrorOutput.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
}

ReferenceServer::~ReferenceServer()
{
    StopProcess(m_process);
}

bool ReferenceServer::start()
{
    // Each attempt asks LoopbackAddress for a different address, and stops at the first one the
    // server accepts.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_address = LoopbackAddress("reference server", attempt);
        if (launch())
            return true;
    }
    return false;
}

bool ReferenceServer::restart()
{
    // The port of a killed server may linger a moment in the kernel.
    QDeadlineTimer deadline(10000);
    // m_address is left unchanged, so the server comes back where the agent's profile already
    // points.
    while (!launch()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
    return true;
}

bool ReferenceServer::launch()
{
    // The modifier is set again before every start, because restart reuses the same QProcess.
    endWithParent(m_process);
    m_process.start(m_serverPath,
        QStringList{QStringLiteral("serve"), QStringLiteral("--db"), m_db, QStringLiteral("--listen"),
            m_address + QLatin1Char(':') + QString::number(AgentPort)}
            + serveArguments);
    if (!m_process.waitForStarted(10000))
        return false;
    const QDeadlineTimer deadline(15000);
    // Waits up to 15 seconds for one whole line, and stops early if the server exits.
    while (!m_process.canReadLine() && m_process.state() == QProcess::Running && !deadline.hasExpired())
        m_process.waitForReadyRead(100);
    const QByteArray line = m_process.readLine().trimmed();
    if (line == "listening on " + m_address.toLatin1() + ':' + QByteArray::number(AgentPort))
        return true;
    // The process is stopped first, so the standard error printed below is everything it wrote.
    StopProcess(m_process);
    std::fprintf(stderr, "server on %s did not start: %s %s\n", qPrintable(m_address), line.constData(),
        m_process.readAllStandardError().constData());
    return false;
}

void ReferenceServer::kill()
{
    m_process.kill();
    m_process.waitForFinished(10000);
}

bool ReferenceServer::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

QByteArray ReferenceServer::takeErrorOutput()
{
    return m_process.readAllStandardError();
}

QString ReferenceServer::addUser(const QString& host)
{
    const QString answer = command({QStringLiteral("add-user"), QStringLiteral("--host"), host,
        QStringLiteral("--name"), QStringLiteral("Anna"), QStringLiteral("--last-name"), QStringLiteral("Rossi")});
    // The new user's number, or an error in parentheses.
    return answer.isEmpty() || answer.startsWith(QLatin1Char('(')) ? QStringLiteral("add-user: ") + answer : QString();
}

QString ReferenceServer::command(const QStringList& arguments)
{
    QProcess command;
    QStringList all = arguments;
    // The two inserts at position 1 turn {"add-user", ...} into {"add-user", "--db", db, ...};
    // "--db" must be inserted second to end up in front.
    all.insert(1, m_db);
    all.insert(1, QStringLiteral("--db"));
    command.start(m_serverPath, all);
    if (!command.waitForFinished(30000)) {
        command.kill();
        command.waitForFinished();
        return QStringLiteral("(did not end)");
    }
    if (command.exitCode() != 0)
        return QStringLiteral("(failed: %1)").arg(QString::fromUtf8(command.readAllStandardError()));
    return QString::fromUtf8(command.readAllStandardOutput()).trimmed();
}

// ---------------------------------------------------------------------------

AgentProcess::AgentProcess(QString agentPath, const TempHome& home)
    : m_agentPath(std::move(agentPath))
    , m_home(home)
{
    // The environment is built once here; it is public so a test can change it before start
    // applies it.
    environment = agentEnvironment(home);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The agent's standard output is discarded; its standard error goes to the test's own.
    process.setStandardOutputFile(QProcess::nullDevice());
}

AgentProcess::~AgentProcess()
{
    StopProcess(process);
}

QString AgentProcess::dataFolder() const
{
    return m_home.config() + QStringLiteral("/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor");
}

void AgentProcess::writeProfile(const QString& serverAddress)
{
    m_home.installLanguageFile(shippedLanguageFile());
    // The INI uses CRLF line endings. AutoRun=0 and Language=eng match the English language file
    // installed just above.
    writeFile(dataFolder() + QStringLiteral("/CorvessaPrinterMonitor.ini"),
        "[Misc]\r\nServer=" + serverAddress.toLatin1() + "\r\nAutoRun=0\r\nLanguage=eng\r\n");
}

bool AgentProcess::start()
{
    endWithParent(process);
    process.setProcessEnvironment(environment);
    process.start(m_agentPath, {});
    return process.waitForStarted(10000);
}

void AgentProcess::kill()
{
    process.kill();
    process.waitForFinished(10000);
}

bool AgentProcess::terminate(int ms)
{
    process.terminate();
    if (!process.waitForFinished(ms))
        return false;
    // A crash, a kill by signal or a non-zero exit all count as failure, as does a timeout.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool AgentProcess::isRunning() const
{
    return process.state() == QProcess::Running;
}

qint64 AgentProcess::pid() const
{
    return process.processId();
}

QString AgentProcess::outboxPath() const
{
    const QString path = dataFolder() + QStringLiteral("/PendingReports.db");
    // An empty path until the agent creates the file; waitingReportCount then reports zero.
    return QFile::exists(path) ? path : QString();
}

} // namespace corvessa::test
