#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// The reference server as a process, for tests that need the real program.
namespace corvessa::test {

struct CliResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs one command of the server program to its end.
CliResult runServerCli(const QString& serverPath, const QStringList& arguments);

// A loopback address of the running test's own, so tests never share a port.
QString testAddress();

// The report lines of "list-reports" for a database, without the header.
QList<QByteArray> listedReports(const QString& serverPath, const QString& db);

class ServerProcess {
public:
    explicit ServerProcess(QString serverPath);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts "serve" on `listen` (default: the test's address, any port) and
    // reads the address it announces on its first line.
    bool start(const QString& db, const QStringList& extra = {}, const QString& listen = QString());
    // Ends it at once, as a crash or a pulled cable would.
    void kill();

    QProcess process;
    quint16 port = 0;

private:
    QString m_serverPath;
};

} // namespace corvessa::test
