// Every printed job reaches the server once, billed to the right computer:
// with the server's store in trouble while jobs print (the SQLite file
// locked by another process, PostgreSQL stopped), and with jobs submitted
// over IPv6. Real agent, real server, real cupsd.
#include <algorithm>
#include <cstdio>
#include <functional>

#include <libpq-fe.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include "tests/support/agentrun.h"
#include "tests/support/eventloop.h"
#include "tests/support/privatecups.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/storelock.h"
#include "tests/support/temphome.h"

namespace {

using namespace corvessa::test;
using namespace std::chrono_literals;

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // IPv6 loopback as well, for the jobs that come over it.
        cups.addDirective("Listen [::1]:@PORT@");
        ASSERT_TRUE(cups.start()) << cups.error().toStdString();
        ASSERT_TRUE(cups.addQueue(QStringLiteral("Office"), PrivateCups::Queue::Count)) << cups.error().toStdString();
        host = localComputerName();
        ASSERT_FALSE(host.isEmpty());
    }

    // `store` as the server's store; the agent's computer is Anna's unless
    // `withUser` is false.
    void startServer(const QString& store, bool withUser, const QStringList& serveArguments = {})
    {
        server = std::make_unique<ReferenceServer>(QStringLiteral(CORVESSA_SERVER_PATH), store);
        server->serveArguments = serveArguments;
        if (withUser) {
            ASSERT_EQ(server->addUser(host), QString());
        }
        ASSERT_TRUE(server->start());
    }

    // The agent, watching once cupsd counts its subscription.
    void startAgent()
    {
        agent.writeProfile(server->address());
        agent.environment.insert(QStringLiteral("CUPS_SERVER"), QString::fromLatin1(cups.server()));
        agent.environment.insert(QStringLiteral("CORVESSA_DIALOG_LOG"), dialogLog);
        const int before = std::max(0, cups.subscriptionCount(QStringLiteral("Office")));
        ASSERT_TRUE(agent.start());
        ASSERT_TRUE(waitUntil(
            [&] { return agent.isRunning() && cups.subscriptionCount(QStringLiteral("Office")) > before; }, 30000))
            << "the agent did not start watching";
    }

    // A job printed last and waited for: nothing printed before it can come
    // afterwards, late or twice.
    // `stored` reads the store; the SQLite file by default.
    int sentinel(std::function<bool(int)> stored = {})
    {
        if (!stored)
            stored = [this](int job) { return reportStored(db, job); };
        return printSentinel(
            [this] {
                return cups.submit(QStringLiteral("Office"), PrivateCups::dataFile(QStringLiteral("three.txt")),
                    QStringLiteral("Sentinel"));
            },
            stored);
    }

    QByteArray serverErrors() const
    {
        const QString path = home.commonProductFolder() + QStringLiteral("/ServerErrors.txt");
        return QFile::exists(path) ? readFile(path) : QByteArray();
    }

    void figure(const QString& line)
    {
        std::printf("delivery: %s\n", qPrintable(line));
        std::fflush(stdout);
    }

    // Holds the SQLite file's write lock for 8 s while one job prints, and
    // checks the report is stored once afterwards, with nothing printed since.
    void lockWhileOneJobPrints(const QByteArray& expectedError, const QString& expectedUser)
    {
        // As another program would hold it.
        StoreWriteLock lock(corvessa::server::StorageKind::Sqlite, db);
        ASSERT_TRUE(lock.held());
        QElapsedTimer locked;
        locked.start();
        const int job = cups.submit(
            QStringLiteral("Office"), PrivateCups::dataFile(QStringLiteral("three.txt")), QStringLiteral("Locked out"));
        ASSERT_GT(job, 0) << cups.error().toStdString();
        // The server met the lock and said so.
        const bool met = waitUntil([&] { return serverErrors().contains(expectedError); }, 7500);
        EXPECT_TRUE(met) << server->takeErrorOutput().toStdString();
        QuietPeriod(std::chrono::milliseconds(std::max<qint64>(0, 8000 - locked.elapsed())));
        EXPECT_EQ(storedReportCount(db), 0);
        lock.release();
        const qint64 heldMs = locked.elapsed();

        QElapsedTimer after;
        after.start();
        const bool stored = waitUntil([&] { return storedReportCount(db) >= 1; }, 90000);
        const qint64 storedMs = after.elapsed();
        figure(QStringLiteral("lock held %1 ms; report stored %2 ms after it went").arg(heldMs).arg(storedMs));
        ASSERT_TRUE(stored) << "the report never reached the database";
        ASSERT_GT(sentinel(), 0) << "the job printed after it was never stored";
        QString error;
        const QList<StoredReport> reports = storedReports(db, &error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        ASSERT_EQ(reports.size(), 2) << "the job's report, once, and the sentinel's";
        EXPECT_EQ(reports[0].jobId, job);
        EXPECT_EQ(reports[0].pages, 3);
        EXPECT_EQ(reports[0].host, host);
        EXPECT_EQ(reports[0].userName, expectedUser);
        EXPECT_EQ(waitingReportCount(agent.outboxPath()), 0);
        EXPECT_FALSE(QFile::exists(dialogLog)) << "a passing failure is no refusal:\n"
                                               << readFile(dialogLog).toStdString();
        EXPECT_TRUE(agent.isRunning());
    }

    TempHome home;
    PrivateCups cups;
    QString db = home.root() + QStringLiteral("/reports.db");
    QString dialogLog = home.root() + QStringLiteral("/dialogs.txt");
    std::unique_ptr<ReferenceServer> server;
    AgentProcess agent{QStringLiteral(CORVESSA_AGENT_PATH), home};
    QString host;
};

TEST_F(DeliveryTest, AReportThatMeetsALockedDatabaseIsStoredOnceAfterwards)
{
    startServer(db, true);
    startAgent();
    lockWhileOneJobPrints("The server could not store the job report", QStringLiteral("Anna"));
}

// The computer is unknown and enrolled by its look-up: a write, which meets
// the lock. The job's user is looked up again before its report.
TEST_F(DeliveryTest, ALookUpThatMeetsALockedDatabaseIsDoneAgain)
{
    startServer(db, false, {QStringLiteral("--enrol-unknown")});
    startAgent();
    lockWhileOneJobPrints("The server could not look up the user of a computer", host);
}

// 200 jobs; PostgreSQL is stopped twice under the server while they print,
// for 30 jobs each time, and started again.
TEST_F(DeliveryTest, PostgresRestartedDuringABurstLosesNoReport)
{
    PrivatePostgres postgres;
    ASSERT_TRUE(postgres.start()) << postgres.error().toStdString();
    const QString uri = postgres.createDatabase(QStringLiteral("corvessa"));
    ASSERT_FALSE(uri.isEmpty()) << postgres.error().toStdString();
    startServer(uri, true);
    startAgent();

    const auto countByJob = [&uri](QString* error) {
        QMap<int, int> counts;
        PGconn* connection = PQconnectdb(uri.toUtf8().constData());
        PGresult* result = PQexec(connection, "SELECT job_id, count(*) FROM reports GROUP BY job_id");
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            for (int row = 0; row < PQntuples(result); ++row)
                counts.insert(
                    QByteArray(PQgetvalue(result, row, 0)).toInt(), QByteArray(PQgetvalue(result, row, 1)).toInt());
        } else if (error) {
            *error = QString::fromUtf8(PQerrorMessage(connection));
        }
        PQclear(result);
        PQfinish(connection);
        return counts;
    };

    const int jobs = 200;
    QList<int> sent;
    QList<qint64> downMs;
    QElapsedTimer down;
    qsizetype feltBefore = 0;
    for (int n = 0; n < jobs; ++n) {
        if (n == 60 || n == 140) {
            feltBefore = serverErrors().count("The server could not");
            postgres.stop();
            down.start();
        } else if (n == 90 || n == 170) {
            // Down until the server has said so at least once: a short outage
            // can fall between two reports and prove nothing.
            waitUntil([&] { return serverErrors().count("The server could not") > feltBefore; }, 30000);
            ASSERT_TRUE(postgres.restart()) << postgres.error().toStdString();
            downMs.append(down.elapsed());
        }
        const int id = cups.submit(QStringLiteral("Office"), PrivateCups::dataFile(QStringLiteral("three.txt")),
            QStringLiteral("Burst %1").arg(n));
        ASSERT_GT(id, 0) << cups.error().toStdString();
        sent.append(id);
    }
    QElapsedTimer drain;
    drain.start();
    QString error;
    const bool all = waitUntil([&] { return countByJob(nullptr).size() >= jobs; }, 180000);
    const int last = sentinel([&](int job) { return countByJob(nullptr).contains(job); });
    EXPECT_GT(last, 0) << "the job printed after the burst was never stored";
    QMap<int, int> counts = countByJob(&error);
    EXPECT_EQ(counts.take(last), 1);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    int lost = 0;
    int doubled = 0;
    for (const int id : sent) {
        lost += counts.value(id) == 0 ? 1 : 0;
        doubled += counts.value(id) > 1 ? 1 : 0;
    }
    const qsizetype failures = serverErrors().count("The server could not");
    figure(QStringLiteral("%1 jobs, PostgreSQL down from job 60 to 90 and 140 to 170 (%2 ms, %3 ms); all stored %4 s "
                          "after the last submission; lost %5, doubled %6; store failures logged: %7")
               .arg(jobs)
               .arg(downMs.value(0))
               .arg(downMs.value(1))
               .arg(drain.elapsed() / 1000.0, 0, 'f', 1)
               .arg(lost)
               .arg(doubled)
               .arg(failures));
    EXPECT_GT(failures, 0) << "the outages were not felt: the test proves nothing";
    EXPECT_TRUE(all);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(counts.size(), jobs) << "nothing but the jobs sent";
    EXPECT_EQ(waitingReportCount(agent.outboxPath()), 0);
    EXPECT_FALSE(QFile::exists(dialogLog)) << readFile(dialogLog).toStdString();
}

// cupsd names the computer of a job that came over IPv6 in a form of its
// own; the job is billed to this computer all the same.
TEST_F(DeliveryTest, AJobSubmittedOverIPv6IsBilledToThisComputer)
{
    startServer(db, true);
    startAgent();
    const int job = cups.submit(QStringLiteral("Office"), PrivateCups::dataFile(QStringLiteral("three.txt")),
        QStringLiteral("Over IPv6"), 1, {}, {}, QStringLiteral("[::1]:%1").arg(cups.port()));
    ASSERT_GT(job, 0) << cups.error().toStdString();
    ASSERT_TRUE(waitUntil([&] { return storedReportCount(db) >= 1; }, 30000));
    QString error;
    const QList<StoredReport> reports = storedReports(db, &error);
    ASSERT_EQ(reports.size(), 1) << error.toStdString();
    EXPECT_EQ(reports[0].jobId, job);
    EXPECT_EQ(reports[0].host, host);
    EXPECT_EQ(reports[0].userName, QStringLiteral("Anna"));
}

// A job printed while the agent was not running is found at its start; its
// report carries the time cupsd made it, not the time the agent noticed it.
TEST_F(DeliveryTest, AJobPrintedWhileTheAgentWasAwayKeepsItsStartTime)
{
    startServer(db, true);
    startAgent();
    ASSERT_TRUE(agent.terminate());
    const int job = cups.submit(
        QStringLiteral("Office"), PrivateCups::dataFile(QStringLiteral("three.txt")), QStringLiteral("While away"));
    ASSERT_GT(job, 0) << cups.error().toStdString();
    bool ok = false;
    const qint64 created = cups.jobAttribute(job, "time-at-creation").toLongLong(&ok);
    ASSERT_TRUE(ok && created > 0);
    // Long enough for a start taken from the agent's clock to show.
    QuietPeriod(3s);
    startAgent();
    ASSERT_TRUE(waitUntil([&] { return storedReportCount(db) >= 1; }, 30000));
    QString error;
    const QList<StoredReport> reports = storedReports(db, &error);
    ASSERT_EQ(reports.size(), 1) << error.toStdString();
    EXPECT_EQ(reports[0].jobId, job);
    const QDateTime made = QDateTime::fromSecsSinceEpoch(created).toLocalTime();
    figure(QStringLiteral("made at %1, reported as %2 %3")
               .arg(made.toString(Qt::ISODate), reports[0].startDate, reports[0].startTime));
    // The agent's long time format: hours without a leading zero.
    EXPECT_EQ(QTime::fromString(reports[0].startTime, QStringLiteral("H:mm:ss")), made.time());
}

// Holds the agent's start as a new user meets it: no server named (message
// 42), a network search whose browse helper takes 3 s, the server found
// (259), then a registration the server answers 3 s late. A job printed
// during the search and one during the registration are both reported once
// the engine runs, on this first run with no earlier state.
TEST_F(DeliveryTest, JobsPrintedWhileTheAgentStartsAreReported)
{
    startServer(db, true);
    // A relay on an address of its own stands for the server: the bytes of
    // each connection opened in its first 8 s reach the server 3 s late.
    const QString relayAddress = QStringLiteral("127.0.%1.%2")
                                     .arg(200 + QRandomGenerator::global()->bounded(50))
                                     .arg(QRandomGenerator::global()->bounded(1, 255));
    const QString ready = home.root() + QStringLiteral("/relay.ready");
    QProcess relay;
    endWithParent(relay);
    relay.setProcessChannelMode(QProcess::ForwardedChannels);
    relay.start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"), QString::fromLatin1(R"PY(
import socket, sys, threading, time
here, there, ready = sys.argv[1], sys.argv[2], sys.argv[3]
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((here, 9393))
listener.listen(16)
begun = time.time()
open(ready, "w").close()
def pump(source, target, late):
    first = True
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            if first and late:
                time.sleep(late)
            first = False
            target.sendall(data)
    except OSError:
        pass
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass
while True:
    client, _ = listener.accept()
    server = socket.create_connection((there, 9393))
    late = 3.0 if time.time() - begun < 8 else 0
    threading.Thread(target=pump, args=(client, server, late), daemon=True).start()
    threading.Thread(target=pump, args=(server, client, 0), daemon=True).start()
)PY"),
            relayAddress, server->address(), ready});
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(ready); }, 10000)) << "the relay did not start";

    // The agent runs beside a browse helper that names the relay after 3 s.
    const QString bin = home.root() + QStringLiteral("/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    ASSERT_TRUE(QFile::copy(QStringLiteral(CORVESSA_AGENT_PATH), bin + QStringLiteral("/CorvessaPrinterMonitor")));
    const QString helper = bin + QStringLiteral("/corvessa-netview");
    writeFile(helper,
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "  /DOMAIN) printf 'Domain\\r\\n\\r\\n-----\\r\\nWORKGROUP\\r\\nThe command completed successfully.\\r\\n' ;;\n"
        "  /DOMAIN:*) sleep 3; printf 'Server Name\\r\\n\\r\\n-----\\r\\n\\\\\\\\"
            + relayAddress.toLatin1()
            + "\\r\\nThe command completed successfully.\\r\\n' ;;\n"
              "esac\n");
    QFile::setPermissions(
        helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    AgentProcess firstRun(bin + QStringLiteral("/CorvessaPrinterMonitor"), home);
    firstRun.writeProfile(QString());
    firstRun.environment.insert(QStringLiteral("CUPS_SERVER"), QString::fromLatin1(cups.server()));
    firstRun.environment.insert(QStringLiteral("CORVESSA_DIALOG_LOG"), dialogLog);
    firstRun.environment.insert(QStringLiteral("CORVESSA_DIALOG_ANSWER"), QStringLiteral("yes"));
    ASSERT_TRUE(firstRun.start());

    const QString file = PrivateCups::dataFile(QStringLiteral("three.txt"));
    // During the search: message 42 has been said, the helper is asleep.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(dialogLog); }, 10000));
    const int duringSearch = cups.submit(QStringLiteral("Office"), file, QStringLiteral("During the search"));
    ASSERT_GT(duringSearch, 0) << cups.error().toStdString();
    // During the registration: the server was found (259), its answer is late.
    ASSERT_TRUE(waitUntil([&] { return readFile(dialogLog).contains(relayAddress.toUtf8()); }, 15000))
        << readFile(dialogLog).toStdString();
    const int duringRegistration
        = cups.submit(QStringLiteral("Office"), file, QStringLiteral("During the registration"));
    ASSERT_GT(duringRegistration, 0) << cups.error().toStdString();

    const bool stored = waitUntil([&] { return storedReportCount(db) >= 2; }, 60000);
    const int last = sentinel();
    EXPECT_GT(last, 0) << "the job printed last was never stored";
    QString error;
    const QList<StoredReport> reports = storedReports(db, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_TRUE(stored) << "dialogs:\n" << readFile(dialogLog).toStdString();
    QList<qint64> jobs;
    for (const StoredReport& report : reports)
        jobs.append(report.jobId);
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(jobs, (QList<qint64>{duringSearch, duringRegistration, last})) << "each once";
    const QByteArray dialogs = readFile(dialogLog);
    EXPECT_TRUE(dialogs.contains(shippedMessage("42.eng"))) << dialogs.toStdString();
    EXPECT_TRUE(dialogs.contains(shippedMessage("259.eng") + " \"" + relayAddress.toLatin1() + '"'))
        << dialogs.toStdString();
    EXPECT_TRUE(firstRun.terminate());
    relay.kill();
    relay.waitForFinished();
}

} // namespace
