// The printer change monitor on a private cupsd:
//  - latency from `lp` returning to the new-job snapshot reaching the main
//    thread, over N jobs;
//  - processor used while it watches three idle printers.
#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "Sources/CommonCorvessa/QVPrintersMonitorU.h"
#include "bench/benchsupport.h"
#include "platform/linux/cupsspooler.h"
#include "tests/support/eventloop.h"
#include "tests/support/privatecups.h"

using namespace corvessa;

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int jobs = argc > 1 ? QByteArray(argv[1]).toInt() : 50;
    const int idleSeconds = argc > 2 ? QByteArray(argv[2]).toInt() : 10;

    test::PrivateCups cups;
    if (!cups.start() || !cups.addQueue(QStringLiteral("Raw1"), test::PrivateCups::Queue::Raw)
        || !cups.addQueue(QStringLiteral("Raw2"), test::PrivateCups::Queue::Raw)
        || !cups.addQueue(QStringLiteral("Raw3"), test::PrivateCups::Queue::Raw)) {
        std::fprintf(stderr, "cupsd: %s\n", qPrintable(cups.error()));
        return 1;
    }

    TQVPrintersMonitor monitor(std::shared_ptr<Spooler>(CreateCupsSpooler(cups.server())));
    QElapsedTimer clock;
    clock.start();
    QHash<quint32, qint64> arrived;
    monitor.OnNewJob = [&](const TQVJobInformation& job) { arrived.insert(job.JobId, clock.nsecsElapsed()); };
    monitor.SetActive(true);

    // Idle first: three printers, nothing printed.
    const double idleCpuStart = bench::ProcessCpuMs();
    QElapsedTimer idle;
    idle.start();
    {
        QEventLoop loop;
        QTimer::singleShot(idleSeconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double idleCpu = bench::ProcessCpuMs() - idleCpuStart;
    const double idleWall = double(idle.elapsed());

    QList<double> latencies;
    for (int i = 0; i < jobs; ++i) {
        const int job = cups.submit(QStringLiteral("Raw%1").arg(1 + i % 3),
            test::PrivateCups::dataFile(QStringLiteral("three.txt")), QStringLiteral("bench %1").arg(i));
        const qint64 submitted = clock.nsecsElapsed();
        if (job <= 0) {
            std::fprintf(stderr, "lp failed: %s\n", qPrintable(cups.error()));
            return 1;
        }
        test::ProcessUntil([&] { return arrived.contains(quint32(job)); }, 10000);
        if (!arrived.contains(quint32(job))) {
            std::fprintf(stderr, "job %d never arrived\n", job);
            return 1;
        }
        // The event may come before lp has even returned.
        latencies.append(std::max<qint64>(0, arrived.value(quint32(job)) - submitted) / 1e6);
    }

    const bench::Summary s = bench::Summarise(latencies);
    std::printf("new-job latency after lp returned, %d jobs: median %.0f ms, p95 %.0f ms (min %.0f, max %.0f)\n", jobs,
        s.median, s.p95, s.min, s.max);
    std::printf("watching 3 idle printers for %.1f s: %.1f ms CPU = %.2f%% of a core (goal < 1%%)\n", idleWall / 1000.0,
        idleCpu, 100.0 * idleCpu / idleWall);
    // One line for bench/run_all.sh.
    std::printf("RESULT bench=monitor_cups jobs=%d latency_median_ms=%.1f latency_p95_ms=%.1f latency_max_ms=%.1f "
                "idle_s=%.1f idle_cpu_pct=%.3f\n",
        jobs, s.median, s.p95, s.max, idleWall / 1000.0, 100.0 * idleCpu / idleWall);
    return 0;
}
