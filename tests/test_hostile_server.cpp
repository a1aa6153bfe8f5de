// Servers that misbehave on purpose: a user look-up still ends by its
// deadline with the right message, memory stays bounded however much the
// peer pushes, and the event loop keeps running meanwhile. Each case prints
// its figures on a line beginning with "HOSTILE".
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include <unistd.h>

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/core/agentconfig.h"
#include "app/core/serverconnection.h"
#include "i18n/messagetable.h"
#include "net/serverexchange.h"
#include "tests/support/eventloop.h"
#include "tests/support/exchangetoend.h"
#include "tests/support/hostilepeer.h"
#include "tests/support/recordingautorun.h"
#include "tests/support/recordingdialogs.h"
#include "tests/support/temphome.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORVESSA_HOSTILE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVESSA_HOSTILE_ASAN 1
#endif
#endif
#ifdef CORVESSA_HOSTILE_ASAN
// The sanitizer keeps freed blocks in a quarantine of 256 MiB before reusing
// them, which would read as growth here; a small one keeps the bound honest.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}
#endif

using namespace corvessa;
using test::caseName;
using test::HostilePeer;

namespace {

const char* messageOf(ServerExchange::Outcome outcome)
{
    switch (outcome) {
    case ServerExchange::Outcome::Reply:
        return "reply";
    case ServerExchange::Outcome::IncompleteReply:
        return "274";
    case ServerExchange::Outcome::NotConnected:
    case ServerExchange::Outcome::NoReply:
    case ServerExchange::Outcome::Failed:
        break;
    }
    return "275";
}

constexpr qint64 MemoryBoundKiB = 64 * 1024;
constexpr qint64 LoopGapBoundMs = 1000;
// A functional bound, not a performance goal: the exchange ends at its
// deadline, give or take a loaded machine.
constexpr qint64 DeadlineSlackMs = 2000;
constexpr qint64 FloodTarget = qint64(1024) * 1024 * 1024;

// Ticks every 20 ms; the largest gap between ticks (the last one to the end
// included) shows whether anything held the event loop up.
class LoopWatch {
public:
    LoopWatch()
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_tick, &QTimer::timeout, &m_tick, [this] { note(); });
        m_clock.start();
        m_tick.start(20);
    }
    qint64 stop()
    {
        note();
        m_tick.stop();
        return m_largest;
    }
    int ticks() const
    {
        return m_ticks;
    }

private:
    void note()
    {
        const qint64 now = m_clock.elapsed();
        m_largest = std::max(m_largest, now - m_last);
        m_last = now;
        ++m_ticks;
    }
    QTimer m_tick;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_largest = 0;
    int m_ticks = 0;
};

// The peak resident set of this process from now on.
class PeakMemory {
public:
    PeakMemory()
    {
        m_reset = test::ResetPeakResident(::getpid());
        m_base = test::StatusKiB(::getpid(), m_reset ? "VmHWM" : "VmRSS");
    }
    bool valid() const
    {
        return m_base > 0;
    }
    qint64 peakKiB() const
    {
        return test::StatusKiB(::getpid(), "VmHWM");
    }
    qint64 growthKiB() const
    {
        return peakKiB() - m_base;
    }

private:
    bool m_reset = false;
    qint64 m_base = -1;
};

class HostileExchangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home.writeLanguageFile("[components]\n[sourcestrings]\n274.eng=Incomplete reply\n275.eng=No reply\n");
        ASSERT_TRUE(LoadLanguage(1));
    }
    test::TempHome home;
};

using O = ServerExchange::Outcome;
using B = HostilePeer::Behaviour;

struct HostileCase {
    const char* name;
    HostilePeer::Plan plan;
    O outcome;
    const char* replyText;
    // What the peer must at least have pushed for the case to mean anything.
    qint64 minPushed;
};

class HostileLookupTest : public HostileExchangeTest, public ::testing::WithParamInterface<HostileCase> { };

TEST_P(HostileLookupTest, EndsByItsDeadlineWithBoundedMemoryAndARunningLoop)
{
    const HostileCase& c = GetParam();
    HostilePeer peer(c.plan);
    ASSERT_TRUE(peer.listen());
    ExchangeSettings settings;
    settings.port = peer.port();

    const PeakMemory memory;
    ASSERT_TRUE(memory.valid());
    LoopWatch watch;
    QElapsedTimer clock;
    clock.start();
    O outcome = O::Failed;
    QByteArray replyText;
    {
        const test::ExchangeToEnd lookup(UserLookupBody("PC1"), "127.0.0.1", settings);
        outcome = lookup.outcome();
        replyText = lookup.ReplyText;
    }
    const qint64 endMs = clock.elapsed();
    const qint64 largestGap = watch.stop();
    const qint64 growth = memory.growthKiB();
    std::printf("HOSTILE exchange case=\"%s\" outcome=%s end_ms=%lld deadline_ms=%d peak_rss_kib=%lld "
                "peak_growth_kib=%lld pushed_bytes=%lld max_loop_gap_ms=%lld\n",
        c.name, messageOf(outcome), qint64(endMs), settings.replyTimeoutMs, qint64(memory.peakKiB()), qint64(growth),
        qint64(peer.bytesPushed()), qint64(largestGap));
    std::fflush(stdout);

    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(replyText, QByteArray(c.replyText)) << c.name;
    EXPECT_LE(endMs, settings.replyTimeoutMs + DeadlineSlackMs) << c.name;
    EXPECT_LT(growth, MemoryBoundKiB) << c.name;
    EXPECT_LT(largestGap, LoopGapBoundMs) << c.name;
    EXPECT_GE(peer.bytesPushed(), c.minPushed) << c.name;
    // The exchange leaves nothing open behind it.
    EXPECT_TRUE(test::ProcessUntil([&] { return peer.closedByClient() == 1; }, 3000)) << c.name;
}

HostilePeer::Plan plan(QByteArray first, B then, QByteArray stream = "x", bool readRequest = true)
{
    return HostilePeer::Plan{readRequest, std::move(first), then, std::move(stream)};
}

const QByteArray OverTheCap = "MSGLENGTH=" + QByteArray::number(MaxFrameBody + 1) + "\r\n";

INSTANTIATE_TEST_SUITE_P(Peers, HostileLookupTest,
    ::testing::Values(
        // Ten digits are no length: the header goes, and what follows it
        // counts as reply bytes until they pass the cap.
        HostileCase{"announces 4000000000 then floods", plan("MSGLENGTH=4000000000\r\n", B::Flood), O::IncompleteReply,
            "ErrorMsg=Incomplete reply", MaxFrameBody},
        HostileCase{"announces one byte over the cap then floods", plan(OverTheCap, B::Flood), O::IncompleteReply,
            "ErrorMsg=Incomplete reply", 0},
        HostileCase{"announces one byte over the cap then keeps still", plan(OverTheCap + "abc", B::Silent),
            O::IncompleteReply, "ErrorMsg=Incomplete reply", 0},
        HostileCase{
            "drips junk one byte a second", plan({}, B::Drip), O::IncompleteReply, "ErrorMsg=Incomplete reply", 1},
        HostileCase{"drips a good frame one byte a second", plan({}, B::Drip, Frame("Name=Anna\r\nIDUser=7")),
            O::IncompleteReply, "ErrorMsg=Incomplete reply", 1},
        HostileCase{"floods without a header", plan({}, B::Flood), O::IncompleteReply, "ErrorMsg=Incomplete reply",
            MaxFrameBody},
        HostileCase{"floods after a valid header", plan("MSGLENGTH=100\r\n", B::Flood), O::IncompleteReply,
            "ErrorMsg=Incomplete reply", MaxFrameBody},
        HostileCase{"accepts, never reads, never answers", plan({}, B::Silent, "x", false), O::NoReply,
            "ErrorMsg=No reply", 0}),
    caseName<HostileCase>);

// ---- The persistent connection ---------------------------------------------

class HostileConnectionTest : public HostileExchangeTest {
protected:
    std::unique_ptr<ServerConnection> connect(AgentConfig& config, quint16 port)
    {
        ServerConnection::Hooks hooks;
        hooks.localHostName = [] { return QByteArray("AGENTPC"); };
        hooks.resolveHostIP = [](const QByteArray&) { return QByteArray("127.0.0.1"); };
        ConnectionSettings settings;
        settings.port = port;
        settings.exchange.port = port;
        auto connection = std::make_unique<ServerConnection>(config, dialogs, hooks, settings);
        connection->CreateServerSocket();
        return connection;
    }
    test::RecordingAutorun autorun;
    test::RecordingDialogs dialogs;
};

TEST_F(HostileConnectionTest, AServerFloodingThePersistentConnectionLeavesMemoryBounded)
{
    // The registration is answered; the connection that carried the notice
    // (23) is then flooded once the baseline is taken.
    // The connection comes first, the registration's own second.
    HostilePeer peer([](int connection) {
        if (connection == 1)
            return HostilePeer::Plan{true, {}, B::Flood, "MSGLENGTH=5\r\nhello"};
        return HostilePeer::Plan{true, Frame("Esito=OK"), B::Silent, {}};
    });
    peer.holdBack();
    ASSERT_TRUE(peer.listen());
    ConfigEnvironment env;
    env.autorun = &autorun;
    env.loadLanguage = [](int) { return true; };
    AgentConfig config(env);
    config.Server = "127.0.0.1";
    const auto connection = connect(config, peer.port());
    ASSERT_TRUE(connection->EnsureServerConnection()) << dialogs.log.join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(test::ProcessUntil([&] { return peer.requestsRead() == 2; }, 5000));

    const PeakMemory memory;
    ASSERT_TRUE(memory.valid());
    LoopWatch watch;
    QElapsedTimer clock;
    clock.start();
    peer.release();
    test::ProcessUntil([&] { return peer.bytesPushed() >= FloodTarget; }, 60000);
    const qint64 endMs = clock.elapsed();
    const qint64 largestGap = watch.stop();
    const qint64 growth = memory.growthKiB();
    std::printf("HOSTILE connection case=\"persistent connection flooded\" run_ms=%lld peak_rss_kib=%lld "
                "peak_growth_kib=%lld pushed_bytes=%lld max_loop_gap_ms=%lld\n",
        qint64(endMs), qint64(memory.peakKiB()), qint64(growth), qint64(peer.bytesPushed()), qint64(largestGap));
    std::fflush(stdout);

    ASSERT_GE(peer.bytesPushed(), FloodTarget) << "too little pushed for the memory check to mean anything";
    EXPECT_LT(growth, MemoryBoundKiB);
    EXPECT_LT(largestGap, LoopGapBoundMs);
    // What the server sends is dropped, not taken for a broken connection.
    EXPECT_TRUE(connection->isConnected());
    EXPECT_TRUE(dialogs.log.isEmpty()) << dialogs.log.join(QLatin1Char('|')).toStdString();
}

} // namespace
