// The printer change monitor on a private cupsd, events pushed over a bus
// of its own against one polled subscription:
//  - latency from `lp` returning to the new-job snapshot reaching the main
//    thread, over N jobs;
//  - processor time of the watcher and of cupsd while 3, 30 and 300 printers
//    are idle, and the connections the watcher holds;
//  - how long `lp` takes with 10 watchers of 300 printers on the same cupsd.
// Usage: bench_monitor_cups [JOBS=50] [IDLE_S=30] [LP_RUNS=20]
// (run internally as `bench_monitor_cups --watch SERVER BUS|none`: one watcher
// process).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include "bench/benchsupport.h"
#include "monitor/printersmonitor.h"
#include "platform/linux/cupsspooler.h"
#include "platform/quitsignals.h"
#include "tests/support/eventloop.h"
#include "tests/support/privatecups.h"
#include "tests/support/sockets.h"

using namespace corvessa;
using test::PrivateCups;

namespace {

// What each path cost with every job before it polled one subscription per
// printer every 200 ms (measured with this benchmark on the same machine).
constexpr double PerPrinterPollingMedianMs = 171;

enum class Path { Push, Poll };

const char* Name(Path path)
{
    return path == Path::Push ? "push" : "poll";
}

std::shared_ptr<Spooler> MakeSpooler(const QByteArray& server, const QString& bus)
{
    CupsSpoolerOptions options;
    options.server = server;
    options.useBus = bus != QLatin1String("none");
    options.busAddress = options.useBus ? bus : QString();
    return std::shared_ptr<Spooler>(CreateCupsSpooler(options));
}

void Wait(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Processor time of every thread of a process, in milliseconds (nanosecond
// counts, so that a few milliseconds over half a minute still show).
double CpuMsOf(qint64 pid)
{
    double total = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task) + QStringLiteral("/schedstat"));
        if (file.open(QIODevice::ReadOnly))
            total += file.readAll().split(' ').value(0).toDouble() / 1e6;
    }
    return total;
}

// One watcher in a process of its own, as an agent would run it.
class Watcher {
public:
    Watcher(const PrivateCups& cups, Path path)
    {
        m_process.setProgram(QCoreApplication::applicationFilePath());
        m_process.setArguments({QStringLiteral("--watch"), QString::fromLatin1(cups.server()),
            path == Path::Push ? cups.busAddress() : QStringLiteral("none")});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        m_process.waitForStarted();
    }
    ~Watcher()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished();
    }
    qint64 pid() const
    {
        return m_process.processId();
    }

private:
    QProcess m_process;
};

int RunWatcher(const QByteArray& server, const QString& bus)
{
    // Ended by SIGTERM like an agent: the subscription is cancelled.
    QuitOnTerminationRequest(*QCoreApplication::instance());
    PrintersMonitor monitor(MakeSpooler(server, bus));
    monitor.SetActive(true);
    return QCoreApplication::exec();
}

bool AddQueues(PrivateCups& cups, int from, int to)
{
    for (int i = from; i <= to; ++i) {
        if (!cups.addQueue(QStringLiteral("Raw%1").arg(i), PrivateCups::Queue::Raw)) {
            std::fprintf(stderr, "lpadmin: %s\n", qPrintable(cups.error()));
            return false;
        }
    }
    return true;
}

// New-job latency over `jobs` jobs on three printers, in this process.
std::optional<bench::Summary> Latency(Path path, int jobs)
{
    PrivateCups cups;
    if (path == Path::Push)
        cups.enableBus();
    if (!cups.start() || !AddQueues(cups, 1, 3)) {
        std::fprintf(stderr, "cupsd: %s\n", qPrintable(cups.error()));
        return std::nullopt;
    }
    const std::shared_ptr<Spooler> spooler
        = MakeSpooler(cups.server(), path == Path::Push ? cups.busAddress() : QStringLiteral("none"));
    PrintersMonitor monitor(spooler);
    QElapsedTimer clock;
    clock.start();
    QHash<quint32, qint64> arrived;
    monitor.OnNewJob = [&](const JobInformation& job) { arrived.insert(job.jobId, clock.nsecsElapsed()); };
    monitor.SetActive(true);
    if (!test::ProcessUntil([&] { return cups.subscriptionCount() == 1; }, 10000)) {
        std::fprintf(stderr, "the monitor did not subscribe\n");
        return std::nullopt;
    }
    // The path is set once the subscription's round trip is done, a moment
    // after the subscription exists: waited for, as the product does.
    const cups::EventPath wanted = path == Path::Push ? cups::EventPath::Push : cups::EventPath::Poll;
    test::ProcessUntil([&] { return cups::EventPathOf(*spooler) == wanted; }, 10000);
    if (cups::EventPathOf(*spooler) != wanted) {
        std::fprintf(
            stderr, "events come by %s, not %s\n", cups::EventPathName(cups::EventPathOf(*spooler)), Name(path));
        return std::nullopt;
    }
    Wait(500);
    QList<double> latencies;
    for (int i = 0; i < jobs; ++i) {
        const int job = cups.submit(QStringLiteral("Raw%1").arg(1 + i % 3),
            PrivateCups::dataFile(QStringLiteral("three.txt")), QStringLiteral("bench %1").arg(i));
        const qint64 submitted = clock.nsecsElapsed();
        if (job <= 0) {
            std::fprintf(stderr, "lp failed: %s\n", qPrintable(cups.error()));
            return std::nullopt;
        }
        test::ProcessUntil([&] { return arrived.contains(quint32(job)); }, 10000);
        if (!arrived.contains(quint32(job))) {
            std::fprintf(stderr, "job %d never arrived\n", job);
            return std::nullopt;
        }
        // The event may come before lp has even returned.
        latencies.append(std::max<qint64>(0, arrived.value(quint32(job)) - submitted) / 1e6);
    }
    return bench::Summarise(latencies);
}

struct Idle {
    double watcherPct = 0;
    double cupsdPct = 0;
    int connections = 0;
};

// Processor time of a watcher process and of cupsd over `seconds` of
// nothing happening.
Idle MeasureIdle(const PrivateCups& cups, std::optional<Path> path, int seconds)
{
    std::unique_ptr<Watcher> watcher;
    if (path) {
        watcher = std::make_unique<Watcher>(cups, *path);
        test::ProcessUntil([&] { return cups.subscriptionCount() == 1; }, 60000);
        Wait(3000); // the stock is taken, the threads asleep
    }
    const double watcherBefore = watcher ? CpuMsOf(watcher->pid()) : 0;
    const double cupsdBefore = CpuMsOf(cups.pid());
    QElapsedTimer wall;
    wall.start();
    Wait(seconds * 1000);
    const double elapsed = double(wall.elapsed());
    Idle idle;
    idle.watcherPct = watcher ? 100.0 * (CpuMsOf(watcher->pid()) - watcherBefore) / elapsed : 0;
    idle.cupsdPct = 100.0 * (CpuMsOf(cups.pid()) - cupsdBefore) / elapsed;
    idle.connections = watcher ? test::EstablishedConnections(watcher->pid(), cups.port()) : 0;
    return idle;
}

// Median wall time of `runs` lp commands, in milliseconds, half a second
// apart (people print a job at a time, not a hundred a second).
double LpMedianMs(PrivateCups& cups, int runs)
{
    QList<double> times;
    for (int i = 0; i < runs; ++i) {
        Wait(500);
        QElapsedTimer clock;
        clock.start();
        if (cups.submit(QStringLiteral("Raw%1").arg(300 - i % 300), PrivateCups::dataFile(QStringLiteral("three.txt")),
                QStringLiteral("lp %1").arg(i))
            <= 0) {
            std::fprintf(stderr, "lp failed: %s\n", qPrintable(cups.error()));
            return -1;
        }
        times.append(double(clock.nsecsElapsed()) / 1e6);
    }
    return bench::Summarise(times).median;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.value(1) == QLatin1String("--watch"))
        return RunWatcher(arguments.value(2).toLatin1(), arguments.value(3));
    const int jobs = argc > 1 ? QByteArray(argv[1]).toInt() : 50;
    const int idleSeconds = argc > 2 ? QByteArray(argv[2]).toInt() : 30;
    const int lpRuns = argc > 3 ? QByteArray(argv[3]).toInt() : 20;

    // BENCH_CUPS_PARTS=lp measures the last part only.
    const bool all = qEnvironmentVariable("BENCH_CUPS_PARTS") != QLatin1String("lp");

    // 1. Latency, push and poll side by side.
    std::map<Path, bench::Summary> latency;
    for (const Path path : all ? std::vector<Path>{Path::Push, Path::Poll} : std::vector<Path>{}) {
        const std::optional<bench::Summary> s = Latency(path, jobs);
        if (!s)
            return 1;
        latency[path] = *s;
        std::printf(
            "new-job latency after lp returned, %s, %d jobs: median %.1f ms, p95 %.1f ms (min %.1f, max %.1f)\n",
            Name(path), jobs, s->median, s->p95, s->min, s->max);
    }
    std::printf("new-job latency with one subscription polled per printer every 200 ms (before): median %.0f ms\n",
        PerPrinterPollingMedianMs);

    // 2. Idle cost with 3, 30 and 300 printers; 3. lp under 10 watchers.
    PrivateCups cups;
    cups.enableBus();
    if (!cups.start() || !AddQueues(cups, 1, 3)) {
        std::fprintf(stderr, "cupsd: %s\n", qPrintable(cups.error()));
        return 1;
    }
    std::map<std::pair<int, Path>, Idle> idle;
    std::map<int, double> baseline;
    int have = 3;
    for (const int printers : {3, 30, 300}) {
        if (!AddQueues(cups, have + 1, printers))
            return 1;
        have = printers;
        if (!all)
            continue;
        baseline[printers] = MeasureIdle(cups, std::nullopt, idleSeconds).cupsdPct;
        for (const Path path : {Path::Push, Path::Poll}) {
            const Idle i = MeasureIdle(cups, path, idleSeconds);
            idle[{printers, path}] = i;
            std::printf("%3d idle printers, %s, %d s: watcher %.3f%% of a core, cupsd %.3f%% (%.3f%% with no "
                        "watcher), %d connections to cupsd\n",
                printers, Name(path), idleSeconds, i.watcherPct, i.cupsdPct, baseline[printers], i.connections);
        }
    }

    const double lpAlone = LpMedianMs(cups, lpRuns);
    double lpWatched = -1;
    {
        std::vector<std::unique_ptr<Watcher>> watchers;
        watchers.reserve(10);
        for (int i = 0; i < 10; ++i)
            watchers.push_back(std::make_unique<Watcher>(cups, Path::Push));
        test::ProcessUntil([&] { return cups.subscriptionCount() == 10; }, 120000);
        Wait(3000);
        lpWatched = LpMedianMs(cups, lpRuns);
    }
    if (lpAlone <= 0 || lpWatched <= 0)
        return 1;
    std::printf("lp on a cupsd with 300 printers, median of %d: %.1f ms alone, %.1f ms with 10 watchers (%.2fx)\n",
        lpRuns, lpAlone, lpWatched, lpWatched / lpAlone);

    const Idle& push300 = idle[{300, Path::Push}];
    const Idle& poll300 = idle[{300, Path::Poll}];
    // One line for bench/run_all.sh.
    std::printf("RESULT bench=monitor_cups jobs=%d push_median_ms=%.1f push_p95_ms=%.1f poll_median_ms=%.1f "
                "poll_p95_ms=%.1f before_median_ms=%.0f idle_s=%d push3_pct=%.3f push30_pct=%.3f push300_pct=%.3f "
                "push300_cupsd_pct=%.3f poll3_pct=%.3f poll30_pct=%.3f poll300_pct=%.3f poll300_cupsd_pct=%.3f "
                "cupsd300_alone_pct=%.3f push300_connections=%d poll300_connections=%d lp_alone_ms=%.1f "
                "lp_watched_ms=%.1f lp_ratio=%.2f\n",
        jobs, latency[Path::Push].median, latency[Path::Push].p95, latency[Path::Poll].median, latency[Path::Poll].p95,
        PerPrinterPollingMedianMs, idleSeconds, idle[{3, Path::Push}].watcherPct, idle[{30, Path::Push}].watcherPct,
        push300.watcherPct, push300.cupsdPct, idle[{3, Path::Poll}].watcherPct, idle[{30, Path::Poll}].watcherPct,
        poll300.watcherPct, poll300.cupsdPct, baseline[300], push300.connections, poll300.connections, lpAlone,
        lpWatched, lpWatched / lpAlone);
    return 0;
}
