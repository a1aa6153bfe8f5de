/*
 * Drives the server program from tests in three ways. It runs one-shot commands to their end,
 * starts "serve" and reads the port it announces, and sends single framed requests over blocking
 * sockets. Each helper has its own deadline, so a stuck program fails a test instead of hanging
 * it. ServerProcess owns the QProcess and kills it when destroyed.
 */
#include "tests/support/serverprocess.h"

#include "tests/support/loopback.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "net/protocol.h"

namespace corvessa::test {

CliResult runServerCli(const QString& serverPath, const QStringList& arguments, const QByteArray& input)
{
    QProcess process;
    process.start(serverPath, arguments);
    process.write(input);
    process.closeWriteChannel();
    // After 30 s the test is marked failed and the process killed; the result below still carries
    // whatever it wrote before that.
    if (!process.waitForFinished(30000)) {
        ADD_FAILURE() << "corvessaserver did not end: " << arguments.join(QLatin1Char(' ')).toStdString();
        process.kill();
        process.waitForFinished();
    }
    CliResult result;
    // A crash or kill gives -1 instead of an exit code.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QString testAddress()
{
    return LoopbackAddress("server process");
}

QList<QByteArray> listedReports(const QString& serverPath, const QString& db)
{
    const CliResult listed = runServerCli(serverPath, {QStringLiteral("list-reports"), QStringLiteral("--db"), db});
    EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    QList<QByteArray> lines = listed.out.split('\n');
    // Drops empty lines, such as the one after the final newline; the first line left is the
    // header.
    lines.removeAll(QByteArray());
    EXPECT_FALSE(lines.isEmpty());
    if (!lines.isEmpty())
        lines.removeFirst();
    return lines;
}

QByteArray exchange(QTcpSocket& socket, quint16 port, const QByteArray& body)
{
    socket.connectToHost(QHostAddress(testAddress()), port);
    if (!socket.waitForConnected(5000))
        return "no connection";
    socket.write(Frame(body));
    FrameStreamReader reader;
    QByteArray reply;
    const QDeadlineTimer deadline(10000);
    // Feeds bytes until the reader yields one whole frame. A single deadline bounds all waits:
    // with 3 s already spent, the next read may wait at most 7 s.
    while (!reader.next(reply)) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
            return "no reply";
        reader.feed(socket.readAll());
    }
    return reply;
}

QByteArray exchange(quint16 port, const QByteArray& body)
{
    QTcpSocket socket;
    return exchange(socket, port, body);
}

ServerProcess::ServerProcess(QString serverPath)
    : m_serverPath(std::move(serverPath))
{
}

ServerProcess::~ServerProcess()
{
    kill();
}

void ServerProcess::kill()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
}

bool ServerProcess::start(const QString& db, const QStringList& extra, const QString& listen)
{
    // ":0" lets the program pick any free port.
    const QString address = listen.isEmpty() ? testAddress() + QStringLiteral(":0") : listen;
    process.start(m_serverPath,
        QStringList{QStringLiteral("serve"), QStringLiteral("--db"), db, QStringLiteral("--listen"), address} + extra);
    const QDeadlineTimer deadline(15000);
    // The program's first output line must arrive within 15 s.
    while (!process.canReadLine()) {
        if (deadline.hasExpired() || !process.waitForReadyRead(int(deadline.remainingTime())))
            return false;
    }
    const QByteArray line = process.readLine().trimmed();
    const QByteArray host = address.left(address.lastIndexOf(QLatin1Char(':'))).toLatin1();
    const QByteArray prefix = "listening on " + host + ':';
    if (!line.startsWith(prefix))
        return false;
    port = quint16(line.mid(prefix.size()).toUInt());
    // toUInt gives 0 for a port that does not parse, and 0 counts as failure.
    return port != 0;
}

} // namespace corvessa::test
