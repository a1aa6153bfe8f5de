// Exchanges per second against the reference server on loopback: the
// agent's TReceivedMessage (a fresh connection per request, waiting in the
// event loop) next to a plain blocking-socket client doing the same
// user look-ups in the same run.
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include "net/receivedmessage.h"

using namespace corvessa;

namespace {

// One look-up over a blocking socket: connect, send, read the framed reply.
bool blockingExchange(quint16 port, const QByteArray& frame)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
        && ::send(fd, frame.constData(), size_t(frame.size()), 0) == frame.size();
    ReplyCollector reply;
    char buffer[4096];
    while (ok && !reply.isComplete()) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            ok = false;
        else
            reply.addChunk(QByteArray(buffer, got));
    }
    ::close(fd);
    return ok && ReplyValue(reply.body(), "ErrorMsg").isEmpty();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;

    QTemporaryDir dir;
    const QString db = dir.path() + QStringLiteral("/bench.sqlite");
    const QString serverPath = QStringLiteral(CORVESSA_SERVER_PATH);
    QProcess addUser;
    addUser.start(serverPath,
        {QStringLiteral("add-user"), QStringLiteral("--db"), db, QStringLiteral("--host"), QStringLiteral("PC1"),
            QStringLiteral("--name"), QStringLiteral("Anna")});
    if (!addUser.waitForFinished(10000) || addUser.exitCode() != 0) {
        std::fprintf(stderr, "add-user failed\n");
        return 1;
    }
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(serverPath,
        {QStringLiteral("serve"), QStringLiteral("--db"), db, QStringLiteral("--listen"),
            QStringLiteral("127.0.0.1:0")});
    if (!server.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const QByteArray line = server.readLine().trimmed(); // "listening on 127.0.0.1:PORT"
    const quint16 port = quint16(line.mid(line.lastIndexOf(':') + 1).toUInt());

    const QByteArray body = UserLookupBody("PC1");
    ExchangeSettings settings;
    settings.port = port;

    QElapsedTimer timer;
    int failures = 0;
    timer.start();
    for (int i = 0; i < count; ++i) {
        TReceivedMessage message(body, "127.0.0.1", settings);
        if (message.transportFailed() || !ReplyValue(message.ReplyText, "ErrorMsg").isEmpty())
            ++failures;
    }
    const double agentSeconds = timer.elapsed() / 1000.0;

    const QByteArray frame = Frame(body);
    timer.restart();
    for (int i = 0; i < count; ++i)
        if (!blockingExchange(port, frame))
            ++failures;
    const double blockingSeconds = timer.elapsed() / 1000.0;

    server.terminate();
    server.waitForFinished(10000);

    const double agentRate = count / agentSeconds;
    const double blockingRate = count / blockingSeconds;
    std::printf("%d user look-ups each, reference server on loopback, %d failed\n", count, failures);
    std::printf("TReceivedMessage:        %8.0f exchanges/s\n", agentRate);
    std::printf("blocking-socket client:  %8.0f exchanges/s\n", blockingRate);
    std::printf("ratio agent / blocking:  %.2f (goal >= 0.5)\n", agentRate / blockingRate);
    return failures == 0 ? 0 : 1;
}
