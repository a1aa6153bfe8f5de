// The engine and its outbox against the real server program while the server
// goes away and comes back: every job report is stored exactly once.
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "i18n/messagetable.h"
#include "monitor/jobengine.h"
#include "net/protocol.h"
#include "net/serverexchange.h"
#include "tests/support/eventloop.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

const QString ServerPath = QStringLiteral(CORVESSA_SERVER_PATH);
constexpr int Jobs = 200;
// Jobs that arrive while the server is down: their look-up is owed.
constexpr int ArrivingWhileDown = 50;

JobInformation newJob(int id)
{
    JobInformation job(0, "Office", "port", "", "");
    job.jobId = quint32(id);
    job.machineName = "\\\\pc01";
    job.document = "Report " + QByteArray::number(id) + ".pdf";
    job.state = JobStates::Added;
    return job;
}

JobInformation completed(int id)
{
    JobInformation job = newJob(id);
    job.state = JobStates::Complete;
    job.totalPages = 1 + id % 5;
    job.pagesPrinted = job.totalPages;
    job.copies = 1;
    return job;
}

class OutboxServerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        home.writeLanguageFile("[components]\n[sourcestrings]\n123.eng=Unknown user\n");
        ASSERT_TRUE(LoadLanguage(1));
        // A port of its own on the test's address, the same after a restart.
        listen = test::testAddress() + QStringLiteral(":9393");
    }

    std::unique_ptr<JobEngine> makeEngine()
    {
        EngineServices services = EngineServices::system();
        services.exchange
            = [this](const QByteArray& body, const QByteArray& server, QObject* context, ReplyHandler done) {
                  ExchangeSettings settings;
                  settings.replyTimeoutMs = replyTimeoutMs;
                  ServerExchange::Run(
                      body, server, settings, context, [done = std::move(done)](const ServerExchange& message) {
                          done({message.ReplyText, message.transportFailed()});
                      });
              };
        services.now = [] { return QDateTime(QDate(2026, 12, 12), QTime(10, 0, 0)); };
        services.locale = QLocale(QLocale::Italian, QLocale::Italy);
        services.outboxPath = dir.filePath(QStringLiteral("PendingReports.db"));
        services.resendIntervalMs = 200;
        services.reportError = [this](const QByteArray& text, int) { errors.append(text); };
        services.notice = [this](const QString& text) { notices.append(text); };
        return std::make_unique<JobEngine>(2, test::testAddress().toLatin1(), std::move(services));
    }

    QString db() const
    {
        return dir.filePath(QStringLiteral("reports.db"));
    }

    test::TempHome home;
    QTemporaryDir dir;
    QString listen;
    QList<QByteArray> errors;
    QStringList notices;
    // Generous while the server runs, so a busy machine does not turn a slow
    // answer into a lost one; short while it is away, where a refused
    // connection costs the whole reply time.
    int replyTimeoutMs = 5000;
};

TEST_P(OutboxServerTest, EveryReportIsStoredOnceWhenTheServerComesBack)
{
    const bool restartAgent = GetParam();
    test::ServerProcess server(ServerPath);
    ASSERT_TRUE(server.start(db(), {QStringLiteral("--enrol-unknown")}, listen));

    auto engine = makeEngine();
    for (int id = 1; id <= Jobs - ArrivingWhileDown; ++id)
        engine->HandleNewJob(newJob(id));
    // Looked up while the server runs.
    ASSERT_TRUE(test::ProcessUntil([&] { return engine->Jobs().size() == size_t(Jobs - ArrivingWhileDown); }, 60000));
    server.kill();
    replyTimeoutMs = 100;
    for (int id = Jobs - ArrivingWhileDown + 1; id <= Jobs; ++id)
        engine->HandleNewJob(newJob(id));
    for (int id = 1; id <= Jobs; ++id)
        engine->HandleJobComplete(completed(id));

    // Nothing reached the server, nothing was shown, everything waits.
    ASSERT_TRUE(test::ProcessUntil([&] { return engine->Outbox()->size() == Jobs; }, 60000))
        << engine->Outbox()->size() << " in the outbox";
    ASSERT_EQ(engine->Jobs().size(), size_t(Jobs));
    EXPECT_EQ(engine->Outbox()->memoryOnlyCount(), 0);
    EXPECT_TRUE(errors.isEmpty()) << errors.value(0).toStdString();
    for (int id = 1; id <= Jobs; ++id)
        EXPECT_EQ(engine->Jobs()[size_t(id - 1)].lookupOwed, id > Jobs - ArrivingWhileDown) << id;

    if (restartAgent) {
        engine.reset();
        engine = makeEngine();
        ASSERT_EQ(engine->Outbox()->size(), Jobs);
    }

    ASSERT_TRUE(server.start(db(), {QStringLiteral("--enrol-unknown")}, listen));
    replyTimeoutMs = 5000;
    // The timer offers the waiting reports again; no one has to ask.
    EXPECT_TRUE(test::ProcessUntil([&] { return engine->Outbox()->isEmpty(); }, 60000))
        << engine->Outbox()->size() << " still waiting";
    EXPECT_TRUE(errors.isEmpty()) << errors.value(0).toStdString();
    EXPECT_TRUE(notices.isEmpty()) << notices.value(0).toStdString();

    const QList<QByteArray> rows = test::listedReports(ServerPath, db());
    ASSERT_EQ(rows.size(), Jobs);
    QSet<int> seen;
    QList<int> order;
    for (const QByteArray& row : rows) {
        const QList<QByteArray> cells = row.split('\t');
        ASSERT_EQ(cells.size(), 12) << row.toStdString();
        const int id = cells[6].toInt();
        EXPECT_FALSE(seen.contains(id)) << "job " << id << " stored twice";
        seen.insert(id);
        order.append(id);
        EXPECT_EQ(cells[4], QByteArray("PC01"));
        EXPECT_EQ(cells[5], QByteArray("Office"));
        EXPECT_EQ(cells[7].toInt(), 1 + id % 5) << id;
        EXPECT_EQ(cells[9], "Report " + QByteArray::number(id) + ".pdf");
        EXPECT_NE(cells[2], QByteArray("-1"));
    }
    EXPECT_EQ(seen.size(), Jobs);
    // Resent oldest first.
    QList<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(order, sorted);

    if (!restartAgent) {
        // The owed look-ups also put the user in the list.
        const Job& late = engine->Jobs().back();
        EXPECT_FALSE(late.lookupOwed);
        EXPECT_NE(late.userId, -1);
        EXPECT_NE(late.displayUser, GetLangString(123));
    }

    // Nothing is left to send after yet another restart.
    engine.reset();
    engine = makeEngine();
    EXPECT_TRUE(engine->Outbox()->isEmpty());
}

INSTANTIATE_TEST_SUITE_P(AgentRestarted, OutboxServerTest, ::testing::Bool());

} // namespace
