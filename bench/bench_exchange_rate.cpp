// Exchanges per second against the reference server on loopback: the
// agent's ServerExchange (a fresh connection per request, one after the
// other, each waited for in the event loop) next to a plain blocking-socket client doing the same
// user look-ups in the same run.
#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include "bench/benchsupport.h"
#include "net/serverexchange.h"
#include "tests/support/exchangetoend.h"

using namespace corvessa;

namespace {

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // The number of look-ups per client comes from the first argument, 2000 when none is given,
    // and both timed loops run that many times.
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;

    // The database lives in a temporary directory that QTemporaryDir removes when main returns, so
    // every run starts from an empty database.
    QTemporaryDir dir;
    const QString db = dir.path() + QStringLiteral("/bench.sqlite");
    const QString serverPath = QStringLiteral(CORVESSA_SERVER_PATH);
    QProcess addUser;
    // The user has to exist before the server starts, because every look-up below asks for host
    // PC1 and counts a reply carrying ErrorMsg as a failure.
    addUser.start(serverPath,
        {QStringLiteral("add-user"), QStringLiteral("--db"), db, QStringLiteral("--host"), QStringLiteral("PC1"),
            QStringLiteral("--name"), QStringLiteral("Anna")});
    if (!addUser.waitForFinished(10000) || addUser.exitCode() != 0) {
        std::fprintf(stderr, "add-user failed\n");
        return 1;
    }
    QProcess server;
    // Only stderr is forwarded, so the server's stdout stays readable here for the line that names
    // its port.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Port 0 lets the system pick a free port, and the first line the server writes is read for
    // it.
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
        const test::ExchangeToEnd message(body, "127.0.0.1", settings);
        if (message.transportFailed() || !ReplyValue(message.ReplyText, "ErrorMsg").isEmpty())
            ++failures;
    }
    const double agentSeconds = timer.elapsed() / 1000.0;

    // The frame is built once, before the timer restarts, so the blocking loop times only the
    // exchanges.
    const QByteArray frame = Frame(body);
    timer.restart();
    for (int i = 0; i < count; ++i) {
        const QByteArray reply = bench::BlockingExchange(port, frame);
        if (reply.isEmpty() || !ReplyValue(reply, "ErrorMsg").isEmpty())
            ++failures;
    }
    const double blockingSeconds = timer.elapsed() / 1000.0;

    server.terminate();
    server.waitForFinished(10000);

    const double agentRate = count / agentSeconds;
    const double blockingRate = count / blockingSeconds;
    std::printf("%d user look-ups each, reference server on loopback, %d failed\n", count, failures);
    std::printf("ServerExchange:        %8.0f exchanges/s\n", agentRate);
    std::printf("blocking-socket client:  %8.0f exchanges/s\n", blockingRate);
    // For example, 3000 agent exchanges a second against 5000 blocking ones gives 0.60, which
    // meets the goal.
    std::printf("ratio agent / blocking:  %.2f (goal >= 0.5)\n", agentRate / blockingRate);
    // One line for bench/run_all.sh.
    std::printf("RESULT bench=exchange_rate count=%d failed=%d agent_per_s=%.0f raw_per_s=%.0f ratio=%.2f\n", count,
        failures, agentRate, blockingRate, agentRate / blockingRate);
    // Failures from both loops add up, and any one of them makes the exit status 1.
    return failures == 0 ? 0 : 1;
}
