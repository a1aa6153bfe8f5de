// The whole chain with real processes: a private cupsd, the reference server
// and the agent itself. A job printed with lp must reach the server's
// database once, with its pages, and show in the agent's list as printed.
#include <algorithm>

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "tests/support/agentrun.h"
#include "tests/support/privatecups.h"
#include "tests/support/temphome.h"

// Readable failure messages for texts and rows.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

using namespace corvessa::test;

class EndToEndTest : public ::testing::Test {
protected:
    TempHome home;
    PrivateCups cups;
    QString db = home.root() + QStringLiteral("/reports.db");
    ReferenceServer server{QStringLiteral(CORVESSA_SERVER_PATH), db};
    AgentProcess agent{QStringLiteral(CORVESSA_AGENT_PATH), home};
};

TEST_F(EndToEndTest, APrintedJobIsReportedOnceAndListedAsPrinted)
{
    const QString listLog = home.root() + QStringLiteral("/joblist.txt");
    const QString dialogLog = home.root() + QStringLiteral("/dialogs.txt");
    const QString host = localComputerName();
    ASSERT_FALSE(host.isEmpty());

    ASSERT_TRUE(cups.start()) << cups.error().toStdString();
    ASSERT_TRUE(cups.addQueue(QStringLiteral("Count1"), PrivateCups::Queue::Count)) << cups.error().toStdString();

    // The submitting computer's user, known to the server beforehand.
    const QString userId = server.command({QStringLiteral("add-user"), QStringLiteral("--host"), host,
        QStringLiteral("--name"), QStringLiteral("Anna"), QStringLiteral("--last-name"), QStringLiteral("Rossi")});
    ASSERT_FALSE(userId.isEmpty() || userId.startsWith(QLatin1Char('('))) << userId.toStdString();
    ASSERT_TRUE(server.start());

    // The agent's own profile names the server; Italian regional formats
    // (dd/MM/yy) make its dates tell apart from the C locale's.
    agent.writeProfile(server.address());
    agent.environment.insert(QStringLiteral("CUPS_SERVER"), QString::fromLatin1(cups.server()));
    agent.environment.insert(QStringLiteral("CORVESSA_JOBLIST_LOG"), listLog);
    agent.environment.insert(QStringLiteral("CORVESSA_DIALOG_LOG"), dialogLog);
    agent.environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("it_IT.UTF-8"));
    ASSERT_TRUE(agent.start());

    // Ready once its list is up and it watches the queue: jobs from before
    // the watch are history to it, not news.
    ASSERT_TRUE(waitUntil(
        [&] {
            return agent.isRunning() && QFileInfo::exists(listLog)
                && cups.subscriptionCount(QStringLiteral("Count1")) > 0;
        },
        30000))
        << "the agent did not start watching the queue (running: " << agent.isRunning() << ")";
    EXPECT_TRUE(listedRows(listLog).isEmpty());

    const QString document = QStringLiteral("Relazione citt\u00E0");
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
    const int jobId
        = cups.submit(QStringLiteral("Count1"), PrivateCups::dataFile(QStringLiteral("three.pdf")), document, 2);
    ASSERT_GT(jobId, 0) << cups.error().toStdString();

    const QString printed = QString::fromLatin1(shippedMessage("122.eng"));
    ASSERT_EQ(printed, QStringLiteral("Printed"));
    const bool listedPrinted = waitUntil(
        [&] {
            const QList<QStringList> rows = listedRows(listLog);
            return std::any_of(
                rows.begin(), rows.end(), [&](const QStringList& row) { return row.size() > 2 && row[2] == printed; });
        },
        60000);
    const QDateTime after = QDateTime::currentDateTime();
    ASSERT_TRUE(listedPrinted) << "no printed job in the list; it holds:\n" << readFile(listLog).toStdString();

    // Stopped before counting: nothing more can come from it afterwards.
    EXPECT_TRUE(agent.terminate()) << "ends with exit code 0 when asked";

    QString error;
    const QList<StoredReport> reports = storedReports(db, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_EQ(reports.size(), 1);
    const StoredReport& report = reports.first();
    EXPECT_EQ(report.jobId, jobId);
    EXPECT_EQ(report.pages, 6) << "3 pages, 2 copies";
    EXPECT_EQ(report.printer, QStringLiteral("Count1"));
    EXPECT_EQ(report.color, 0);
    EXPECT_EQ(report.host, host);
    EXPECT_EQ(report.document, document);
    EXPECT_EQ(QString::number(report.userId), userId);
    EXPECT_EQ(report.userName, QStringLiteral("Anna"));
    EXPECT_EQ(report.userLastName, QStringLiteral("Rossi"));

    // Started between the submission and the end, in the agent's regional
    // formats: short date, hours without a leading zero.
    const QLocale italian(QLocale::Italian, QLocale::Italy);
    const QString dayBefore = italian.toString(before.date(), QLocale::ShortFormat);
    const QString dayAfter = italian.toString(after.date(), QLocale::ShortFormat);
    ASSERT_TRUE(report.startDate == dayBefore || report.startDate == dayAfter)
        << report.startDate.toStdString() << " is neither " << dayBefore.toStdString() << " nor "
        << dayAfter.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d/\\d\\d/\\d\\d$")).match(report.startDate).hasMatch())
        << report.startDate.toStdString();
    const QTime startTime = QTime::fromString(report.startTime, QStringLiteral("H:mm:ss"));
    ASSERT_TRUE(startTime.isValid()) << report.startTime.toStdString();
    const QDateTime started(report.startDate == dayBefore ? before.date() : after.date(), startTime);
    EXPECT_GE(started, before.addMSecs(-before.time().msec())) << report.startTime.toStdString();
    EXPECT_LE(started, after) << report.startTime.toStdString();

    // One row for the job, saying what the server got.
    const QList<QStringList> rows = listedRows(listLog);
    ASSERT_EQ(rows.size(), 1) << readFile(listLog).toStdString();
    EXPECT_EQ(rows.first(),
        QStringList({report.startDate, report.startTime, printed, host, QStringLiteral("Anna Rossi"),
            QStringLiteral("Count1"), document, QStringLiteral("6")}));

    // Nothing was refused or asked on the way.
    EXPECT_FALSE(QFileInfo::exists(dialogLog)) << readFile(dialogLog).toStdString();
}

} // namespace
