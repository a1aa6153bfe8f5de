// The engine's line of exchanges: started in order, a bounded number at
// once, each reply to its own request, nothing told once the line is gone.
#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "i18n/messagetable.h"
#include "monitor/exchangequeue.h"
#include "net/protocol.h"
#include "net/serverexchange.h"
#include "tests/support/eventloop.h"
#include "tests/support/scriptedserver.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// A stand-in server that keeps every request and its `done` until the test
// answers it.
struct HeldExchanges {
    struct Held {
        QByteArray body;
        QByteArray server;
        ReplyHandler done;
    };
    QList<Held> started;

    ExchangeFunction function()
    {
        return [this](const QByteArray& body, const QByteArray& server, QObject*, ReplyHandler done) {
            started.append({body, server, std::move(done)});
        };
    }
    void answer(int i, const QByteArray& text)
    {
        started[i].done({text, false});
    }
};

TEST(ExchangeQueueTest, StartsInOrderABoundedNumberAtOnceAndHandsEachReplyToItsOwnRequest)
{
    HeldExchanges server;
    ExchangeQueue queue(server.function(), "SRV", 3);
    QList<QByteArray> replies;
    for (int i = 0; i < 6; ++i)
        queue.ask("request " + QByteArray::number(i),
            [&replies, i](const ExchangeReply& reply) { replies.append(QByteArray::number(i) + '=' + reply.text); });
    ASSERT_EQ(server.started.size(), 3);
    EXPECT_EQ(queue.running(), 3);
    EXPECT_EQ(queue.waiting(), 3);
    EXPECT_EQ(server.started[0].server, QByteArray("SRV"));

    // Answered out of order: each reply goes to its own request, and every
    // answer lets the next in line start.
    server.answer(2, "c");
    server.answer(0, "a");
    ASSERT_EQ(server.started.size(), 5);
    server.answer(1, "b");
    ASSERT_EQ(server.started.size(), 6);
    EXPECT_EQ(queue.waiting(), 0);
    for (int i = 3; i < 6; ++i)
        server.answer(i, QByteArray(1, char('a' + i)));
    QList<QByteArray> bodies;
    for (const HeldExchanges::Held& held : server.started)
        bodies.append(held.body);
    EXPECT_EQ(
        bodies, (QList<QByteArray>{"request 0", "request 1", "request 2", "request 3", "request 4", "request 5"}));
    EXPECT_EQ(replies, (QList<QByteArray>{"2=c", "0=a", "1=b", "3=d", "4=e", "5=f"}));
    EXPECT_EQ(queue.running(), 0);
    // A second answer to the same request is not taken.
    server.answer(0, "again");
    EXPECT_EQ(replies.size(), 6);
}

// Where a local variable of each handler lies: how far apart they are
// shows whether answers given at once piled frames on one another.
TEST(ExchangeQueueTest, AnswersGivenAtOnceNeverDeepenTheStack)
{
    int asked = 0;
    ExchangeQueue queue(
        [&asked](const QByteArray&, const QByteArray&, QObject*, const ReplyHandler& done) {
            ++asked;
            done({"Esito=OK", false});
        },
        "SRV", 8);
    const int chain = 100000;
    int handled = 0;
    quintptr lowest = ~quintptr(0);
    quintptr highest = 0;
    std::function<void(const ExchangeReply&)> next = [&](const ExchangeReply& reply) {
        const int marker = 0;
        lowest = std::min(lowest, quintptr(&marker));
        highest = std::max(highest, quintptr(&marker));
        EXPECT_EQ(reply.text, QByteArray("Esito=OK"));
        // Each handler asks for the next, as a resend pass does.
        if (++handled < chain)
            queue.ask("next", next);
    };
    queue.ask("first", next);
    EXPECT_EQ(handled, chain);
    EXPECT_EQ(asked, chain);
    EXPECT_LT(highest - lowest, quintptr(4096)) << "the handlers ran inside one another";
}

TEST(ExchangeQueueTest, NothingIsToldOnceTheQueueIsGone)
{
    HeldExchanges server;
    int handled = 0;
    {
        ExchangeQueue queue(server.function(), "SRV", 1);
        queue.ask("running", [&handled](const ExchangeReply&) { ++handled; });
        queue.ask("waiting", [&handled](const ExchangeReply&) { ++handled; });
        ASSERT_EQ(server.started.size(), 1);
    }
    // A stand-in that answers late finds no one to tell.
    server.answer(0, "late");
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(server.started.size(), 1) << "the request in line was dropped, not started";
}

TEST(ExchangeQueueTest, AHandlerThatThrowsDoesNotStallTheRequestsBehindIt)
{
    HeldExchanges server;
    ExchangeQueue queue(server.function(), "SRV", 1);
    bool secondAnswered = false;
    queue.ask("first", [](const ExchangeReply&) { throw std::runtime_error("handler failed"); });
    queue.ask("second", [&secondAnswered](const ExchangeReply&) { secondAnswered = true; });
    ASSERT_EQ(server.started.size(), 1);
    EXPECT_THROW(server.answer(0, "a"), std::runtime_error);
    // The next starts from the event loop.
    ASSERT_TRUE(test::ProcessUntil([&] { return server.started.size() == 2; }));
    server.answer(1, "b");
    EXPECT_TRUE(secondAnswered);
}

TEST(ExchangeQueueTest, AnExchangeThatCannotStartIsAnsweredAsFailedOnTheWay)
{
    test::TempHome home;
    home.writeLanguageFile("[components]\n[sourcestrings]\n275.eng=No reply\n");
    ASSERT_TRUE(LoadLanguage(1));
    int attempts = 0;
    ExchangeQueue queue(
        [&attempts](const QByteArray&, const QByteArray&, QObject*, const ReplyHandler&) {
            ++attempts;
            throw std::bad_alloc();
        },
        "SRV", 1);
    QList<ExchangeReply> replies;
    queue.ask("one", [&replies](const ExchangeReply& reply) { replies.append(reply); });
    queue.ask("two", [&replies](const ExchangeReply& reply) { replies.append(reply); });
    EXPECT_EQ(attempts, 2);
    ASSERT_EQ(replies.size(), 2);
    for (const ExchangeReply& reply : replies) {
        EXPECT_TRUE(reply.transportFailed);
        EXPECT_EQ(reply.text, QByteArray("ErrorMsg=No reply"));
    }
    EXPECT_EQ(queue.running(), 0);
}

// With the agent's own exchanges: a queue that goes drops the connections
// still running, and their replies reach no one.
TEST(ExchangeQueueTest, ServerExchangesRunningWhenTheQueueGoesAreDropped)
{
    test::ScriptedServer server;
    ASSERT_TRUE(server.listen());
    ExchangeSettings settings;
    settings.port = server.port();
    settings.replyTimeoutMs = 3000;
    const auto run = [settings](const QByteArray& body, const QByteArray& host, QObject* context, ReplyHandler done) {
        ServerExchange::Run(body, host, settings, context, [done = std::move(done)](const ServerExchange& exchange) {
            done({exchange.ReplyText, exchange.transportFailed()});
        });
    };
    int handled = 0;
    auto queue = std::make_unique<ExchangeQueue>(run, "127.0.0.1", 8);
    queue->ask(UserLookupBody("PC1"), [&handled](const ExchangeReply&) { ++handled; });
    ASSERT_TRUE(test::ProcessUntil([&] { return server.received == Frame(UserLookupBody("PC1")); }));
    queue.reset();
    EXPECT_TRUE(test::ProcessUntil([&] { return server.peerClosed; }));
    EXPECT_EQ(handled, 0);
}

} // namespace
