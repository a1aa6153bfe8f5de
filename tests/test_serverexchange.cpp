/*
 * Drives ServerExchange against a ScriptedServer on loopback. SetUp writes and loads a language
 * file whose entries 274 and 275 supply the texts failed exchanges report, then starts the server;
 * settings() points each exchange at that server with a 600 ms deadline. A parameterised suite
 * feeds scripted chunks and checks outcome, ReplyText and transportFailed together, while the
 * other tests cover the outgoing frame, refused and unknown hosts, the size cap, a large clock,
 * exchanges side by side, a single finished signal, processor use and destruction mid-flight. Most
 * tests block in test::ExchangeToEnd; the rest call start() or Run and pump the loop with
 * test::ProcessUntil.
 */
#include <ctime>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include "i18n/messagetable.h"
#include "net/serverexchange.h"
#include "tests/support/eventloop.h"
#include "tests/support/exchangetoend.h"
#include "tests/support/scriptedserver.h"
#include "tests/support/temphome.h"

using namespace corvessa;
using test::ScriptedServer;

namespace {

// Reply deadline in milliseconds that settings() uses unless told otherwise; the quiet periods
// below wait ShortTimeout + 100, so 700 ms, to be sure a deadline has gone by.
constexpr int ShortTimeout = 600;

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed exchange is expected to leave ReplyText as "ErrorMsg=" followed by one of these
        // texts, for example "ErrorMsg=No reply" from entry 275.
        home.writeLanguageFile("[components]\n[sourcestrings]\n274.eng=Incomplete reply\n275.eng=No reply\n");
        ASSERT_TRUE(LoadLanguage(1));
        // settings() reads the port afterwards, so the server must listen before any test builds
        // its settings; a failed ASSERT here skips the test body.
        ASSERT_TRUE(server.listen());
    }

    // Every exchange built from these settings goes to the fixture's server; tests that need
    // another port or clock copy the result and change it.
    ExchangeSettings settings(int timeout = ShortTimeout) const
    {
        ExchangeSettings s;
        s.port = server.port();
        s.replyTimeoutMs = timeout;
        return s;
    }

    test::TempHome home;
    ScriptedServer server;
};

// One row of the parameterised suite: name labels failures, script is what the server sends, and
// outcome and replyText are what the exchange must end with.
struct ScriptCase {
    const char* name;
    QList<ScriptedServer::Step> script;
    ServerExchange::Outcome outcome;
    const char* replyText;
};

class ExchangeScriptTest : public ExchangeTest, public ::testing::WithParamInterface<ScriptCase> { };

TEST_P(ExchangeScriptTest, EndsWithTheRightOutcome)
{
    const ScriptCase& c = GetParam();
    server.script = c.script;
    // Blocks until the exchange has ended, so the checks below see its final state.
    test::ExchangeToEnd message(UserLookupBody("PC1"), "127.0.0.1", settings());
    EXPECT_EQ(message.outcome(), c.outcome) << c.name;
    EXPECT_EQ(message.ReplyText, QByteArray(c.replyText)) << c.name;
    // The server's own ErrorMsg text still counts as a reply, so transportFailed is expected only
    // for the other outcomes.
    EXPECT_EQ(message.transportFailed(), c.outcome != ServerExchange::Outcome::Reply) << c.name;
}

using O = ServerExchange::Outcome;
// Worked rows: "three chunks" announces 11 and delivers 3 + 4 + 4 bytes, giving "hello world"; a
// second header after 3 of 10 announced bytes drops them and the 2 bytes "ok" become the reply; a
// non-numeric length with nothing after it counts as no reply, but with more bytes after it as
// incomplete.
INSTANTIATE_TEST_SUITE_P(Cases, ExchangeScriptTest,
    ::testing::Values(ScriptCase{"one chunk", {{0, Frame("Name=Anna\r\nLastName=Rossi\r\nIDUser=7")}}, O::Reply,
                          "Name=Anna\r\nLastName=Rossi\r\nIDUser=7"},
        ScriptCase{"three chunks", {{0, "MSGLENGTH=11\r\nhel"}, {40, "lo w"}, {40, "orld"}}, O::Reply, "hello world"},
        ScriptCase{"the server's own refusal is a reply", {{0, Frame("ErrorMsg=Unknown computer PC1")}}, O::Reply,
            "ErrorMsg=Unknown computer PC1"},
        ScriptCase{"header split after MSGLEN", {{0, "MSGLEN"}, {40, "GTH=5\r\nhello"}}, O::Reply, "hello"},
        ScriptCase{"header announcing 0", {{0, "MSGLENGTH=0\r\n"}}, O::NoReply, "ErrorMsg=No reply"},
        ScriptCase{"non-numeric length alone", {{0, "MSGLENGTH=abc\r\nhello"}}, O::NoReply, "ErrorMsg=No reply"},
        ScriptCase{"non-numeric length then more", {{0, "MSGLENGTH=abc\r\nhello"}, {40, "more"}}, O::IncompleteReply,
            "ErrorMsg=Incomplete reply"},
        ScriptCase{
            "more bytes than announced", {{0, "MSGLENGTH=2\r\nokay"}}, O::IncompleteReply, "ErrorMsg=Incomplete reply"},
        ScriptCase{"part of a reply", {{0, "MSGLENGTH=20\r\nhalf"}}, O::IncompleteReply, "ErrorMsg=Incomplete reply"},
        ScriptCase{
            "a header mid-reply restarts it", {{0, "MSGLENGTH=10\r\nabc"}, {40, "MSGLENGTH=2\r\nok"}}, O::Reply, "ok"},
        ScriptCase{"silence", {}, O::NoReply, "ErrorMsg=No reply"}));

TEST_F(ExchangeTest, TheRequestGoesOutAsOneExactFrame)
{
    server.script = {{0, Frame("Esito=OK")}};
    JobReport report;
    report.userId = 3;
    report.jobId = 12;
    report.pages = 2;
    report.printer = "Office";
    report.host = "PC1";
    report.document = "Fattura citt\xE0";
    report.startDate = "12/12/2026";
    report.startTime = "9:05:07";
    // Whatever each body contains, the server must receive exactly Frame(body) and nothing more.
    for (const QByteArray& body : {RegistrationBody(401, "PC1", "127.0.0.1"), UserLookupBody("PC1"),
             JobReportBody(report), ClientConnectedBody("PC1", "127.0.0.1")}) {
        test::ExchangeToEnd message(body, "127.0.0.1", settings());
        EXPECT_EQ(server.received, Frame(body));
    }
    // A host given by name instead of address reaches the same server.
    test::ExchangeToEnd lookup(UserLookupBody("PC1"), "localhost", settings());
    // Frame's header counts the body: "TipoMessaggio=17\r\n" is 18 bytes and "Host=PC1\r\n" is 10,
    // so MSGLENGTH=28.
    EXPECT_EQ(server.received, QByteArray("MSGLENGTH=28\r\nTipoMessaggio=17\r\nHost=PC1\r\n"));
    EXPECT_EQ(lookup.ReplyText, QByteArray("Esito=OK"));
}

TEST_F(ExchangeTest, ARefusedConnectionWaitsOutItsDeadline)
{
    ExchangeSettings s = settings();
    // Nothing listens on this port, so the connection is refused well before the deadline.
    s.port = test::RefusingPort();
    // Timed on the exchange's own clock: a second clock started a fraction
    // of a millisecond apart may read one millisecond short.
    const qint64 started = s.nowMs();
    test::ExchangeToEnd message(UserLookupBody("PC1"), "127.0.0.1", s);
    // A refusal is still expected to hold the exchange until its whole 600 ms deadline has passed.
    EXPECT_GE(s.nowMs() - started, ShortTimeout);
    EXPECT_EQ(message.outcome(), O::NotConnected);
    EXPECT_EQ(message.ReplyText, QByteArray("ErrorMsg=No reply"));
}

TEST_F(ExchangeTest, AnExchangeWhileTheAgentEndsStopsWithoutSpinning)
{
    // Once the application is asked to end, no event loop can run: starting
    // an exchange must return at once, neither waiting for the loop nor
    // reading the clock as fast as it could.
    ExchangeSettings s = settings();
    s.replyTimeoutMs = 2000;
    int clockReads = 0;
    // Counts each clock read, so an exchange polling the clock in a loop shows up as a large
    // count.
    s.nowMs = [&clockReads] {
        ++clockReads;
        return QDateTime::currentMSecsSinceEpoch();
    };
    // Called with no loop running, before the exchange starts, so the exchange must see the end
    // request from the outset.
    QCoreApplication::exit(0);
    QElapsedTimer timer;
    timer.start();
    ServerExchange message(UserLookupBody("PC1"), "127.0.0.1", s);
    message.start();
    // Well under the 2000 ms deadline: the exchange gives up instead of waiting for it.
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_FALSE(message.isFinished());
    EXPECT_TRUE(message.transportFailed());
    // So does a test's own wait for one.
    test::ExchangeToEnd waited(UserLookupBody("PC1"), "127.0.0.1", s);
    EXPECT_FALSE(waited.finished());
    EXPECT_TRUE(waited.transportFailed());
    // Both exchanges together read the clock fewer than 20 times, which rules out polling the
    // deadline.
    EXPECT_LT(clockReads, 20);
    // Let later tests run loops again.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    // exec runs a loop that the zero-delay timer above ends at once.
    QCoreApplication::exec();
}

TEST_F(ExchangeTest, AnUnknownHostIsNotConnected)
{
    // Names under .invalid never resolve, so no connection can be made.
    test::ExchangeToEnd message(UserLookupBody("PC1"), "no-such-host.invalid", settings());
    EXPECT_EQ(message.outcome(), O::NotConnected);
}

TEST_F(ExchangeTest, AReplyOverTheCapEndsAtOnce)
{
    // The header announces one byte more than MaxFrameBody; only two body bytes follow, yet the
    // exchange must end on the header alone.
    server.script = {{0, "MSGLENGTH=" + QByteArray::number(MaxFrameBody + 1) + "\r\nxx"}};
    QElapsedTimer timer;
    timer.start();
    test::ExchangeToEnd message(UserLookupBody("PC1"), "127.0.0.1", settings(20000));
    EXPECT_EQ(message.outcome(), O::IncompleteReply);
    // With a 20000 ms deadline, ending sooner shows the cap, not the timeout, ended it.
    EXPECT_LT(timer.elapsed(), 20000);
}

TEST_F(ExchangeTest, AClockFarPastAnyTickWrapStillTimesRight)
{
    // A 32-bit millisecond tick would have wrapped long before this value.
    QElapsedTimer real;
    real.start();
    ExchangeSettings s = settings();
    // 2^40 ms is 1,099,511,627,776, far past the 4,294,967,296 a 32-bit tick can count, so
    // deadlines must come from differences of this clock.
    s.nowMs = [&real] { return (qint64(1) << 40) + real.elapsed(); };
    test::ExchangeToEnd silent(UserLookupBody("PC1"), "127.0.0.1", s);
    EXPECT_EQ(silent.outcome(), O::NoReply);
    // Silence still takes the full 600 ms of real time: the deadline is neither hit at once nor
    // missed.
    EXPECT_GE(real.elapsed(), ShortTimeout);

    // With the same large clock, a reply sent before the deadline must still be taken.
    server.script = {{20, Frame("ok")}};
    test::ExchangeToEnd answered(UserLookupBody("PC1"), "127.0.0.1", s);
    EXPECT_EQ(answered.ReplyText, QByteArray("ok"));
}

TEST_F(ExchangeTest, ExchangesRunSideBySideEachWithItsOwnState)
{
    ScriptedServer inner;
    ASSERT_TRUE(inner.listen());
    inner.script = {{0, Frame("inner reply")}};
    // The outer reply is scripted at 300 while the second exchange starts at 50 ms, so the inner
    // exchange is expected to end first.
    server.script = {{300, Frame("outer reply")}};
    ExchangeSettings innerSettings = settings();
    innerSettings.port = inner.port();

    // A 3000 ms deadline keeps the outer exchange waiting for its late reply.
    ServerExchange outer(UserLookupBody("PC1"), "127.0.0.1", settings(3000));
    ServerExchange second(UserLookupBody("PC2"), "127.0.0.1", innerSettings);
    QStringList ended;
    QObject::connect(&outer, &ServerExchange::finished, &outer, [&] { ended << QStringLiteral("outer"); });
    QObject::connect(&second, &ServerExchange::finished, &second, [&] { ended << QStringLiteral("inner"); });
    outer.start();
    // Started while the first waits; nothing runs inside anything.
    QTimer::singleShot(50, &second, [&] { second.start(); });
    ASSERT_TRUE(test::ProcessUntil([&] { return outer.isFinished() && second.isFinished(); }, 5000));
    // This order of finished signals shows neither exchange blocked the other.
    EXPECT_EQ(ended, (QStringList{QStringLiteral("inner"), QStringLiteral("outer")}));
    EXPECT_EQ(second.ReplyText, QByteArray("inner reply"));
    EXPECT_EQ(outer.ReplyText, QByteArray("outer reply"));
    // Each server saw only its own request, so neither exchange's request went to the other's
    // server.
    EXPECT_EQ(inner.received, Frame(UserLookupBody("PC2")));
    EXPECT_EQ(server.received, Frame(UserLookupBody("PC1")));
}

TEST_F(ExchangeTest, StartReturnsAtOnceAndFinishedComesOnceFromTheEventLoop)
{
    server.script = {{0, Frame("ok")}};
    ServerExchange message(UserLookupBody("PC1"), "127.0.0.1", settings());
    int finished = 0;
    QObject::connect(&message, &ServerExchange::finished, &message, [&] { ++finished; });
    message.start();
    // A second start must not send another request; connections stays 1 below.
    message.start(); // a second start changes nothing
    // start() does not emit finished synchronously; it must come from the event loop.
    EXPECT_EQ(finished, 0);
    EXPECT_FALSE(message.isFinished());
    ASSERT_TRUE(test::ProcessUntil([&] { return finished > 0; }));
    // Waits past the 600 ms deadline so a late timeout would show as a second finished.
    test::QuietPeriod(std::chrono::milliseconds(ShortTimeout + 100));
    EXPECT_EQ(finished, 1) << "the deadline passing later ends nothing twice";
    EXPECT_EQ(message.ReplyText, QByteArray("ok"));
    EXPECT_EQ(server.connections, 1);
}

// Waiting costs no processor time: the exchange sleeps in the event loop
// until its socket or its deadline has something to say.
TEST_F(ExchangeTest, AWaitUsesNoProcessor)
{
    // Process CPU time in milliseconds: 2 s and 350,000,000 ns give 2000 + 350 = 2350.
    const auto cpuMs = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    };
    const qint64 before = cpuMs();
    QElapsedTimer wall;
    wall.start();
    test::ExchangeToEnd silent(UserLookupBody("PC1"), "127.0.0.1", settings(1500));
    const qint64 used = cpuMs() - before;
    EXPECT_EQ(silent.outcome(), O::NoReply);
    EXPECT_GE(wall.elapsed(), 1500);
    // 150 ms of processor time over 1500 ms of waiting allows at most a tenth of one core.
    EXPECT_LT(used, 150) << used << " ms of processor time in " << wall.elapsed() << " ms";
}

TEST_F(ExchangeTest, ARunningExchangeDestroyedEndsUnheardAndClosesItsConnection)
{
    ServerExchange* message = new ServerExchange(UserLookupBody("PC1"), "127.0.0.1", settings(3000));
    bool finished = false;
    QObject::connect(message, &ServerExchange::finished, message, [&] { finished = true; });
    message->start();
    // Waits until the request has arrived, so the exchange is mid-flight when deleted.
    ASSERT_TRUE(test::ProcessUntil([&] { return server.received == Frame(UserLookupBody("PC1")); }));
    // Deleting it before any reply must close its socket and emit nothing.
    delete message;
    EXPECT_TRUE(test::ProcessUntil([&] { return server.peerClosed; }));
    EXPECT_FALSE(finished);
}

TEST_F(ExchangeTest, RunHandsOverTheEndOnceAndGoesWithItsContext)
{
    server.script = {{0, Frame("ok")}};
    auto context = std::make_unique<QObject>();
    QList<QByteArray> replies;
    // Run creates the exchange under context and calls the callback when it ends.
    ServerExchange::Run(UserLookupBody("PC1"), "127.0.0.1", settings(), context.get(),
        [&](const ServerExchange& exchange) { replies.append(exchange.ReplyText); });
    ASSERT_TRUE(test::ProcessUntil([&] { return !replies.isEmpty(); }));
    // Exactly one entry: the callback ran once.
    EXPECT_EQ(replies, QList<QByteArray>{"ok"});
    // The exchange has gone afterwards.
    EXPECT_TRUE(test::ProcessUntil([&] { return context->children().isEmpty(); }));

    // A context that goes first takes its exchange along: nothing is told.
    server.script = {};
    // Empty script: the server never answers, so only context going away can end this exchange.
    ServerExchange::Run(UserLookupBody("PC2"), "127.0.0.1", settings(), context.get(),
        [&](const ServerExchange& exchange) { replies.append(exchange.ReplyText); });
    ASSERT_TRUE(test::ProcessUntil([&] { return server.received == Frame(UserLookupBody("PC2")); }));
    // Cleared because the first exchange's closing already set it.
    server.peerClosed = false;
    // Destroying context takes the running exchange with it, which must close its connection.
    context.reset();
    EXPECT_TRUE(test::ProcessUntil([&] { return server.peerClosed; }));
    test::QuietPeriod(std::chrono::milliseconds(ShortTimeout + 100));
    // Still one: neither the destruction nor the passed deadline called the callback.
    EXPECT_EQ(replies.size(), 1);
}

TEST_F(ExchangeTest, TheConnectionClosesWithTheObject)
{
    server.script = {{0, Frame("ok")}};
    {
        test::ExchangeToEnd message(UserLookupBody("PC1"), "127.0.0.1", settings());
        // The reply has arrived, so only the object still holds the connection open.
        ASSERT_EQ(message.ReplyText, QByteArray("ok"));
    }
    // Leaving the scope destroyed the object, and the server must see the connection close.
    EXPECT_TRUE(test::ProcessUntil([&] { return server.peerClosed; }));
}

} // namespace
