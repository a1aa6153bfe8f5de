// Reports per second and latency of the reference server on each store:
// many simulated agents at once on loopback, each asking who works on its
// computer (17) and then reporting a job (18), on fresh connections as the
// agent makes them. Runs the SQLite file, one server on a private
// PostgreSQL, and two servers sharing one port on that PostgreSQL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include "bench/benchsupport.h"
#include "net/protocol.h"
#include "tests/support/privatepostgres.h"

using namespace corvessa;
using Clock = std::chrono::steady_clock;

namespace {

// Path of the server executable, fixed by the build. Every server start and the final list-reports
// call run it.
const QString ServerPath = QStringLiteral(CORVESSA_SERVER_PATH);

// One framed exchange on a new connection to 127.0.0.1, every wait bounded.
QByteArray exchange(quint16 port, const QByteArray& frame)
{
    // SOCK_CLOEXEC keeps this socket from being inherited by any child process this program
    // starts.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    // Ten seconds on each send and each receive, so a stuck server turns into a failed exchange
    // instead of a hung agent thread.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // MSG_NOSIGNAL makes a send on a closed connection fail with an error instead of raising
    // SIGPIPE. A short send counts as failure too.
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
        && ::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) == frame.size();
    FrameStreamReader reader;
    QByteArray reply;
    char buffer[4096];
    // Reads until the reader yields one whole frame. A closed connection (0), a timeout or error
    // (negative), or a malformed stream ends the loop with an empty result.
    while (ok && !reader.next(reply)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        ok = got > 0 && reader.feed(QByteArray(buffer, int(got))) != FrameStreamReader::State::Error;
    }
    ::close(fd);
    return ok ? reply : QByteArray();
}

// The unique_ptr keeps Server movable inside the vector, since QProcess cannot be copied or moved.
struct Server {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    quint16 port = 0;
};

bool startServer(Server& server, const QString& db, const QString& listen, bool share)
{
    // The server's stderr is forwarded here, while its stdout stays readable for the port line.
    server.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral("serve"), QStringLiteral("--db"), db, QStringLiteral("--listen"), listen,
        QStringLiteral("--enrol-unknown")};
    if (share)
        arguments << QStringLiteral("--share-port");
    server.process->start(ServerPath, arguments);
    // Waits up to 20 seconds for the first output. The port is read after the last colon, so
    // "...:40123" gives 40123; output without a number gives 0, which is a failed start.
    if (!server.process->waitForReadyRead(20000))
        return false;
    const QByteArray line = server.process->readLine().trimmed(); // "listening on 127.0.0.1:PORT"
    server.port = quint16(line.mid(line.lastIndexOf(':') + 1).toUInt());
    return server.port != 0;
}

void stopServers(std::vector<Server>& servers)
{
    for (Server& server : servers) {
        // Asks each server to stop and kills it after 10 seconds, then waits again so that none
        // outlives the run.
        server.process->terminate();
        if (!server.process->waitForFinished(10000))
            server.process->kill();
        server.process->waitForFinished(10000);
    }
}

// The results of one run. ok is set only when no exchange failed and the store holds exactly as
// many reports as were sent.
struct Figures {
    bool ok = false;
    double reportsPerSecond = 0;
    bench::Summary latencyMs;
    int failures = 0;
    qsizetype stored = 0;
};

// `agents` threads, each `rounds` times: look-up, then a report of its own.
Figures run(const QString& db, int processes, int agents, int rounds)
{
    Figures figures;
    // Server 0 listens on port 0 and reports the port it got. Each further server is given that
    // same port, and with more than one server all of them get --share-port.
    std::vector<Server> servers(static_cast<std::size_t>(processes));
    for (int i = 0; i < processes; ++i) {
        const QString listen = QStringLiteral("127.0.0.1:%1").arg(i == 0 ? 0 : servers[0].port);
        if (!startServer(servers[std::size_t(i)], db, listen, processes > 1)) {
            std::fprintf(stderr, "the server did not start on %s\n", qPrintable(db));
            stopServers(servers);
            return figures;
        }
    }
    const quint16 port = servers[0].port;
    // One latency list per agent, so each thread appends only to its own list and no lock is
    // needed.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(agents));
    std::atomic<int> failures{0};
    // The extra count is the main thread. No agent starts its rounds until all threads are built
    // and main has arrived, so they all begin together.
    std::latch ready(agents + 1);
    std::vector<std::thread> threads;
    threads.reserve(std::size_t(agents));
    for (int a = 0; a < agents; ++a) {
        threads.emplace_back([&, a] {
            // Each agent has its own host name, "PC-0", "PC-1" and so on. Its look-up frame is
            // built before the latch, outside the timed rounds.
            const QByteArray host = "PC-" + QByteArray::number(a);
            const QByteArray lookup = Frame(UserLookupBody(host));
            ready.arrive_and_wait();
            for (int r = 0; r < rounds; ++r) {
                const Clock::time_point start = Clock::now();
                // One timed round covers both exchanges. A failed look-up gives an empty user,
                // skips the report and counts as a failure, yet it is still timed.
                const QByteArray user = ReplyValue(exchange(port, lookup), "IDUser");
                JobReport report;
                report.userId = user.toLongLong();
                report.jobId = r + 1;
                report.pages = 1 + r % 5;
                report.printer = "Office";
                report.host = host;
                report.document = "report " + QByteArray::number(r) + ".pdf";
                report.startDate = "12/12/2026";
                // The time varies with agent and round: agent 3 in round 12 gives "9:13:22".
                report.startTime = "9:" + QByteArray::number(10 + a % 50) + ":" + QByteArray::number(10 + r % 50);
                const bool stored
                    = !user.isEmpty() && exchange(port, Frame(JobReportBody(report))) == QByteArray("Esito=OK");
                if (!stored)
                    ++failures;
                latencies[std::size_t(a)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        });
    }
    // The clock starts just before main releases the latch and stops after the last thread has
    // joined.
    const Clock::time_point begin = Clock::now();
    ready.arrive_and_wait();
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    stopServers(servers);

    QList<double> all;
    for (const auto& agent : latencies)
        for (double value : agent)
            all.append(value);
    figures.latencyMs = bench::Summarise(all);
    figures.failures = failures.load();
    // Counts every attempted report, failed ones included: 200 agents of 10 rounds in 4 seconds
    // gives 500 per second.
    figures.reportsPerSecond = agents * rounds / seconds;
    // Exactly the reports sent, each once.
    QProcess list;
    list.start(ServerPath, {QStringLiteral("list-reports"), QStringLiteral("--db"), db});
    if (list.waitForFinished(60000) && list.exitCode() == 0)
        figures.stored = list.readAllStandardOutput().count('\n') - 1;
    figures.ok = figures.failures == 0 && figures.stored == qsizetype(agents) * rounds;
    return figures;
}

void print(const char* name, const Figures& f)
{
    std::printf("%-28s %8.0f reports/s   latency (look-up + report) median %6.1f ms, p95 %6.1f ms, max %6.1f ms;"
                " %d failed, %lld stored\n",
        name, f.reportsPerSecond, f.latencyMs.median, f.latencyMs.p95, f.latencyMs.max, f.failures,
        static_cast<long long>(f.stored));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // Agents and rounds come from the first two arguments, 200 and 10 by default. Text that is not
    // a number reads as 0 and is raised to 1.
    const int agents = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 200;
    const int rounds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 10;

    QTemporaryDir dir;
    // Each run gets its own new store: the SQLite file here, and a separate database for each run
    // below. That way the stored count holds only that run's reports.
    const Figures sqlite = run(dir.filePath(QStringLiteral("bench.sqlite")), 1, agents, rounds);

    // Every commit synced, as the SQLite file's are.
    test::PrivatePostgres postgres;
    test::PrivatePostgres::Options options;
    options.durable = true;
    if (!postgres.start(options)) {
        std::fprintf(stderr, "PostgreSQL did not start: %s\n", qPrintable(postgres.error()));
        return 1;
    }
    const QString one = postgres.createDatabase(QStringLiteral("bench_one"));
    const QString two = postgres.createDatabase(QStringLiteral("bench_two"));
    if (one.isEmpty() || two.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(postgres.error()));
        return 1;
    }
    // A run that fails to start still yields Figures, with zero rates and ok false. So the table
    // is still printed, and the exit code reports the failure.
    const Figures pg = run(one, 1, agents, rounds);
    const Figures pg2 = run(two, 2, agents, rounds);
    postgres.stop();

    std::printf("%d agents at once on loopback, %d look-ups + reports each, every commit synced, %d cores\n", agents,
        rounds, int(std::thread::hardware_concurrency()));
    print("SQLite file, 1 server:", sqlite);
    print("PostgreSQL, 1 server:", pg);
    print("PostgreSQL, 2 servers:", pg2);
    std::printf("ratio PostgreSQL / SQLite: %.2f (1 server), %.2f (2 servers on one port)\n",
        pg.reportsPerSecond / sqlite.reportsPerSecond, pg2.reportsPerSecond / sqlite.reportsPerSecond);
    std::printf("RESULT bench=server_backends agents=%d rounds=%d sqlite_per_s=%.0f sqlite_p95_ms=%.1f pg_per_s=%.0f "
                "pg_p95_ms=%.1f pg2_per_s=%.0f pg2_p95_ms=%.1f ratio_pg=%.2f ratio_pg2=%.2f\n",
        agents, rounds, sqlite.reportsPerSecond, sqlite.latencyMs.p95, pg.reportsPerSecond, pg.latencyMs.p95,
        pg2.reportsPerSecond, pg2.latencyMs.p95, pg.reportsPerSecond / sqlite.reportsPerSecond,
        pg2.reportsPerSecond / sqlite.reportsPerSecond);
    const bool ok = sqlite.ok && pg.ok && pg2.ok;
    if (!ok)
        std::fprintf(stderr, "a run lost or failed reports (see the counts above)\n");
    return ok ? 0 : 1;
}
