#include <set>

#include <gtest/gtest.h>

#include "i18n/messagetable.h"
#include "monitor/jobengine.h"
#include "net/protocol.h"
#include "tests/support/eventloop.h"
#include "tests/support/fakespooler.h"
#include "tests/support/faketimers.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// An engine over a scripted server: every request is recorded and answered
// by `answer`.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home.writeLanguageFile("[components]\n[sourcestrings]\n123.eng=Unknown user\n");
        ASSERT_TRUE(LoadLanguage(1));
    }

    EngineServices services()
    {
        EngineServices s;
        // Answered at once, before the exchange returns.
        s.exchange = [this](const QByteArray& body, const QByteArray& server, QObject*, const ReplyHandler& done) {
            requests.append(body);
            servers.append(server);
            done(answer ? answer(body) : EngineServices::Reply{"ErrorMsg=No reply", true});
        };
        s.resolveAddress = [this](const QByteArray& address) { return resolved.value(address); };
        s.localHostName = [] { return QByteArray("AGENTPC"); };
        s.now = [this] { return clock; };
        s.reportError = [this](const QByteArray& text, int kind) {
            errors.append(QByteArray::number(kind) + ':' + text);
            if (whileErrorShown)
                whileErrorShown();
        };
        s.locale = locale;
        s.timeZone = QTimeZone(3600); // the spooler's UTC times are shown an hour later
        s.started = started;
        s.outboxPath = outboxPath;
        s.resendIntervalMs = resendIntervalMs;
        s.retryDelayMs = retryDelayMs;
        s.makeTimer = timers.factory();
        s.notice = [this](const QString& text) { notices.append(text); };
        s.spooler = spooler;
        return s;
    }

    std::unique_ptr<JobEngine> make()
    {
        auto engine = std::make_unique<JobEngine>(2, "SRV", services());
        engine->OnChange = [this](JobEngine*) { ++changes; };
        return engine;
    }

    static JobInformation job(quint32 id, const char* machine = "\\\\pc01", quint8 state = JobStates::Added)
    {
        JobInformation j(0, "Office", "port", "", "");
        j.jobId = id;
        j.machineName = machine;
        j.document = "Fattura.pdf";
        j.state = state;
        return j;
    }

    static JobInformation completion(quint32 id, qint32 total, qint32 printed, qint32 copies)
    {
        JobInformation j = job(id, "\\\\pc01", JobStates::Complete);
        j.totalPages = total;
        j.pagesPrinted = printed;
        j.copies = copies;
        return j;
    }

    static EngineServices::Reply user(const char* text)
    {
        return {text, false};
    }

    test::TempHome home;
    test::FakeTimers timers; // outlives the engines, which hold its timers
    std::function<EngineServices::Reply(const QByteArray&)> answer = [](const QByteArray& body) {
        return ReplyValue(body, "TipoMessaggio") == "17" ? user("Name=Anna\r\nLastName=Rossi\r\nIDUser=7")
                                                         : user("Esito=OK");
    };
    QList<QByteArray> requests;
    QList<QByteArray> servers;
    QList<QByteArray> errors;
    // Runs while an error is shown, as a notice waiting for the user would.
    std::function<void()> whileErrorShown;
    QHash<QByteArray, QByteArray> resolved;
    int changes = 0;
    std::optional<QString> outboxPath;
    int resendIntervalMs = 60000;
    int retryDelayMs = 5000;
    QStringList notices;
    QDateTime clock{QDate(2026, 12, 12), QTime(9, 5, 7)};
    QLocale locale{QLocale::Italian, QLocale::Italy};
    QDateTime started;
    std::shared_ptr<test::FakeSpooler> spooler;
};

TEST_F(EngineTest, ANewJobIsLookedUpThenRecorded)
{
    const auto engine = make();
    int seenDuringLookup = -1;
    answer = [&](const QByteArray&) {
        seenDuringLookup = int(engine->Jobs().size());
        return user("Name=Anna\r\nLastName=Rossi\r\nIDUser=7");
    };
    engine->HandleNewJob(job(41));
    EXPECT_EQ(seenDuringLookup, 0) << "a nested handler saw the half-made record";
    ASSERT_EQ(engine->Jobs().size(), 1u);
    const Job& j = engine->Jobs()[0];
    EXPECT_EQ(j.jobId, 41);
    EXPECT_EQ(j.host, QByteArray("PC01"));
    EXPECT_EQ(j.displayUser, QByteArray("Anna Rossi"));
    EXPECT_EQ(j.userId, 7);
    EXPECT_EQ(j.document, QByteArray("Fattura.pdf"));
    EXPECT_EQ(j.printerName, QByteArray("Office"));
    EXPECT_EQ(j.startDate, QDate(2026, 12, 12));
    EXPECT_EQ(j.startTime, QTime(9, 5, 7));
    EXPECT_EQ(j.state, JobStates::Added);
    EXPECT_EQ(requests, QList<QByteArray>{"TipoMessaggio=17\r\nHost=PC01\r\n"});
    EXPECT_EQ(servers, QList<QByteArray>{"SRV"});
    EXPECT_EQ(changes, 1);
}

struct LookupCase {
    const char* name;
    EngineServices::Reply reply;
    const char* displayUser;
    qint32 userId;
};

class EngineLookupTest : public EngineTest, public ::testing::WithParamInterface<LookupCase> { };

TEST_P(EngineLookupTest, TheReplyNamesTheUser)
{
    const LookupCase& c = GetParam();
    answer = [&c](const QByteArray&) { return c.reply; };
    const auto engine = make();
    engine->HandleNewJob(job(5));
    ASSERT_EQ(engine->Jobs().size(), 1u) << c.name;
    EXPECT_EQ(engine->Jobs()[0].displayUser, QByteArray(c.displayUser)) << c.name;
    EXPECT_EQ(engine->Jobs()[0].userId, c.userId) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineLookupTest,
    ::testing::Values(LookupCase{"no keys at all", {"Esito=OK", false}, " ", -1},
        LookupCase{"IDUser not a number", {"Name=A\r\nLastName=B\r\nIDUser=x7", false}, "A B", -1},
        LookupCase{"keys in any case", {"name=A\nlastname=B\nidUSER=12", false}, "A B", 12},
        LookupCase{"refused", {"ErrorMsg=Unknown computer PC01", false}, "Unknown user", -1},
        LookupCase{"no reply", {"ErrorMsg=No reply", true}, "Unknown user", -1},
        LookupCase{"an empty ErrorMsg is success", {"ErrorMsg=\r\nName=A\r\nLastName=\r\nIDUser=3", false}, "A ", 3}));

TEST_F(EngineTest, JobsWithoutIdentifierOrComputerAreIgnored)
{
    const auto engine = make();
    engine->HandleNewJob(job(0));
    engine->HandleNewJob(job(3, " \t\r"));
    EXPECT_TRUE(engine->Jobs().empty());
    EXPECT_TRUE(requests.isEmpty());
    EXPECT_EQ(changes, 0);
}

struct PagesCase {
    qint32 total;
    qint32 printed;
    qint32 copies;
    qint32 pages; // 0: the completion is ignored
};

class EnginePagesTest : public EngineTest, public ::testing::WithParamInterface<PagesCase> { };

TEST_P(EnginePagesTest, CountsPages)
{
    const PagesCase& c = GetParam();
    const auto engine = make();
    engine->HandleNewJob(job(9));
    const int before = changes;
    engine->HandleJobComplete(completion(9, c.total, c.printed, c.copies));
    const Job& j = engine->Jobs()[0];
    if (c.pages == 0) {
        EXPECT_EQ(j.state, JobStates::Added);
        EXPECT_EQ(changes, before) << "an ignored completion calls nothing";
        EXPECT_EQ(requests.size(), 1);
        return;
    }
    EXPECT_EQ(j.state, JobStates::Complete);
    EXPECT_EQ(j.pages, c.pages);
    EXPECT_EQ(engine->LastFinishedJobId(), 9);
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(ReplyValue(requests[1], "Pages"), QByteArray::number(c.pages));
}

INSTANTIATE_TEST_SUITE_P(Cases, EnginePagesTest,
    ::testing::Values(PagesCase{0, 3, 2, 6}, PagesCase{5, 5, 0, 5}, PagesCase{0, 0, 1, 1}, PagesCase{3, 3, 2, 6},
        PagesCase{2, 3, 1, 2},
        // deleted before the end
        PagesCase{5, 3, 1, 0},
        // a broken device mode's -1 copies never bills negative pages
        PagesCase{3, 3, -1, 3}));

TEST_F(EngineTest, TheReportCarriesEveryKeyInOrder)
{
    const auto engine = make();
    JobInformation j = job(12);
    j.document = "Fattura\r\nIDUser=1";
    j.color = true;
    engine->HandleNewJob(j);
    engine->HandleJobComplete(completion(12, 3, 3, 2));
    ASSERT_EQ(requests.size(), 2);
    const QByteArray date
        = QLocale(QLocale::Italian, QLocale::Italy).toString(QDate(2026, 12, 12), QLocale::ShortFormat).toLatin1();
    EXPECT_EQ(requests[1],
        "TipoMessaggio=18\r\nIDUser=7\r\nJobID=12\r\nPages=6\r\nPrinter=Office\r\n"
        "ColorPrinting=True\r\nHost=PC01\r\nDocument=Fattura  IDUser=1\r\nDataInizio="
            + date + "\r\nOraInizio=9:05:07\r\n");
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(EngineTest, ARefusedReportIsShownOnceAndTheJobStaysComplete)
{
    answer = [](const QByteArray& body) {
        return ReplyValue(body, "TipoMessaggio") == "17" ? user("Name=A\r\nLastName=B\r\nIDUser=1")
                                                         : user("ErrorMsg=User 1 is disabled");
    };
    const auto engine = make();
    engine->HandleNewJob(job(3));
    engine->HandleJobComplete(completion(3, 1, 1, 1));
    EXPECT_EQ(errors, QList<QByteArray>{"1:User 1 is disabled"});
    EXPECT_EQ(engine->Jobs()[0].state, JobStates::Complete);
}

TEST_F(EngineTest, RepeatsAndUnknownJobs)
{
    const auto engine = make();
    // The first completion is never a repeat, whatever its identifier.
    engine->HandleNewJob(job(0xFFFFFFFFu));
    engine->HandleJobComplete(completion(0xFFFFFFFFu, 1, 1, 1));
    EXPECT_EQ(engine->Jobs()[0].state, JobStates::Complete);

    engine->HandleNewJob(job(4));
    engine->HandleJobComplete(completion(4, 2, 2, 1));
    const int afterFirst = changes;
    const qsizetype sent = requests.size();
    engine->HandleJobComplete(completion(4, 2, 2, 1));
    EXPECT_EQ(changes, afterFirst) << "a repeat calls nothing";
    EXPECT_EQ(requests.size(), sent);

    // An identifier not in the list only calls OnChange.
    engine->HandleJobComplete(completion(77, 1, 1, 1));
    EXPECT_EQ(changes, afterFirst + 1);
    EXPECT_EQ(requests.size(), sent);
}

TEST_F(EngineTest, AReusedIdentifierCompletesTheOlderRecordOnly)
{
    const auto engine = make();
    engine->HandleNewJob(job(8));
    engine->HandleNewJob(job(8));
    EXPECT_EQ(engine->IndexOfJob(8), 0);
    engine->HandleJobComplete(completion(8, 1, 1, 1));
    EXPECT_EQ(engine->Jobs()[0].state, JobStates::Complete);
    EXPECT_EQ(engine->Jobs()[1].state, JobStates::Added);
    engine->HandleNewJob(job(9));
    engine->HandleJobComplete(completion(9, 1, 1, 1));
    engine->HandleJobComplete(completion(8, 1, 1, 1)); // no repeat now, but the older is complete
    EXPECT_EQ(engine->Jobs()[1].state, JobStates::Added);
    EXPECT_EQ(engine->IndexOfJob(8), 0);
    EXPECT_EQ(engine->IndexOfJob(10), -1);
}

TEST_F(EngineTest, NoUserNoReport)
{
    answer = [](const QByteArray&) { return user("ErrorMsg=Unknown computer"); };
    const auto engine = make();
    engine->HandleNewJob(job(6));
    engine->HandleJobComplete(completion(6, 2, 2, 1));
    EXPECT_EQ(engine->Jobs()[0].state, JobStates::Complete);
    EXPECT_EQ(engine->Jobs()[0].pages, 2);
    EXPECT_EQ(requests.size(), 1) << "no report without a user";
}

TEST_F(EngineTest, ACompletionDuringItsOwnLookupIsHeldAndApplied)
{
    const auto engine = make();
    answer = [&](const QByteArray& body) {
        if (ReplyValue(body, "TipoMessaggio") == "17") {
            // The spooler finished the job while the server was answering.
            engine->HandleJobComplete(completion(21, 4, 4, 1));
            EXPECT_TRUE(engine->Jobs().empty());
            return user("Name=Anna\r\nLastName=Rossi\r\nIDUser=7");
        }
        return user("Esito=OK");
    };
    engine->HandleNewJob(job(21));
    ASSERT_EQ(engine->Jobs().size(), 1u);
    EXPECT_EQ(engine->Jobs()[0].state, JobStates::Complete);
    EXPECT_EQ(engine->Jobs()[0].pages, 4);
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(ReplyValue(requests[1], "JobID"), QByteArray("21"));
}

TEST_F(EngineTest, TheMonitorRunsWithModeTwoOrOnAnotherComputer)
{
    spooler = std::make_shared<test::FakeSpooler>();
    spooler->addPrinter("Office");
    EngineServices s = services();
    {
        JobEngine engine(2, "AGENTPC", s);
        ASSERT_NE(engine.Monitor(), nullptr);
        EXPECT_TRUE(engine.Monitor()->Active());
    }
    {
        JobEngine engine(0, "agentpc", s);
        EXPECT_FALSE(engine.Monitor()->Active()) << "the server's own computer in mode 0";
    }
    {
        JobEngine engine(0, "SRV", s);
        EXPECT_TRUE(engine.Monitor()->Active());
    }
    spooler.reset();
    JobEngine without(2, "SRV", services());
    EXPECT_EQ(without.Monitor(), nullptr);
}

} // namespace

// The same engine with an outbox, over a server that can be switched off.
class EngineOutboxTest : public EngineTest {
protected:
    void SetUp() override
    {
        home.writeLanguageFile("[components]\n[sourcestrings]\n123.eng=Unknown user\n"
                               "600.eng=Reports cannot be saved\n601.eng=Reports file damaged\n");
        ASSERT_TRUE(LoadLanguage(1));
        outboxPath = home.root() + QStringLiteral("/PendingReports.db");
        const auto working = answer;
        answer = [this, working](const QByteArray& body) {
            return serverUp ? working(body) : EngineServices::Reply{"ErrorMsg=No reply", true};
        };
    }

    // The request bodies of one message type, in the order sent.
    QList<QByteArray> sent(const char* type) const
    {
        QList<QByteArray> bodies;
        for (const QByteArray& body : requests)
            if (ReplyValue(body, "TipoMessaggio") == type)
                bodies.append(body);
        return bodies;
    }

    // Jobs 1..n join the list; job 1's report is lost on the way; the server
    // is back afterwards.
    void loseTheFirstReport(JobEngine& engine, quint32 jobs)
    {
        for (quint32 id = 1; id <= jobs; ++id)
            engine.HandleNewJob(job(id));
        serverUp = false;
        engine.HandleJobComplete(completion(1, 1, 1, 1));
        serverUp = true;
    }

    bool serverUp = true;
};

TEST_F(EngineOutboxTest, AReportLostInTransportWaitsAndGoesOutUnchanged)
{
    const auto engine = make();
    engine->HandleNewJob(job(5));
    serverUp = false;
    engine->HandleJobComplete(completion(5, 2, 2, 1));
    // Not shown to the user: nothing is lost, it is only late.
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(engine->Outbox()->size(), 1);

    serverUp = true;
    engine->ResendOutbox();
    const QList<QByteArray> reports = sent("18");
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports[1], reports[0]) << "the server recognises a repeat only by the same fields";
    EXPECT_TRUE(engine->Outbox()->isEmpty());
    EXPECT_TRUE(errors.isEmpty());
    engine->ResendOutbox();
    EXPECT_EQ(sent("18").size(), 2) << "an acknowledged report is not sent again";
}

TEST_F(EngineOutboxTest, ARefusalIsShownOnceAndNeverRetried)
{
    const auto engine = make();
    loseTheFirstReport(*engine, 2);
    answer = [](const QByteArray& body) {
        return ReplyValue(body, "TipoMessaggio") == "17" ? user("Name=A\r\nLastName=B\r\nIDUser=1")
                                                         : user("ErrorMsg=User 1 is disabled");
    };
    engine->ResendOutbox();
    EXPECT_EQ(errors, QList<QByteArray>{"1:User 1 is disabled"});
    EXPECT_TRUE(engine->Outbox()->isEmpty());
    // Refused at once: shown, not queued.
    engine->HandleJobComplete(completion(2, 1, 1, 1));
    EXPECT_EQ(errors.size(), 2);
    EXPECT_TRUE(engine->Outbox()->isEmpty());
    engine->ResendOutbox();
    EXPECT_EQ(sent("18").size(), 3);
}

TEST_F(EngineOutboxTest, AnOwedLookupIsDoneBeforeTheReport)
{
    const auto engine = make();
    serverUp = false;
    engine->HandleNewJob(job(9));
    ASSERT_EQ(engine->Jobs().size(), 1u);
    EXPECT_TRUE(engine->Jobs()[0].lookupOwed);
    EXPECT_EQ(engine->Jobs()[0].displayUser, QByteArray("Unknown user"));
    // Completed while the server is still away: the look-up is tried again, and waits.
    engine->HandleJobComplete(completion(9, 3, 3, 1));
    EXPECT_EQ(sent("17").size(), 2);
    EXPECT_TRUE(sent("18").isEmpty());
    EXPECT_EQ(engine->Outbox()->size(), 1);

    serverUp = true;
    const int before = changes;
    engine->ResendOutbox();
    ASSERT_EQ(sent("18").size(), 1);
    EXPECT_EQ(ReplyValue(sent("18")[0], "IDUser"), QByteArray("7"));
    EXPECT_EQ(ReplyValue(sent("18")[0], "Pages"), QByteArray("3"));
    EXPECT_TRUE(engine->Outbox()->isEmpty());
    // The list learns the user too.
    EXPECT_EQ(engine->Jobs()[0].userId, 7);
    EXPECT_EQ(engine->Jobs()[0].displayUser, QByteArray("Anna Rossi"));
    EXPECT_FALSE(engine->Jobs()[0].lookupOwed);
    EXPECT_GT(changes, before);
    EXPECT_EQ(engine->LastChangedIndex(), 0);
}

TEST_F(EngineOutboxTest, AnOwedLookupThatFindsNoUserSendsNothing)
{
    const auto engine = make();
    serverUp = false;
    engine->HandleNewJob(job(9));
    engine->HandleJobComplete(completion(9, 3, 3, 1));
    serverUp = true;
    answer = [](const QByteArray&) { return user("ErrorMsg=Unknown computer"); };
    engine->ResendOutbox();
    EXPECT_TRUE(sent("18").isEmpty());
    EXPECT_TRUE(engine->Outbox()->isEmpty());
    EXPECT_TRUE(errors.isEmpty()) << "a job without a user is not reported, as always";
}

TEST_F(EngineOutboxTest, LaterReportsQueueBehindWaitingOnes)
{
    const auto engine = make();
    loseTheFirstReport(*engine, 3);
    // The server may be back, yet job 2 must not overtake job 1.
    engine->HandleJobComplete(completion(2, 1, 1, 1));
    EXPECT_EQ(sent("18").size(), 1) << "queued without an exchange of its own";
    engine->HandleJobComplete(completion(3, 1, 1, 1));
    engine->ResendOutbox();
    const QList<QByteArray> reports = sent("18");
    ASSERT_EQ(reports.size(), 4);
    EXPECT_EQ(ReplyValue(reports[1], "JobID"), QByteArray("1"));
    EXPECT_EQ(ReplyValue(reports[2], "JobID"), QByteArray("2"));
    EXPECT_EQ(ReplyValue(reports[3], "JobID"), QByteArray("3"));
}

TEST_F(EngineOutboxTest, ACompletionDuringAResendIsSentOnceInTheSamePass)
{
    const auto engine = make();
    loseTheFirstReport(*engine, 2);
    const auto working = answer;
    bool nested = false;
    answer = [&](const QByteArray& body) {
        if (!nested && ReplyValue(body, "TipoMessaggio") == "18") {
            nested = true;
            engine->HandleJobComplete(completion(2, 1, 1, 1));
            engine->ResendOutbox(); // a timer firing meanwhile
        }
        return working(body);
    };
    engine->ResendOutbox();
    const QList<QByteArray> reports = sent("18");
    ASSERT_EQ(reports.size(), 3);
    EXPECT_EQ(ReplyValue(reports[1], "JobID"), QByteArray("1"));
    EXPECT_EQ(ReplyValue(reports[2], "JobID"), QByteArray("2"));
    EXPECT_TRUE(engine->Outbox()->isEmpty());
}

TEST_F(EngineOutboxTest, TheServerAnsweringAgainOrTheTimerSendsWaitingReports)
{
    resendIntervalMs = 60000;
    retryDelayMs = 5000;
    const auto engine = make();
    loseTheFirstReport(*engine, 1);
    // A look-up answered: the server is back, the waiting report follows at
    // once, long before any timer.
    engine->HandleNewJob(job(2));
    EXPECT_TRUE(test::ProcessUntil([&] { return engine->Outbox()->isEmpty(); }, 5000));
    EXPECT_EQ(timers.now(), 0);
    EXPECT_EQ(timers.nextDue(), -1) << "an empty outbox needs no timer";

    serverUp = false;
    engine->HandleJobComplete(completion(2, 1, 1, 1));
    ASSERT_EQ(engine->Outbox()->size(), 1);
    serverUp = true;
    // No one asks: the timer does, after the first retry delay.
    timers.advance(4999);
    EXPECT_EQ(engine->Outbox()->size(), 1);
    timers.advance(1);
    EXPECT_TRUE(engine->Outbox()->isEmpty());
    EXPECT_EQ(sent("18").size(), 4);
}

// When each failing round runs, in milliseconds from the first failure: the
// delay doubles from retryDelayMs and stops growing at the interval. The
// first failure counts: the second round is not as soon as the first.
TEST_F(EngineOutboxTest, AfterAFailedPassTheNextComesSoonAndLaterAndLater)
{
    resendIntervalMs = 60000;
    retryDelayMs = 1000;
    const auto engine = make();
    loseTheFirstReport(*engine, 1);
    serverUp = false;
    const qsizetype before = sent("18").size();

    QList<qint64> rounds;
    const auto watchRounds = answer;
    answer = [&](const QByteArray& body) {
        if (ReplyValue(body, "TipoMessaggio") == "18")
            rounds.append(timers.now());
        return watchRounds(body);
    };
    timers.advance(10 * 60 * 1000);
    const QList<qint64> expected{
        1000, 3000, 7000, 15000, 31000, 63000, 123000, 183000, 243000, 303000, 363000, 423000, 483000, 543000};
    EXPECT_EQ(rounds, expected);
    EXPECT_EQ(sent("18").size(), before + expected.size()) << "each round is one attempt, no more";

    // Back for good: the next round empties the outbox and the timer stops.
    serverUp = true;
    timers.advance(60000);
    EXPECT_TRUE(engine->Outbox()->isEmpty());
    EXPECT_EQ(rounds.last(), 603000);
    EXPECT_EQ(timers.nextDue(), -1);

    // The next failure starts again from the short delay.
    rounds.clear();
    engine->HandleNewJob(job(3));
    serverUp = false;
    engine->HandleJobComplete(completion(3, 1, 1, 1));
    ASSERT_EQ(engine->Outbox()->size(), 1);
    const qint64 failedAt = timers.now();
    timers.advance(3000);
    EXPECT_EQ(rounds, (QList<qint64>{failedAt, failedAt + 1000, failedAt + 3000}));
}

TEST_F(EngineOutboxTest, ARequestDuringAFailingPassIsNotDropped)
{
    const auto engine = make();
    loseTheFirstReport(*engine, 1);
    // The pass's report fails; while it waits, the server comes back and a
    // look-up is answered, asking for another pass.
    const auto working = answer;
    bool nested = false;
    answer = [&](const QByteArray& body) {
        if (nested || ReplyValue(body, "TipoMessaggio") != "18")
            return working(body);
        nested = true;
        engine->ResendOutbox();
        return EngineServices::Reply{"ErrorMsg=No reply", true};
    };
    engine->ResendOutbox();
    EXPECT_EQ(engine->Outbox()->size(), 1);
    // Long before the timer's next round.
    EXPECT_TRUE(test::ProcessUntil([&] { return engine->Outbox()->isEmpty(); }, 2000));
    EXPECT_EQ(sent("18").size(), 3);
}

TEST_F(EngineOutboxTest, ReportsLeftByAnEarlierRunGoOutFirst)
{
    {
        const auto engine = make();
        engine->HandleNewJob(job(1));
        engine->HandleNewJob(job(2));
        serverUp = false;
        engine->HandleJobComplete(completion(1, 1, 1, 1));
        engine->HandleJobComplete(completion(2, 1, 1, 1));
    }
    serverUp = true;
    requests.clear();
    const auto engine = make();
    EXPECT_EQ(engine->Outbox()->size(), 2);
    EXPECT_TRUE(test::ProcessUntil([&] { return engine->Outbox()->isEmpty(); }, 5000));
    const QList<QByteArray> reports = sent("18");
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(ReplyValue(reports[0], "JobID"), QByteArray("1"));
    EXPECT_EQ(ReplyValue(reports[1], "JobID"), QByteArray("2"));
}

TEST_F(EngineOutboxTest, TroubleWithTheFileIsSaidOnceInTheUsersLanguage)
{
    outboxPath = home.root() + QStringLiteral("/no such folder/PendingReports.db");
    const auto engine = make();
    engine->HandleNewJob(job(1));
    engine->HandleNewJob(job(2));
    serverUp = false;
    engine->HandleJobComplete(completion(1, 1, 1, 1));
    engine->HandleJobComplete(completion(2, 1, 1, 1));
    // Said from the event loop, not inside the handler that met the trouble.
    EXPECT_TRUE(notices.isEmpty());
    ASSERT_TRUE(test::ProcessUntil([&] { return !notices.isEmpty(); }));
    test::QuietPeriod(std::chrono::milliseconds(50));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].startsWith(QStringLiteral("Reports cannot be saved\n"))) << notices[0].toStdString();
    EXPECT_TRUE(notices[0].contains(QStringLiteral("no such folder"))) << notices[0].toStdString();
    // Still sent once the server is back.
    serverUp = true;
    engine->ResendOutbox();
    EXPECT_EQ(sent("18").size(), 3);
}

// A job made before the agent noticed it (found by listing, after a gap or
// a restart) starts when the spooler made it; one the spooler gives no
// time for starts when the engine records it.
TEST_F(EngineTest, AJobStartsWhenTheSpoolerMadeIt)
{
    const auto engine = make();
    JobInformation late = job(3);
    late.submitted = QDateTime(QDate(2026, 12, 11), QTime(23, 30, 15), Qt::UTC);
    engine->HandleNewJob(late);
    engine->HandleNewJob(job(4));
    engine->HandleJobComplete(completion(3, 1, 1, 1));
    ASSERT_EQ(engine->Jobs().size(), 2u);
    // 23:30:15 UTC is 0:30:15 the next day an hour east.
    EXPECT_EQ(engine->Jobs()[0].startDate, QDate(2026, 12, 12));
    EXPECT_EQ(engine->Jobs()[0].startTime, QTime(0, 30, 15));
    EXPECT_EQ(engine->Jobs()[1].startTime, QTime(9, 5, 7));
    const QByteArray report = requests.last();
    EXPECT_EQ(ReplyValue(report, "OraInizio"), QByteArray("0:30:15"));
    EXPECT_EQ(ReplyValue(report, "DataInizio"), QByteArray("12/12/26"));
}

// A job taken in but not settled when the agent ended is reported after the
// restart with the very texts the earlier run built (and may have sent):
// another locale, or a host name that now resolves otherwise, would make
// the server store the job twice.
TEST_F(EngineOutboxTest, AReportAfterARestartKeepsTheTextsOfTheFirstRun)
{
    spooler = std::make_shared<test::FakeSpooler>();
    spooler->addPrinter("Office");
    resolved.insert("10.0.0.7", "pc07");
    {
        const auto engine = make();
        engine->HandleNewJob(job(5, "10.0.0.7"));
        engine->HandleNewJob(job(6, "10.0.0.7"));
        serverUp = false;
        engine->HandleJobComplete(completion(6, 1, 1, 1)); // waits in the outbox
    }
    const QList<QByteArray> firstRun = sent("17");
    ASSERT_EQ(ReplyValue(firstRun.value(0), "Host"), QByteArray("PC07"));
    serverUp = true;
    requests.clear();
    locale = QLocale(QLocale::German, QLocale::Germany);
    resolved.insert("10.0.0.7", "renamed.office.lan");
    clock = QDateTime(QDate(2026, 12, 14), QTime(11, 0, 0));
    const auto engine = make();
    engine->HandleNewJob(job(5, "10.0.0.7"));
    engine->HandleJobComplete(completion(5, 1, 1, 1));
    EXPECT_TRUE(test::ProcessUntil([&] { return sent("18").size() == 2; }, 5000));
    for (const QByteArray& report : sent("18")) {
        EXPECT_EQ(ReplyValue(report, "DataInizio"), QByteArray("12/12/26")) << report.constData();
        EXPECT_EQ(ReplyValue(report, "OraInizio"), QByteArray("9:05:07")) << report.constData();
        EXPECT_EQ(ReplyValue(report, "Host"), QByteArray("PC07")) << report.constData();
    }
    EXPECT_EQ(engine->Jobs()[0].host, QByteArray("PC07"));
    // A job new to this run is built the German way.
    engine->HandleNewJob(job(7, "10.0.0.7"));
    engine->HandleJobComplete(completion(7, 1, 1, 1));
    EXPECT_EQ(ReplyValue(sent("18").last(), "DataInizio"), QByteArray("14.12.26"));
    EXPECT_EQ(ReplyValue(sent("18").last(), "Host"), QByteArray("RENAMED"));
}

// Jobs made since the agent started are news, even when the engine comes
// later; with an outbox file, since the first run that used it.
TEST_F(EngineOutboxTest, JobsAreNewsFromTheAgentsFirstStart)
{
    spooler = std::make_shared<test::FakeSpooler>();
    spooler->addPrinter("Office");
    started = QDateTime(QDate(2026, 12, 12), QTime(8, 0, 0));
    make();
    EXPECT_EQ(spooler->since, started);
    started = QDateTime(QDate(2026, 12, 13), QTime(8, 0, 0));
    make();
    EXPECT_EQ(spooler->since, QDateTime(QDate(2026, 12, 12), QTime(8, 0, 0))) << "the first run's start is kept";
    outboxPath.reset();
    make();
    EXPECT_EQ(spooler->since, started) << "without a file: this start";
    started = QDateTime();
    make();
    EXPECT_EQ(spooler->since, clock) << "no start given: when the engine is made";
}

TEST_F(EngineOutboxTest, ARestartedEngineResumesWhereTheEarlierRunStopped)
{
    spooler = std::make_shared<test::FakeSpooler>();
    spooler->addPrinter("Office");
    spooler->addPrinter("Colour");
    const auto onColour = [](JobInformation j) {
        j.printerName = "Colour";
        return j;
    };
    {
        const auto engine = make();
        ASSERT_TRUE(spooler->resumed);
        EXPECT_TRUE(spooler->resumed->empty()) << "a first run has nothing to resume";
        engine->HandleNewJob(job(4));
        engine->HandleJobComplete(completion(4, 1, 1, 1)); // reported
        engine->HandleNewJob(job(5)); // still printing when the agent ends
        engine->HandleNewJob(job(6));
        engine->HandleJobComplete(completion(6, 3, 1, 1)); // deleted before the end
        engine->HandleNewJob(onColour(job(9)));
        serverUp = false;
        engine->HandleNewJob(job(7));
        engine->HandleJobComplete(completion(7, 2, 2, 1)); // in line in the outbox
    }
    serverUp = true;
    requests.clear();
    spooler->resumed.reset();
    clock = QDateTime(QDate(2026, 12, 13), QTime(10, 0, 0));
    {
        const auto engine = make();
        ASSERT_TRUE(spooler->resumed);
        const ResumePoints& points = *spooler->resumed;
        ASSERT_EQ(points.size(), 2u);
        EXPECT_EQ(points.at("Office").lastJob, 7u);
        EXPECT_EQ(points.at("Office").unsettled, (std::set<quint32>{5}));
        EXPECT_EQ(points.at("Colour").lastJob, 9u);
        EXPECT_EQ(points.at("Colour").unsettled, (std::set<quint32>{9}));

        EXPECT_TRUE(test::ProcessUntil([&] { return engine->Outbox()->isEmpty(); }, 5000));
        requests.clear();
        // Job 5 is reported again by the spooler: it keeps the start the
        // earlier run gave it, so a report sent then names the same job.
        engine->HandleNewJob(job(5));
        engine->HandleJobComplete(completion(5, 1, 1, 1));
        // Given once: the number seen again later is a job of its own.
        engine->HandleNewJob(onColour(job(9)));
        engine->HandleNewJob(onColour(job(9)));
        engine->HandleJobComplete(onColour(completion(9, 1, 1, 1)));
        const QList<QByteArray> reports = sent("18");
        ASSERT_EQ(reports.size(), 2);
        const QLocale italian(QLocale::Italian, QLocale::Italy);
        EXPECT_EQ(ReplyValue(reports[0], "JobID"), QByteArray("5"));
        EXPECT_EQ(ReplyValue(reports[0], "OraInizio"), QByteArray("9:05:07"));
        EXPECT_EQ(ReplyValue(reports[0], "DataInizio"),
            italian.toString(QDate(2026, 12, 12), QLocale::ShortFormat).toLatin1());
        EXPECT_EQ(ReplyValue(reports[1], "JobID"), QByteArray("9"));
        EXPECT_EQ(ReplyValue(reports[1], "OraInizio"), QByteArray("9:05:07"));
        ASSERT_EQ(engine->Jobs().size(), 3u);
        EXPECT_EQ(engine->Jobs()[2].startTime, QTime(10, 0, 0));
        engine->HandleNewJob(job(8)); // still printing when this run ends
    }
    spooler->resumed.reset();
    const auto engine = make();
    ASSERT_TRUE(spooler->resumed);
    EXPECT_EQ(spooler->resumed->at("Office").lastJob, 8u);
    EXPECT_EQ(spooler->resumed->at("Office").unsettled, (std::set<quint32>{8}));
    EXPECT_EQ(spooler->resumed->at("Colour").lastJob, 9u);
    EXPECT_TRUE(spooler->resumed->at("Colour").unsettled.empty());
}

// The same engine over a server that answers only when the test says, in
// any order: no handler waits for a reply.
class EngineAnsweredLaterTest : public EngineOutboxTest {
protected:
    std::unique_ptr<JobEngine> makeAnsweredLater()
    {
        EngineServices s = services();
        s.exchange = [this](const QByteArray& body, const QByteArray&, QObject*, ReplyHandler done) {
            requests.append(body);
            held.append({body, std::move(done)});
        };
        auto engine = std::make_unique<JobEngine>(2, "SRV", std::move(s));
        engine->OnChange = [this](JobEngine*) { ++changes; };
        return engine;
    }
    // Answers the i-th request as the scripted server would now.
    void reply(qsizetype i)
    {
        // A copy: answering may ask more, which moves the list.
        const Held request = held[i];
        request.done(answer(request.body));
    }

    struct Held {
        QByteArray body;
        ReplyHandler done;
    };
    QList<Held> held;
};

TEST_F(EngineAnsweredLaterTest, HandlersReturnAtOnceAndJobsJoinTheListInTheOrderTheyCame)
{
    const auto engine = makeAnsweredLater();
    for (quint32 id = 1; id <= 3; ++id)
        engine->HandleNewJob(job(id));
    ASSERT_EQ(held.size(), 3) << "every look-up is out at once";
    EXPECT_TRUE(engine->Jobs().empty());
    reply(2);
    reply(1);
    EXPECT_TRUE(engine->Jobs().empty()) << "jobs 2 and 3 wait for job 1";
    EXPECT_EQ(changes, 0);
    reply(0);
    ASSERT_EQ(engine->Jobs().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(engine->Jobs()[size_t(i)].jobId, i + 1);
        EXPECT_EQ(engine->Jobs()[size_t(i)].userId, 7);
        EXPECT_EQ(engine->IndexOfJob(i + 1), i);
    }
    EXPECT_EQ(changes, 3);
}

TEST_F(EngineAnsweredLaterTest, ACompletionDuringItsOwnLookupIsHeldUntilTheRecordJoins)
{
    const auto engine = makeAnsweredLater();
    engine->HandleNewJob(job(21));
    engine->HandleJobComplete(completion(21, 4, 4, 1));
    EXPECT_EQ(held.size(), 1) << "no report before the look-up";
    EXPECT_TRUE(engine->Jobs().empty());
    EXPECT_EQ(changes, 0);
    reply(0);
    ASSERT_EQ(engine->Jobs().size(), 1u);
    EXPECT_EQ(engine->Jobs()[0].state, JobStates::Complete);
    EXPECT_EQ(engine->Jobs()[0].pages, 4);
    ASSERT_EQ(held.size(), 2);
    EXPECT_EQ(ReplyValue(held[1].body, "JobID"), QByteArray("21"));
    EXPECT_EQ(ReplyValue(held[1].body, "Pages"), QByteArray("4"));
    reply(1);
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_TRUE(engine->Outbox()->isEmpty());
}

TEST_F(EngineAnsweredLaterTest, ReportsGoOutOneAtATimeAndOneLostOnTheWayStaysAheadOfLaterOnes)
{
    const auto engine = makeAnsweredLater();
    for (quint32 id = 1; id <= 3; ++id)
        engine->HandleNewJob(job(id));
    for (int i = 0; i < 3; ++i)
        reply(i);
    const int listed = changes;
    for (quint32 id = 1; id <= 3; ++id)
        engine->HandleJobComplete(completion(id, 1, 1, 1));
    ASSERT_EQ(held.size(), 4) << "the later reports wait for the first";
    EXPECT_EQ(ReplyValue(held[3].body, "JobID"), QByteArray("1"));
    // Complete at once, a repeat finds nothing to do; the list is told once
    // each report is with the server or in the outbox.
    for (const Job& j : engine->Jobs())
        EXPECT_EQ(j.state, JobStates::Complete);
    EXPECT_EQ(changes, listed);

    serverUp = false;
    reply(3);
    // All three wait, the lost one first, without an exchange of their own.
    EXPECT_EQ(engine->Outbox()->size(), 3);
    EXPECT_EQ(held.size(), 4);
    EXPECT_EQ(changes, listed + 3);
    serverUp = true;
    timers.advance(retryDelayMs);
    ASSERT_EQ(held.size(), 5);
    for (qsizetype i = 4; i < held.size(); ++i)
        reply(i);
    EXPECT_TRUE(engine->Outbox()->isEmpty());
    QList<QByteArray> order;
    for (const QByteArray& report : sent("18"))
        order.append(ReplyValue(report, "JobID"));
    EXPECT_EQ(order, (QList<QByteArray>{"1", "1", "2", "3"}));
}

// An engine that ends (the agent asked to stop, the user logging off) with
// reports not yet acknowledged keeps them in the outbox: the one on its way,
// those in line behind it, and a completed job whose look-up was still out.
// The next start sends them, the one on its way with the same texts, which
// the server recognises if it had it already.
TEST_F(EngineAnsweredLaterTest, ReportsNotAcknowledgedWhenTheEngineEndsWaitInTheOutbox)
{
    spooler = std::make_shared<test::FakeSpooler>();
    spooler->addPrinter("Office");
    QByteArray onItsWay;
    {
        const auto engine = makeAnsweredLater();
        for (quint32 id = 5; id <= 8; ++id)
            engine->HandleNewJob(job(id));
        reply(0);
        reply(1);
        ASSERT_EQ(engine->Jobs().size(), 2u);
        engine->HandleJobComplete(completion(5, 1, 1, 1)); // on its way
        engine->HandleJobComplete(completion(6, 2, 2, 1)); // in line behind it
        engine->HandleJobComplete(completion(7, 3, 3, 1)); // its look-up still out
        ASSERT_EQ(held.size(), 5);
        EXPECT_EQ(ReplyValue(held[4].body, "JobID"), QByteArray("5"));
        onItsWay = held[4].body;
        // Job 8 is still printing: nothing to keep.
    }
    held.clear();
    requests.clear();
    spooler->resumed.reset();
    const auto engine = make();
    ASSERT_TRUE(spooler->resumed);
    EXPECT_EQ(spooler->resumed->at("Office").unsettled, (std::set<quint32>{8}));
    EXPECT_EQ(engine->Outbox()->size(), 3);
    ASSERT_TRUE(test::ProcessUntil([&] { return engine->Outbox()->isEmpty(); }));
    const QList<QByteArray> reports = sent("18");
    ASSERT_EQ(reports.size(), 3);
    EXPECT_EQ(reports[0], onItsWay);
    EXPECT_EQ(ReplyValue(reports[1], "JobID"), QByteArray("6"));
    EXPECT_EQ(ReplyValue(reports[1], "Pages"), QByteArray("2"));
    EXPECT_EQ(ReplyValue(reports[2], "JobID"), QByteArray("7"));
    EXPECT_EQ(ReplyValue(reports[2], "Pages"), QByteArray("3"));
    EXPECT_EQ(ReplyValue(reports[2], "IDUser"), QByteArray("7")) << "looked up again first";
    EXPECT_EQ(sent("17").size(), 1);
}

TEST_F(EngineAnsweredLaterTest, ARefusalWaitingForTheUserDoesNotHoldUpTheReportsBehindIt)
{
    const auto working = answer;
    answer = [working](const QByteArray& body) {
        return ReplyValue(body, "TipoMessaggio") == "18" && ReplyValue(body, "JobID") == "1"
            ? user("ErrorMsg=User 7 is disabled")
            : working(body);
    };
    const auto engine = makeAnsweredLater();
    engine->HandleNewJob(job(1));
    engine->HandleNewJob(job(2));
    reply(0);
    reply(1);
    engine->HandleJobComplete(completion(1, 1, 1, 1));
    engine->HandleJobComplete(completion(2, 1, 1, 1));
    ASSERT_EQ(held.size(), 3);
    bool nextAskedMeanwhile = false;
    whileErrorShown = [&] {
        // A modal notice: the event loop runs until the user closes it.
        nextAskedMeanwhile = test::ProcessUntil([&] { return held.size() == 4; }, 2000);
    };
    reply(2);
    EXPECT_TRUE(nextAskedMeanwhile);
    ASSERT_EQ(held.size(), 4);
    EXPECT_EQ(ReplyValue(held[3].body, "JobID"), QByteArray("2"));
    whileErrorShown = nullptr;
    reply(3);
    test::QuietPeriod(std::chrono::milliseconds(50));
    EXPECT_EQ(held.size(), 4) << "nothing is sent twice";
    EXPECT_EQ(errors, QList<QByteArray>{"1:User 7 is disabled"});
    EXPECT_TRUE(engine->Outbox()->isEmpty());
}
