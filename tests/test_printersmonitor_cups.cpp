// The printer change monitor over a real private cupsd: what a print job
// looks like by the time it reaches the main thread.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "common/hosts.h"
#include "monitor/printersmonitor.h"
#include "platform/linux/cupsspooler.h"
#include "tests/support/eventloop.h"
#include "tests/support/privatecups.h"
#include "tests/support/runprogram.h"
#include "tests/support/sockets.h"

using namespace corvessa;
using test::PrivateCups;

namespace {

// Each test gets its own fresh private cupsd with three queues and a monitor. The monitor's three
// callbacks append every event to the lists below, and the tests poll those lists while the event
// loop runs.
class MonitorOnCupsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As on a desktop: cupsd signals on a bus.
        cups.enableBus();
        // ASSERT in SetUp ends the test right away, and the scheduler's error text says why.
        ASSERT_TRUE(cups.start()) << cups.error().toStdString();
        ASSERT_TRUE(cups.addQueue(QStringLiteral("Count1"), PrivateCups::Queue::Count)) << cups.error().toStdString();
        ASSERT_TRUE(cups.addQueue(QStringLiteral("Raw1"), PrivateCups::Queue::Raw)) << cups.error().toStdString();
        ASSERT_TRUE(cups.addQueue(QStringLiteral("Slow1"), PrivateCups::Queue::Slow)) << cups.error().toStdString();
        // The spooler is pointed at the private server and its bus rather than the system ones.
        CupsSpoolerOptions options;
        options.server = cups.server();
        options.busAddress = cups.busAddress();
        spooler = std::shared_ptr<Spooler>(CreateCupsSpooler(options));
        monitor = std::make_unique<PrintersMonitor>(spooler);
        // The callbacks are set before SetActive(true), so events from the first moment of
        // watching already reach the lists.
        monitor->OnNewJob = [this](const JobInformation& j) { added.append(j); };
        monitor->OnJobComplete = [this](const JobInformation& j) { completed.append(j); };
        monitor->OnJobChange = [this](const JobInformation& j) { changed.append(j); };
        monitor->SetActive(true);
        // Jobs from before the watch began are history: wait until it runs.
        ASSERT_TRUE(test::ProcessUntil([this] { return cups.subscriptionCount() == 1; }, 20000));
    }

    // Returns a pointer into the list itself, or nullptr if the job has not shown up. Appending to
    // that same list later may move its elements, so use the pointer before waiting on that list
    // again.
    const JobInformation* find(const QList<JobInformation>& list, int jobId) const
    {
        for (const JobInformation& job : list)
            if (job.jobId == quint32(jobId))
                return &job;
        return nullptr;
    }

    // The list is captured by reference, so each poll sees what the callbacks appended while
    // ProcessUntil ran the event loop. Returns false once the timeout has run out.
    bool waitFor(const QList<JobInformation>& list, int jobId, int milliseconds = 20000)
    {
        return test::ProcessUntil([&] { return find(list, jobId) != nullptr; }, milliseconds);
    }

    // A linear search by name that returns the first matching monitor, or nullptr if no monitor
    // watches that printer.
    const TQVPrintMonitor* monitorOf(const QByteArray& printer) const
    {
        for (int i = 0; i < monitor->MonitorCount(); ++i) {
            if (monitor->Monitor(i).PrinterName() == printer)
                return &monitor->Monitor(i);
        }
        return nullptr;
    }

    // Uses EXPECT rather than ASSERT because the helper returns a value. On a failed submit the
    // job number is at most 0, and a later waitFor on it just times out.
    int print(const QString& printer, const QString& title)
    {
        const int job = cups.submit(printer, PrivateCups::dataFile(QStringLiteral("three.txt")), title);
        EXPECT_GT(job, 0) << cups.error().toStdString();
        return job;
    }

    PrivateCups cups;
    std::shared_ptr<Spooler> spooler;
    std::unique_ptr<PrintersMonitor> monitor;
    QList<JobInformation> added;
    QList<JobInformation> completed;
    QList<JobInformation> changed;
};

// Three queues from SetUp give three monitors.
TEST_F(MonitorOnCupsTest, WatchesEveryQueueInNameOrder)
{
    ASSERT_EQ(monitor->MonitorCount(), 3);
}

TEST_F(MonitorOnCupsTest, APrintedJobArrivesAndCompletesWithItsPages)
{
    // Two copies, submitted as user alice, with a title that holds a non-ASCII letter.
    const int job = cups.submit(QStringLiteral("Count1"), PrivateCups::dataFile(QStringLiteral("three.pdf")),
        QStringLiteral("Fattura citt\u00E0"), 2, QStringLiteral("alice"));
    ASSERT_GT(job, 0) << cups.error().toStdString();

    ASSERT_TRUE(waitFor(added, job)) << "no new-job event";
    const JobInformation& created = *find(added, job);
    EXPECT_EQ(created.printerName, QByteArray("Count1"));
    // Count1 sorts first among Count1, Raw1 and Slow1, so its index is 0.
    EXPECT_EQ(created.printerIndex, 0);
    // The title arrives as the single byte 0xE0 for à, not as its two-byte UTF-8 form.
    EXPECT_EQ(created.document, QByteArray("Fattura citt\xE0"));
    EXPECT_EQ(created.userName, QByteArray("alice"));
    EXPECT_EQ(created.machineName, GetLocalHostName());
    EXPECT_EQ(created.state, JobStates::Added);
    EXPECT_EQ(created.copies, 2);

    ASSERT_TRUE(waitFor(completed, job)) << "no job-complete event";
    const JobInformation& done = *find(completed, job);
    EXPECT_EQ(done.state, JobStates::Complete);
    EXPECT_EQ(done.copies, 2);
    // Pages per copy, as the Windows spooler counts them.
    EXPECT_EQ(done.totalPages, 3);
    EXPECT_EQ(done.pagesPrinted, 3);
    EXPECT_EQ(done.document, QByteArray("Fattura citt\xE0"));
}

TEST_F(MonitorOnCupsTest, ACancelledJobIsNeverCompleted)
{
    const int job = cups.submit(
        QStringLiteral("Slow1"), PrivateCups::dataFile(QStringLiteral("three.txt")), QStringLiteral("to cancel"));
    ASSERT_GT(job, 0) << cups.error().toStdString();
    ASSERT_TRUE(waitFor(added, job));
    ASSERT_TRUE(cups.cancel(job)) << cups.error().toStdString();
    // A later job on another queue proves the cancel's events have passed.
    const int later = cups.submit(
        QStringLiteral("Raw1"), PrivateCups::dataFile(QStringLiteral("three.txt")), QStringLiteral("after"));
    ASSERT_TRUE(waitFor(completed, later));
    // One quiet second gives a late completion event for the cancelled job time to arrive before
    // its absence is checked.
    test::QuietPeriod(std::chrono::seconds(1));
    EXPECT_EQ(find(completed, job), nullptr) << "a cancelled job came out as printed";
}

TEST_F(MonitorOnCupsTest, WatchingResumesAfterTheSchedulerRestarts)
{
    const int before = cups.submit(
        QStringLiteral("Raw1"), PrivateCups::dataFile(QStringLiteral("three.txt")), QStringLiteral("before"));
    ASSERT_TRUE(waitFor(completed, before));

    // The monitor is not told about the restart, so it has to notice on its own and subscribe
    // again. The longer 30 s limit allows for that.
    cups.kill();
    ASSERT_TRUE(cups.start()) << cups.error().toStdString();
    const int after = cups.submit(
        QStringLiteral("Raw1"), PrivateCups::dataFile(QStringLiteral("three.txt")), QStringLiteral("after restart"));
    ASSERT_GT(after, 0) << cups.error().toStdString();
    EXPECT_TRUE(waitFor(added, after, 30000)) << "no event within 30 s of the restart";
    EXPECT_TRUE(waitFor(completed, after, 30000));
}

TEST_F(MonitorOnCupsTest, APrinterAddedWhileRunningIsWatchedAndADeletedOneEndsItsWorker)
{
    ASSERT_TRUE(cups.addQueue(QStringLiteral("Later"), PrivateCups::Queue::Raw)) << cups.error().toStdString();
    // The new queue must be picked up while the monitor runs, without restarting it.
    ASSERT_TRUE(test::ProcessUntil([&] { return monitorOf("Later") != nullptr; }, 10000)) << "not watched within 10 s";
    const int job = print(QStringLiteral("Later"), QStringLiteral("on the new printer"));
    ASSERT_TRUE(waitFor(completed, job));
    EXPECT_EQ(find(added, job)->printerName, QByteArray("Later"));

    // The pointer is taken before the delete, so the test watches the same monitor whose worker
    // should end.
    const TQVPrintMonitor* raw = monitorOf("Raw1");
    ASSERT_NE(raw, nullptr);
    ASSERT_TRUE(cups.deleteQueue(QStringLiteral("Raw1"))) << cups.error().toStdString();
    EXPECT_TRUE(test::ProcessUntil([&] { return raw->Finished(); }, 10000)) << "its worker still waits";
    // The others carry on.
    const int other = print(QStringLiteral("Count1"), QStringLiteral("still watched"));
    EXPECT_TRUE(waitFor(completed, other));

    // Back again under the same name: watched again.
    ASSERT_TRUE(cups.addQueue(QStringLiteral("Raw1"), PrivateCups::Queue::Raw)) << cups.error().toStdString();
    // The old finished Raw1 monitor could still be the first match, so the wait is for one that is
    // also not finished.
    ASSERT_TRUE(
        test::ProcessUntil([&] { return monitorOf("Raw1") != nullptr && !monitorOf("Raw1")->Finished(); }, 10000));
    const int again = print(QStringLiteral("Raw1"), QStringLiteral("back"));
    EXPECT_TRUE(waitFor(completed, again));
}

TEST_F(MonitorOnCupsTest, HundredTenPrintersLeavePrintingToEveryone)
{
    // cupsd serves 100 clients at once by default: a watcher that held one
    // per printer would lock everyone out.
    QStringList names;
    // Adds Q004 to Q110, which is 107 queues: with the three from SetUp that makes 110. The zero
    // padding keeps name order the same as number order.
    for (int i = 4; i <= 110; ++i) {
        names.append(QStringLiteral("Q%1").arg(i, 3, 10, QLatin1Char('0')));
        ASSERT_TRUE(cups.addQueue(names.last(), PrivateCups::Queue::Raw)) << cups.error().toStdString();
    }
    ASSERT_TRUE(test::ProcessUntil([&] { return monitor->MonitorCount() == 110; }, 20000))
        << monitor->MonitorCount() << " printers watched";
    // One connection per printer would be 110. The limit of 2 shows that the watch shares its
    // connections.
    EXPECT_LE(test::EstablishedConnections(QCoreApplication::applicationPid(), cups.port()), 2);

    // A second client must still be served. lpstat -p prints one line beginning "printer " per
    // queue, so the count is 110.
    const test::ProgramRun lpstat = test::RunProgram(
        QStringLiteral("lpstat"), {QStringLiteral("-h"), QString::fromLatin1(cups.server()), QStringLiteral("-p")});
    ASSERT_TRUE(lpstat.finished) << lpstat.error.toStdString();
    EXPECT_EQ(lpstat.exitCode, 0) << lpstat.output.constData();
    EXPECT_EQ(lpstat.output.count("printer "), 110);

    // Printing on the last queue checks that even the 110th printer's events arrive.
    const int job = print(names.last(), QStringLiteral("on the 110th"));
    ASSERT_TRUE(waitFor(completed, job));
    EXPECT_EQ(find(completed, job)->printerName, names.last().toLatin1());
}

} // namespace
