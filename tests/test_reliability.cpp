// Faults while jobs print: the reference server and the agent killed and
// started again, the print scheduler restarted with jobs in flight. Every
// printed job must reach the server's database exactly once. Each test
// prints its figures (lines starting "reliability:") for the record.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/resource.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>

#include <gtest/gtest.h>

#include "tests/support/agentrun.h"
#include "tests/support/eventloop.h"
#include "tests/support/privatecups.h"
#include "tests/support/temphome.h"

namespace {

using namespace corvessa::test;
using namespace std::chrono_literals;

int environmentNumber(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// Peak resident memory of a process, in KiB; -1 when unknown.
qint64 peakMemoryKiB(qint64 pid)
{
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    for (const QByteArray& line : status.split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// What the database holds for the jobs sent: missing, repeated and wrong rows.
struct Tally {
    int lost = 0;
    int duplicated = 0;
    int unexpected = 0;
    int wrongPages = 0;
    QString detail;
};

Tally tally(const QString& db, const QMap<int, int>& pagesBySentJob, const QString& host, QString* error)
{
    Tally t;
    QMap<int, int> seen;
    for (const StoredReport& report : storedReports(db, error)) {
        const int job = int(report.jobId);
        if (!pagesBySentJob.contains(job)) {
            ++t.unexpected;
            continue;
        }
        if (++seen[job] > 1) {
            ++t.duplicated;
            if (t.detail.size() < 2000)
                t.detail
                    += QStringLiteral("job %1 again (start %2 %3)\n").arg(job).arg(report.startDate, report.startTime);
        }
        // 0 expected: any count of pages will do (checked by the caller).
        const int pages = pagesBySentJob.value(job);
        if ((pages > 0 && report.pages != pages) || report.host != host || report.userName != QLatin1String("Anna"))
            ++t.wrongPages;
    }
    for (auto it = pagesBySentJob.begin(); it != pagesBySentJob.end(); ++it) {
        if (!seen.contains(it.key())) {
            ++t.lost;
            if (t.detail.size() < 2000)
                t.detail += QStringLiteral("job %1 missing\n").arg(it.key());
        }
    }
    return t;
}

class ReliabilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cups.start()) << cups.error().toStdString();
        host = localComputerName();
        ASSERT_FALSE(host.isEmpty());
        ASSERT_EQ(server.addUser(host), QString());
        ASSERT_TRUE(server.start());
        agent.writeProfile(server.address());
        agent.environment.insert(QStringLiteral("CUPS_SERVER"), QString::fromLatin1(cups.server()));
        agent.environment.insert(QStringLiteral("CORVESSA_DIALOG_LOG"), dialogLog);
        if (qEnvironmentVariableIsSet("CORVESSA_RELIABILITY_LIST"))
            agent.environment.insert(
                QStringLiteral("CORVESSA_JOBLIST_LOG"), qEnvironmentVariable("CORVESSA_RELIABILITY_LIST"));
    }

    // Starts the agent and waits until it watches every queue: one more
    // subscription on each than before.
    bool startAgent(const QStringList& queues)
    {
        QMap<QString, int> before;
        for (const QString& queue : queues)
            before[queue] = std::max(0, cups.subscriptionCount(queue));
        if (!agent.start())
            return false;
        return waitUntil(
            [&] {
                if (!agent.isRunning())
                    return false;
                for (const QString& queue : queues)
                    if (cups.subscriptionCount(queue) <= before[queue])
                        return false;
                return true;
            },
            30000);
    }

    // A job of three pages printed last and waited for, and added to the
    // jobs sent: nothing printed before it can come afterwards, late or twice.
    bool sentinel(QMap<int, int>& pagesBySentJob)
    {
        const int job = printSentinel(
            [this] {
                return cups.submit(QStringLiteral("Office"), PrivateCups::dataFile(QStringLiteral("three.txt")),
                    QStringLiteral("Sentinel"));
            },
            [this](int id) { return reportStored(db, id); });
        if (job > 0)
            pagesBySentJob.insert(job, 3);
        return job > 0;
    }

    void figure(const QString& line)
    {
        std::printf("reliability: %s\n", qPrintable(line));
        std::fflush(stdout);
    }

    TempHome home;
    PrivateCups cups;
    QString db = home.root() + QStringLiteral("/reports.db");
    QString dialogLog = home.root() + QStringLiteral("/dialogs.txt");
    ReferenceServer server{QStringLiteral(CORVESSA_SERVER_PATH), db};
    AgentProcess agent{QStringLiteral(CORVESSA_AGENT_PATH), home};
    QString host;
};

// 1,000 jobs through the private scheduler on two queues. Meanwhile the
// server is killed five times at random moments and comes back after a
// random while, and the agent itself is killed once and started again.
TEST_F(ReliabilityTest, EveryJobIsStoredOnceThroughServerAndAgentFaults)
{
    const int jobs = environmentNumber("CORVESSA_RELIABILITY_JOBS", 1000);
    const quint32 seed
        = quint32(environmentNumber("CORVESSA_RELIABILITY_SEED", int(QRandomGenerator::global()->bounded(1, 1 << 30))));
    QRandomGenerator random(seed);
    figure(QStringLiteral("seed %1 (CORVESSA_RELIABILITY_SEED repeats this run), %2 jobs").arg(seed).arg(jobs));

    const QStringList queues = {QStringLiteral("Office"), QStringLiteral("Colour")};
    for (const QString& queue : queues)
        ASSERT_TRUE(cups.addQueue(queue, PrivateCups::Queue::Count)) << cups.error().toStdString();
    ASSERT_TRUE(startAgent(queues)) << "the agent did not start watching";

    // The faults, as job numbers: five server outages and one agent kill,
    // spread over the run and apart enough for each start to finish.
    struct Outage {
        int from;
        int to;
    };
    QList<Outage> serverOutages;
    const int slot = jobs / 7;
    for (int i = 0; i < 5; ++i) {
        const int start = slot * (i < 3 ? i + 1 : i + 2) + int(random.bounded(std::max(1, slot / 2)));
        serverOutages.append({start, start + 3 + int(random.bounded(std::max(1, slot / 3)))});
    }
    const int agentKilled = slot * 4 + int(random.bounded(std::max(1, slot / 3)));
    const int agentBack = agentKilled + 3 + int(random.bounded(std::max(1, slot / 4)));
    QStringList schedule;
    for (const Outage& outage : serverOutages)
        schedule.append(QStringLiteral("server down at job %1 until %2").arg(outage.from).arg(outage.to));
    schedule.append(QStringLiteral("agent killed at job %1, started at %2").arg(agentKilled).arg(agentBack));
    figure(schedule.join(QStringLiteral("; ")));

    const QString file = PrivateCups::dataFile(QStringLiteral("three.txt"));
    QMap<int, int> pagesBySentJob;
    qint64 peakWaiting = 0;
    QElapsedTimer run;
    run.start();
    QElapsedTimer down;
    QList<qint64> outageMs;
    qint64 agentDownMs = 0;
    QElapsedTimer agentDown;
    for (int n = 0; n < jobs; ++n) {
        for (const Outage& outage : serverOutages) {
            if (n == outage.from) {
                server.kill();
                down.start();
            } else if (n == outage.to) {
                ASSERT_TRUE(server.restart()) << "the server did not come back";
                outageMs.append(down.elapsed());
            }
        }
        if (n == agentKilled) {
            agent.kill();
            agentDown.start();
        } else if (n == agentBack) {
            ASSERT_TRUE(startAgent(queues)) << "the agent did not come back";
            agentDownMs = agentDown.elapsed();
        }
        const QString& queue = queues[n % 2];
        const int id = cups.submit(queue, file, QStringLiteral("Job %1").arg(n));
        ASSERT_GT(id, 0) << cups.error().toStdString();
        if (n == 0)
            figure(QStringLiteral("job %1 is the first").arg(id));
        pagesBySentJob.insert(id, 3);
        if (n % 10 == 0)
            peakWaiting = std::max(peakWaiting, waitingReportCount(agent.outboxPath()));
        if (n % 100 == 0) {
            ASSERT_TRUE(agent.isRunning() || (n >= agentKilled && n < agentBack)) << "the agent ended at job " << n;
        }
    }
    const qint64 submitMs = run.elapsed();
    ASSERT_TRUE(server.isRunning());

    // Everything printed ends up stored; the outbox drains.
    QElapsedTimer drain;
    drain.start();
    const bool allStored = waitUntil(
        [&] {
            peakWaiting = std::max(peakWaiting, waitingReportCount(agent.outboxPath()));
            return storedReportCount(db) >= jobs;
        },
        240000);
    const qint64 drainMs = drain.elapsed();
    EXPECT_TRUE(sentinel(pagesBySentJob)) << "the job printed last was never stored";
    ASSERT_TRUE(agent.isRunning()) << "the agent ended";
    const qint64 peakKiB = peakMemoryKiB(agent.pid());
    QElapsedTimer ending;
    ending.start();
    EXPECT_TRUE(agent.terminate()) << "the agent did not end at once when asked";
    const qint64 endMs = ending.elapsed();

    QString error;
    const Tally t = tally(db, pagesBySentJob, host, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    QStringList outages;
    for (const qint64 ms : outageMs)
        outages.append(QString::number(ms));
    figure(QStringLiteral("%1 jobs submitted in %2 s; server down 5 times (ms: %3); agent killed at job %4, back "
                          "after %5 ms")
               .arg(jobs)
               .arg(submitMs / 1000.0, 0, 'f', 1)
               .arg(outages.join(QLatin1Char(' ')))
               .arg(agentKilled)
               .arg(agentDownMs));
    figure(QStringLiteral("lost %1, duplicated %2, unexpected %3, wrong %4; last report stored %5 s after the last "
                          "submission; peak waiting in the outbox %6; agent peak memory %7 MiB; ended %8 ms after "
                          "SIGTERM")
               .arg(t.lost)
               .arg(t.duplicated)
               .arg(t.unexpected)
               .arg(t.wrongPages)
               .arg(drainMs / 1000.0, 0, 'f', 1)
               .arg(peakWaiting)
               .arg(peakKiB / 1024.0, 0, 'f', 1)
               .arg(endMs));
    EXPECT_TRUE(allStored);
    EXPECT_FALSE(QFile::exists(dialogLog)) << "nothing is asked or refused on the way:\n"
                                           << readFile(dialogLog).toStdString();
    EXPECT_EQ(t.lost, 0) << t.detail.toStdString();
    EXPECT_EQ(t.duplicated, 0) << t.detail.toStdString();
    EXPECT_EQ(t.unexpected, 0);
    EXPECT_EQ(t.wrongPages, 0) << "every report has its three pages, the host and its user";
    EXPECT_EQ(waitingReportCount(agent.outboxPath()), 0);
}

// The print scheduler stopped (SIGTERM), then killed (SIGKILL), each time
// with a slow job printing and others queued; jobs go on after each restart.
TEST_F(ReliabilityTest, MonitoringResumesAfterTheSchedulerRestarts)
{
    ASSERT_TRUE(cups.addQueue(QStringLiteral("Office"), PrivateCups::Queue::Count)) << cups.error().toStdString();
    ASSERT_TRUE(cups.addQueue(QStringLiteral("Slow"), PrivateCups::Queue::Slow)) << cups.error().toStdString();
    const QStringList queues = {QStringLiteral("Office"), QStringLiteral("Slow")};
    ASSERT_TRUE(startAgent(queues)) << "the agent did not start watching";

    const QString three = PrivateCups::dataFile(QStringLiteral("three.txt"));
    QMap<int, int> pagesBySentJob;
    QList<int> slowJobs;
    const auto submitOffice = [&](int count, const QString& round) {
        for (int i = 0; i < count; ++i) {
            const int id = cups.submit(QStringLiteral("Office"), three, QStringLiteral("%1 %2").arg(round).arg(i));
            ASSERT_GT(id, 0) << cups.error().toStdString();
            pagesBySentJob.insert(id, 3);
        }
    };
    QStringList resumed;
    for (const bool killed : {false, true}) {
        const QString round = killed ? QStringLiteral("killed") : QStringLiteral("stopped");
        const int slow = cups.submit(QStringLiteral("Slow"), three, QStringLiteral("Slow ") + round);
        ASSERT_GT(slow, 0) << cups.error().toStdString();
        slowJobs.append(slow);
        pagesBySentJob.insert(slow, 0); // what the scheduler counts, see below
        submitOffice(5, round + QStringLiteral(" before"));
        // The slow job is on its second page when the scheduler goes.
        ASSERT_TRUE(waitUntil([&] { return cups.jobAttribute(slow, "job-impressions-completed").toInt() >= 1; }, 30000))
            << "the slow job never finished its first page";
        const qint64 storedBefore = storedReportCount(db);
        if (killed)
            cups.kill();
        else
            cups.stop();
        // Down a moment before it comes back.
        QuietPeriod(1s);
        ASSERT_TRUE(cups.start()) << cups.error().toStdString();
        QElapsedTimer back;
        back.start();
        submitOffice(5, round + QStringLiteral(" after"));
        const int after = pagesBySentJob.lastKey();
        QString error;
        const bool seen = waitUntil(
            [&] {
                for (const StoredReport& report : storedReports(db, &error))
                    if (report.jobId == after)
                        return true;
                return false;
            },
            60000);
        resumed.append(QStringLiteral("%1: %2 reports before, the first job sent after the restart stored %3 ms "
                                      "after the scheduler was back")
                           .arg(round)
                           .arg(storedBefore)
                           .arg(back.elapsed()));
        ASSERT_TRUE(seen) << "no report for job " << after << " after the scheduler was " << round.toStdString();
        ASSERT_TRUE(agent.isRunning());
    }

    // The slow jobs start again after each restart and end in their time.
    const bool allStored = waitUntil([&] { return storedReportCount(db) >= pagesBySentJob.size(); }, 120000);
    EXPECT_TRUE(sentinel(pagesBySentJob)) << "the job printed last was never stored";
    EXPECT_TRUE(agent.terminate()) << "the agent did not end at once when asked";

    QString error;
    const QList<StoredReport> reports = storedReports(db, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    QMap<int, int> slowPages;
    for (const StoredReport& report : reports)
        if (slowJobs.contains(int(report.jobId)))
            slowPages[int(report.jobId)] = int(report.pages);
    const Tally t = tally(db, pagesBySentJob, host, &error);
    for (const QString& line : resumed)
        figure(line);
    figure(QStringLiteral("%1 jobs, %2 reports: lost %3, duplicated %4, unexpected %5, other pages or user %6; "
                          "interrupted slow jobs billed %7 and %8 pages")
               .arg(pagesBySentJob.size())
               .arg(reports.size())
               .arg(t.lost)
               .arg(t.duplicated)
               .arg(t.unexpected)
               .arg(t.wrongPages)
               .arg(slowPages.value(slowJobs.value(0), -1))
               .arg(slowPages.value(slowJobs.value(1), -1)));
    EXPECT_TRUE(allStored);
    EXPECT_EQ(t.lost, 0) << t.detail.toStdString();
    EXPECT_EQ(t.duplicated, 0) << t.detail.toStdString();
    EXPECT_EQ(t.unexpected, 0);
    EXPECT_EQ(t.wrongPages, 0) << "every report has its pages, the host and its user";
    // A job interrupted by the restart prints again from its first page.
    // The scheduler may add the sheets the first attempt printed before it
    // stopped (how many depends on the moment; after a kill it usually
    // keeps none), so the five-page job is billed 5 to 10 sheets.
    for (const int slow : slowJobs) {
        EXPECT_GE(slowPages.value(slow), 5) << "job " << slow;
        EXPECT_LE(slowPages.value(slow), 10) << "job " << slow;
    }
}

// The outbox file damaged by an earlier run, then a disk that takes no
// more while a report waits in the file and another comes: the agent runs
// on, says what it cannot keep, and both reports reach the server once.
TEST_F(ReliabilityTest, DiskTroubleCostsNoReport)
{
    ASSERT_TRUE(cups.addQueue(QStringLiteral("Office"), PrivateCups::Queue::Count)) << cups.error().toStdString();
    writeFile(agent.dataFolder() + QStringLiteral("/PendingReports.db"),
        QByteArray("left by a disk that failed ").repeated(300));
    // Read through a pipe: a file would meet the agent's file-size limit below.
    agent.process.setProcessChannelMode(QProcess::SeparateChannels);
    QByteArray errors;
    ASSERT_TRUE(startAgent({QStringLiteral("Office")})) << "the agent did not start watching";

    const QString damaged = QString::fromLatin1(shippedMessage("601.eng"));
    const QString notKept = QString::fromLatin1(shippedMessage("600.eng"));
    ASSERT_FALSE(damaged.isEmpty() || notKept.isEmpty());
    const auto said = [&](const QString& message) {
        agent.process.waitForReadyRead(50);
        errors += agent.process.readAllStandardError();
        return QString::fromUtf8(errors).contains(message);
    };
    EXPECT_TRUE(waitUntil([&] { return said(damaged); }, 10000)) << errors.toStdString();
    EXPECT_TRUE(readFile(dialogLog).contains(damaged.toUtf8())) << "and the user is told";
    EXPECT_EQ(QDir(agent.dataFolder()).entryList({QStringLiteral("PendingReports.db.damaged-*")}).size(), 1)
        << "the damaged file is kept for whoever wants to look";

    // One report waits in the file while the server is away.
    const QString three = PrivateCups::dataFile(QStringLiteral("three.txt"));
    QMap<int, int> pagesBySentJob;
    server.kill();
    const int first = cups.submit(QStringLiteral("Office"), three, QStringLiteral("Kept on disk"));
    ASSERT_GT(first, 0) << cups.error().toStdString();
    pagesBySentJob.insert(first, 3);
    ASSERT_TRUE(waitUntil([&] { return waitingReportCount(agent.outboxPath()) == 1; }, 30000));

    // Then the disk takes nothing more: a file-size limit on the running agent.
    const rlimit full{1, 1};
    ASSERT_EQ(::prlimit(pid_t(agent.pid()), RLIMIT_FSIZE, &full, nullptr), 0);
    const int second = cups.submit(QStringLiteral("Office"), three, QStringLiteral("Kept in memory"));
    ASSERT_GT(second, 0) << cups.error().toStdString();
    pagesBySentJob.insert(second, 3);
    EXPECT_TRUE(waitUntil([&] { return said(notKept); }, 30000)) << errors.toStdString();
    ASSERT_TRUE(agent.isRunning());
    EXPECT_EQ(waitingReportCount(agent.outboxPath()), 1) << "what was stored stays stored";

    ASSERT_TRUE(server.restart());
    EXPECT_TRUE(waitUntil([&] { return storedReportCount(db) >= 2; }, 30000));
    EXPECT_TRUE(sentinel(pagesBySentJob)) << "the job printed last was never stored";
    EXPECT_TRUE(agent.terminate()) << "the agent did not end at once when asked";
    QString error;
    const Tally t = tally(db, pagesBySentJob, host, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(t.lost, 0) << t.detail.toStdString();
    EXPECT_EQ(t.duplicated, 0) << t.detail.toStdString();
    EXPECT_EQ(t.unexpected, 0);
    EXPECT_EQ(t.wrongPages, 0);
}

} // namespace
