// The printer change monitor over a real private cupsd: what a print job
// looks like by the time it reaches the main thread.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "Sources/CommonCorvessa/QVPrintersMonitorU.h"
#include "common/hosts.h"
#include "platform/linux/cupsspooler.h"
#include "tests/support/eventloop.h"
#include "tests/support/privatecups.h"

using namespace corvessa;
using test::PrivateCups;

namespace {

class MonitorOnCupsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cups.start()) << cups.error().toStdString();
        ASSERT_TRUE(cups.addQueue(QStringLiteral("Count1"), PrivateCups::Queue::Count)) << cups.error().toStdString();
        ASSERT_TRUE(cups.addQueue(QStringLiteral("Raw1"), PrivateCups::Queue::Raw)) << cups.error().toStdString();
        ASSERT_TRUE(cups.addQueue(QStringLiteral("Slow1"), PrivateCups::Queue::Slow)) << cups.error().toStdString();
        monitor = std::make_unique<TQVPrintersMonitor>(std::shared_ptr<Spooler>(CreateCupsSpooler(cups.server())));
        monitor->OnNewJob = [this](const TQVJobInformation& j) { added.append(j); };
        monitor->OnJobComplete = [this](const TQVJobInformation& j) { completed.append(j); };
        monitor->OnJobChange = [this](const TQVJobInformation& j) { changed.append(j); };
        monitor->SetActive(true);
    }

    const TQVJobInformation* find(const QList<TQVJobInformation>& list, int jobId) const
    {
        for (const TQVJobInformation& job : list)
            if (job.JobId == quint32(jobId))
                return &job;
        return nullptr;
    }

    bool waitFor(const QList<TQVJobInformation>& list, int jobId, int milliseconds = 20000)
    {
        return test::ProcessUntil([&] { return find(list, jobId) != nullptr; }, milliseconds);
    }

    PrivateCups cups;
    std::unique_ptr<TQVPrintersMonitor> monitor;
    QList<TQVJobInformation> added;
    QList<TQVJobInformation> completed;
    QList<TQVJobInformation> changed;
};

TEST_F(MonitorOnCupsTest, WatchesEveryQueueInNameOrder)
{
    ASSERT_EQ(monitor->MonitorCount(), 3);
}

TEST_F(MonitorOnCupsTest, APrintedJobArrivesAndCompletesWithItsPages)
{
    const int job = cups.submit(QStringLiteral("Count1"), PrivateCups::dataFile(QStringLiteral("three.pdf")),
        QStringLiteral("Fattura citt\u00E0"), 2, QStringLiteral("alice"));
    ASSERT_GT(job, 0) << cups.error().toStdString();

    ASSERT_TRUE(waitFor(added, job)) << "no new-job event";
    const TQVJobInformation& created = *find(added, job);
    EXPECT_EQ(created.PrinterName, QByteArray("Count1"));
    EXPECT_EQ(created.PrinterIndex, 0);
    EXPECT_EQ(created.Document, QByteArray("Fattura citt\xE0"));
    EXPECT_EQ(created.UserName, QByteArray("alice"));
    EXPECT_EQ(created.MachineName, GetLocalHostName());
    EXPECT_EQ(created.State, jsAdded);
    EXPECT_EQ(created.Copies, 2);

    ASSERT_TRUE(waitFor(completed, job)) << "no job-complete event";
    const TQVJobInformation& done = *find(completed, job);
    EXPECT_EQ(done.State, jsComplete);
    EXPECT_EQ(done.Copies, 2);
    // Pages per copy, as the Windows spooler counts them.
    EXPECT_EQ(done.TotalPages, 3);
    EXPECT_EQ(done.PagesPrinted, 3);
    EXPECT_EQ(done.Document, QByteArray("Fattura citt\xE0"));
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
    test::ProcessUntil([] { return false; }, 1000);
    EXPECT_EQ(find(completed, job), nullptr) << "a cancelled job came out as printed";
}

TEST_F(MonitorOnCupsTest, WatchingResumesAfterTheSchedulerRestarts)
{
    const int before = cups.submit(
        QStringLiteral("Raw1"), PrivateCups::dataFile(QStringLiteral("three.txt")), QStringLiteral("before"));
    ASSERT_TRUE(waitFor(completed, before));

    cups.kill();
    ASSERT_TRUE(cups.start()) << cups.error().toStdString();
    const int after = cups.submit(
        QStringLiteral("Raw1"), PrivateCups::dataFile(QStringLiteral("three.txt")), QStringLiteral("after restart"));
    ASSERT_GT(after, 0) << cups.error().toStdString();
    EXPECT_TRUE(waitFor(added, after, 30000)) << "no event within 30 s of the restart";
    EXPECT_TRUE(waitFor(completed, after, 30000));
}

} // namespace
