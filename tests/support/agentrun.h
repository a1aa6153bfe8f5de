#pragma once

#include <functional>

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Running the agent and the reference server as real processes, and reading
// what they left: the server's reports, the agent's list and outbox.
namespace corvessa::test {

class TempHome;

// The port the agent always uses; each server gets a loopback address of
// its own instead.
inline constexpr int AgentPort = 9393;

// A child that ends with the test, even when the test process dies.
void endWithParent(QProcess& process);
// This computer's name as the agent sends it: at most 15 characters, upper case.
QString localComputerName();

struct StoredReport {
    qint64 userId = 0;
    qint64 jobId = 0;
    qint64 pages = 0;
    QString printer;
    qint64 color = -1;
    QString host;
    QString document;
    QString startDate;
    QString startTime;
    QString userName;
    QString userLastName;
};

// Every stored report with its user, read straight from the server's file.
QList<StoredReport> storedReports(const QString& db, QString* error);
// How many reports the file holds; -1 when it cannot be read.
qint64 storedReportCount(const QString& db);
// Whether the file holds a report of the job.
bool reportStored(const QString& db, qint64 jobId);
// Prints one job more with `print` (its id; 0 or less when it was not
// printed) and waits up to `milliseconds` until `stored(id)`. Reports go out
// one at a time in the order their jobs ended, those the outbox keeps among
// them; so once this one is stored, nothing printed before it can still
// come, late or twice. Its id, or -1 when it was not printed or not stored.
int printSentinel(const std::function<int()>& print, const std::function<bool(int)>& stored, int milliseconds = 60000);
// Rows of the agent's outbox file; 0 when there is none, -1 when unreadable.
qint64 waitingReportCount(const QString& outbox);

// The rows of the agent's job list, as its CORVESSA_JOBLIST_LOG file has them.
QList<QStringList> listedRows(const QString& path);

// "corvessaserver serve" on a loopback address of the test's own at port 9393 (a few are
// tried in case one is taken). Can be killed and started again on the same
// address and database.
class ReferenceServer {
public:
    ReferenceServer(QString serverPath, QString db);
    ~ReferenceServer();
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;

    bool start();
    // Back on the address it had.
    bool restart();
    // SIGKILL: as a crash or a pulled cable would end it.
    void kill();
    bool isRunning() const;
    QString address() const
    {
        return m_address;
    }
    // Runs one command of the server program on this database; its output.
    QString command(const QStringList& arguments);
    // Anna Rossi works on `host`; empty when she was added, else what the
    // server said.
    QString addUser(const QString& host);
    // Given to "serve" after the database and the address.
    QStringList serveArguments;
    // What the running server wrote to standard error since the last call.
    QByteArray takeErrorOutput();

private:
    bool launch();

    QString m_serverPath;
    QString m_db;
    QString m_address;
    QProcess m_process;
};

// The agent as a process in a temporary home, offscreen.
class AgentProcess {
public:
    AgentProcess(QString agentPath, const TempHome& home);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // The profile names the server; English messages.
    void writeProfile(const QString& serverAddress);
    QProcessEnvironment environment;
    bool start();
    void kill();
    // SIGTERM; true when it ended on its own with exit code 0 within `ms`.
    bool terminate(int ms = 20000);
    bool isRunning() const;
    qint64 pid() const;
    // The folder of its profile and its outbox file.
    QString dataFolder() const;
    // The outbox file in its data folder, once it exists.
    QString outboxPath() const;

    QProcess process;

private:
    QString m_agentPath;
    const TempHome& m_home;
};

} // namespace corvessa::test
