// How much processor an exchange uses while it waits for a silent server,
// next to a wait that spins on processEvents() for the same time.
#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>

#include "bench/benchsupport.h"
#include "net/serverexchange.h"
#include "tests/support/exchangetoend.h"

using namespace corvessa;

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int waitMs = argc > 1 ? QByteArray(argv[1]).toInt() : 5000;

    // Accepts connections and never answers.
    QTcpServer silent;
    silent.listen(QHostAddress::LocalHost, 0);
    ExchangeSettings settings;
    settings.port = silent.serverPort();
    settings.replyTimeoutMs = waitMs;

    QElapsedTimer wall;
    double cpu = bench::ProcessCpuMs();
    wall.start();
    {
        const test::ExchangeToEnd message(UserLookupBody("PC1"), "127.0.0.1", settings);
        if (message.outcome() != ServerExchange::Outcome::NoReply)
            std::fprintf(stderr, "unexpected outcome\n");
    }
    const double exchangeCpu = bench::ProcessCpuMs() - cpu;
    const double exchangeWall = double(wall.elapsed());

    // The wait the exchange must not be: polling the event loop.
    cpu = bench::ProcessCpuMs();
    wall.restart();
    while (wall.elapsed() < waitMs)
        QCoreApplication::processEvents();
    const double spinCpu = bench::ProcessCpuMs() - cpu;
    const double spinWall = double(wall.elapsed());

    std::printf("exchange waiting on a silent server: %.0f ms wall, %.1f ms CPU = %.2f%% of a core (goal < 1%%)\n",
        exchangeWall, exchangeCpu, 100.0 * exchangeCpu / exchangeWall);
    std::printf("spinning processEvents() wait:        %.0f ms wall, %.1f ms CPU = %.2f%% of a core\n", spinWall,
        spinCpu, 100.0 * spinCpu / spinWall);
    std::printf("ratio spinning / exchange CPU: %.0fx\n", exchangeCpu > 0 ? spinCpu / exchangeCpu : 0.0);
    // One line for bench/run_all.sh.
    std::printf("RESULT bench=exchange_wait wait_ms=%.0f exchange_cpu_pct=%.3f spin_cpu_pct=%.1f ratio=%.0f\n",
        exchangeWall, 100.0 * exchangeCpu / exchangeWall, 100.0 * spinCpu / spinWall,
        exchangeCpu > 0 ? spinCpu / exchangeCpu : 0.0);
    return 0;
}
