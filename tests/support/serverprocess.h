#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

class QTcpSocket;

// The reference server as a process, for tests that need the real program.
namespace corvessa::test {

struct CliResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs one command of the server program to its end, `input` on its
// standard input.
CliResult runServerCli(const QString& serverPath, const QStringList& arguments, const QByteArray& input = {});

// A loopback address of the running test's own, so tests never share a port.
QString testAddress();

// The report lines of "list-reports" for a database, without the header.
QList<QByteArray> listedReports(const QString& serverPath, const QString& db);

// One request on a connection of its own, as the agent makes it; the
// connection stays open (and silent) in `socket` afterwards. "no connection"
// or "no reply" when the server does not take it or answer within 10 s.
QByteArray exchange(QTcpSocket& socket, quint16 port, const QByteArray& body);
QByteArray exchange(quint16 port, const QByteArray& body);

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
