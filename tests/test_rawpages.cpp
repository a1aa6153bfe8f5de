// Jobs on a raw queue, where cupsd runs no filter and counts no page, are
// billed with the pages their documents print: real agent, real server,
// real cupsd, documents of every kind made by Ghostscript and friends.
#include <cstdio>

#include <QElapsedTimer>
#include <QFile>
#include <QMap>

#include <gtest/gtest.h>

#include "tests/support/agentrun.h"
#include "tests/support/eventloop.h"
#include "tests/support/printfiles.h"
#include "tests/support/privatecups.h"
#include "tests/support/temphome.h"

namespace {

using namespace corvessa::test;
using namespace std::chrono_literals;

constexpr int Pages = PrintFiles::SourcePages;

class RawPagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(PrintFiles::shared().error().isEmpty()) << PrintFiles::shared().error().toStdString();
        ASSERT_TRUE(cups.start()) << cups.error().toStdString();
        ASSERT_TRUE(cups.addQueue(QStringLiteral("Raw"), PrivateCups::Queue::Raw)) << cups.error().toStdString();
        host = localComputerName();
        ASSERT_FALSE(host.isEmpty());
        ASSERT_EQ(server.addUser(host), QString());
        ASSERT_TRUE(server.start());
        agent.writeProfile(server.address());
        agent.environment.insert(QStringLiteral("CUPS_SERVER"), QString::fromLatin1(cups.server()));
        agent.process.setProcessChannelMode(QProcess::SeparateChannels); // its log is read below
        const int before = std::max(0, cups.subscriptionCount(QStringLiteral("Raw")));
        ASSERT_TRUE(agent.start());
        ASSERT_TRUE(waitUntil(
            [&] { return agent.isRunning() && cups.subscriptionCount(QStringLiteral("Raw")) > before; }, 30000))
            << "the agent did not start watching";
    }

    // The pages stored for each job, once `count` reports are in.
    QMap<qint64, qint64> storedPages(int count)
    {
        EXPECT_TRUE(waitUntil([&] { return storedReportCount(db) >= count; }, 120000))
            << "reports stored: " << storedReportCount(db) << " of " << count;
        QuietPeriod(1s); // in case one comes twice
        QString error;
        QMap<qint64, qint64> pages;
        const QList<StoredReport> reports = storedReports(db, &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_EQ(reports.size(), count);
        for (const StoredReport& report : reports)
            pages.insert(report.jobId, report.pages);
        return pages;
    }

    TempHome home;
    PrivateCups cups;
    QString db = home.root() + QStringLiteral("/reports.db");
    ReferenceServer server{QStringLiteral(CORVESSA_SERVER_PATH), db};
    AgentProcess agent{QStringLiteral(CORVESSA_AGENT_PATH), home};
    QString host;
};

TEST_F(RawPagesTest, EachFormatIsBilledWithItsPagesTimesCopies)
{
    struct Case {
        const char* file;
        int copies; // the job's
        bool raw; // sent with "-o raw"
        qint64 pages;
    } cases[] = {
        {"gs.pdf", 2, false, Pages * 2},
        {"cairo.pdf", 1, false, Pages},
        {"poppler.ps", 1, false, Pages},
        {"src.ps", 2, false, Pages * 2}, // no page comments: interpreted
        {"ljet4pjl.pcl", 1, true, Pages},
        {"colour.pxl", 3, true, Pages * 3},
        {"copies.pxl", 1, true, Pages * 2}, // two copies written inside
        {"pwg.ras", 1, true, Pages},
        {"lines.txt", 1, false, 3},
    };
    QMap<QString, qint64> jobs;
    for (const Case& c : cases) {
        const int job = cups.submit(QStringLiteral("Raw"), PrintFiles::shared().path(QString::fromLatin1(c.file)),
            QString::fromLatin1(c.file), c.copies, {}, c.raw ? QStringList{QStringLiteral("raw")} : QStringList{});
        ASSERT_GT(job, 0) << cups.error().toStdString();
        jobs.insert(QString::fromLatin1(c.file), job);
    }
    const QMap<qint64, qint64> stored = storedPages(int(std::size(cases)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const qint64 job = jobs.value(QString::fromLatin1(c.file));
        EXPECT_EQ(stored.value(job, -1), c.pages);
    }
    EXPECT_TRUE(agent.isRunning());
}

TEST_F(RawPagesTest, AJobOfTwoDocumentsCountsBoth)
{
    const int job = cups.submitFiles(QStringLiteral("Raw"),
        {PrintFiles::shared().path(QStringLiteral("gs.pdf")), PrintFiles::shared().path(QStringLiteral("lines.txt"))},
        QStringLiteral("Two documents"), 2);
    ASSERT_GT(job, 0) << cups.error().toStdString();
    EXPECT_EQ(cups.jobAttribute(job, "number-of-documents"), "2");
    const QMap<qint64, qint64> stored = storedPages(1);
    EXPECT_EQ(stored.value(job), (Pages + 3) * 2);
}

// cupsd keeps another user's documents from the agent (the private
// scheduler, like a stock one, gives them to their owner only): the job is
// billed as before, and the agent's log says why, once.
TEST_F(RawPagesTest, AnotherUsersDocumentIsRefusedAndTheJobKeepsTheSpoolersCount)
{
    const int theirs = cups.submit(QStringLiteral("Raw"), PrintFiles::shared().path(QStringLiteral("gs.pdf")),
        QStringLiteral("Not mine"), 1, QStringLiteral("alice"));
    ASSERT_GT(theirs, 0) << cups.error().toStdString();
    const QMap<qint64, qint64> stored = storedPages(1);
    EXPECT_EQ(stored.value(theirs), 1);
    const QString log = QString::fromLocal8Bit(agent.process.readAllStandardError());
    const QString about = QStringLiteral("job %1 on Raw: pages not counted").arg(theirs);
    EXPECT_EQ(log.count(about), 1) << log.toStdString();
    EXPECT_TRUE(agent.isRunning());
}

} // namespace

namespace {

// A PostScript program that never ends, without page comments: its count
// is stopped at the budget (10 s) and the job is billed as before, while a
// job printed behind it still gets its own pages.
TEST_F(RawPagesTest, AProgramThatNeverEndsIsBilledAsBeforeWithinTheBudget)
{
    QFile endless(home.root() + QStringLiteral("/endless.ps"));
    ASSERT_TRUE(endless.open(QIODevice::WriteOnly));
    endless.write("%!PS\n/Helvetica findfont 12 scalefont setfont\n{ 72 72 moveto (x) show } loop\n");
    endless.close();
    QElapsedTimer clock;
    clock.start();
    const int stuck = cups.submit(QStringLiteral("Raw"), endless.fileName(), QStringLiteral("Endless"));
    ASSERT_GT(stuck, 0) << cups.error().toStdString();
    const int next = cups.submit(
        QStringLiteral("Raw"), PrintFiles::shared().path(QStringLiteral("cairo.pdf")), QStringLiteral("Next"));
    ASSERT_GT(next, 0) << cups.error().toStdString();
    const QMap<qint64, qint64> stored = storedPages(2);
    std::printf("rawpages: an endless program and the job behind it stored %lld ms after they were printed\n",
        static_cast<long long>(clock.elapsed()));
    EXPECT_EQ(stored.value(stuck), 1);
    EXPECT_EQ(stored.value(next), Pages);
    const QString log = QString::fromLocal8Bit(agent.process.readAllStandardError());
    EXPECT_EQ(log.count(QStringLiteral("job %1 on Raw: pages not counted").arg(stuck)), 1) << log.toStdString();
    EXPECT_TRUE(agent.isRunning());
}

} // namespace
