// The real agent against a server that misbehaves on purpose: its memory
// stays bounded while the server floods the persistent connection, and it
// still ends promptly when asked. Figures go to lines beginning "HOSTILE".
#include <cctype>
#include <csignal>
#include <cstdio>
#include <string>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include "common/product.h"
#include "net/protocol.h"
#include "tests/support/agentenvironment.h"
#include "tests/support/hostilepeer.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

namespace {

using corvessa::test::caseName;
using corvessa::test::HostilePeer;
using corvessa::test::shippedMessage;
using corvessa::test::TempHome;
using corvessa::test::waitUntil;
using B = HostilePeer::Behaviour;

constexpr qint64 MemoryBoundKiB = 64 * 1024;
constexpr qint64 FloodTarget = qint64(1024) * 1024 * 1024;
// Functional bounds, not performance goals.
constexpr int PromptEndMs = 5000;
constexpr int DeadlineSlackMs = 2000;

// An agent with a profile of its own whose INI names the peer's address.
class HostileAgent {
public:
    explicit HostileAgent(const QString& address)
    {
        home.installLanguageFile(corvessa::test::shippedLanguageFile());
        corvessa::test::writeFile(home.config()
                + QStringLiteral("/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/CorvessaPrinterMonitor.ini"),
            "[Misc]\r\nServer=" + address.toLatin1() + "\r\nAutoRun=0\r\nLanguage=eng\r\n");
        log = home.root() + QStringLiteral("/dialogs.log");
        list = home.root() + QStringLiteral("/joblist.txt");
        QProcessEnvironment env = corvessa::test::agentEnvironment(home, log);
        // Written for the first time as the start-up ends.
        env.insert(QStringLiteral("CORVESSA_JOBLIST_LOG"), list);
        // A sanitizer build would hold 256 MiB of freed blocks in quarantine,
        // which would read as growth; elsewhere the variable means nothing.
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
            asan + (asan.isEmpty() ? QString() : QStringLiteral(":")) + QStringLiteral("quarantine_size_mb=16"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    }
    ~HostileAgent()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    bool start()
    {
        process.start(QStringLiteral(CORVESSA_AGENT_PATH), {});
        return process.waitForStarted(10000);
    }
    qint64 pid() const
    {
        return process.processId();
    }
    // Milliseconds from SIGTERM to the end, -1 when it did not end in time.
    qint64 terminate()
    {
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(process.processId()), SIGTERM);
        if (!process.waitForFinished(PromptEndMs))
            return -1;
        return clock.elapsed();
    }
    // Whether the start-up has ended: the engine runs, its list is written
    // and the main thread sleeps, which it then does in its event loop only.
    bool startedUp() const
    {
        if (!QFileInfo::exists(list))
            return false;
        QFile stat(QStringLiteral("/proc/%1/task/%1/stat").arg(pid()));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        // "pid (name) state ...": the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const qsizetype nameEnd = line.lastIndexOf(')');
        return nameEnd > 0 && line.mid(nameEnd + 2, 1) == "S";
    }
    // What the agent showed; "" when it showed nothing.
    QByteArray dialogs() const
    {
        return QFileInfo::exists(log) ? corvessa::test::readFile(log) : QByteArray();
    }

    TempHome home;
    QString log;
    QString list;
    QProcess process;
};

struct AgentCase {
    const char* name;
    // What the server does on the persistent connection once the agent is
    // registered.
    HostilePeer::Plan persistent;
    // How long it goes on doing it, unless it pushed FloodTarget first.
    int runMs;
    qint64 minPushed;
};

class HostileAgentTest : public ::testing::TestWithParam<AgentCase> { };

TEST_P(HostileAgentTest, KeepsBoundedMemoryAndEndsPromptlyOnRequest)
{
    const AgentCase& c = GetParam();
    const QString address = corvessa::test::testAddress();
    // The persistent connection comes first; the registration's exchange
    // comes second and is answered; anything later keeps still.
    HostilePeer peer([&c](int connection) {
        if (connection == 1)
            return c.persistent;
        if (connection == 2)
            return HostilePeer::Plan{true, corvessa::Frame("Esito=OK"), B::Silent, {}};
        return HostilePeer::Plan{false, {}, B::Silent, {}};
    });
    peer.holdBack();
    ASSERT_TRUE(peer.listen(address.toLatin1().constData(), corvessa::ServerPort))
        << "is something else listening on " << address.toStdString() << ":9393?";
    HostileAgent agent(address);
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(waitUntil([&] { return peer.firstsSent() == 1; }, 30000)) << "the agent never registered";
    // The start-up ends (engine, job list) before the baseline.
    ASSERT_TRUE(waitUntil([&] { return agent.startedUp(); }, 30000)) << "the start-up did not end";
    ASSERT_EQ(agent.process.state(), QProcess::Running) << agent.dialogs().toStdString();

    ASSERT_TRUE(corvessa::test::ResetPeakResident(agent.pid()));
    const qint64 base = corvessa::test::StatusKiB(agent.pid(), "VmHWM");
    ASSERT_GT(base, 0);
    QElapsedTimer clock;
    clock.start();
    peer.release();
    waitUntil([&] { return peer.bytesPushed() >= FloodTarget; }, c.runMs);
    const qint64 runMs = clock.elapsed();
    const qint64 peak = corvessa::test::StatusKiB(agent.pid(), "VmHWM");
    EXPECT_EQ(agent.process.state(), QProcess::Running) << c.name;
    const qint64 endMs = agent.terminate();
    std::printf("HOSTILE agent case=\"%s\" run_ms=%lld agent_peak_rss_kib=%lld agent_peak_growth_kib=%lld "
                "pushed_bytes=%lld sigterm_to_end_ms=%lld\n",
        c.name, qint64(runMs), qint64(peak), qint64(peak - base), qint64(peer.bytesPushed()), qint64(endMs));
    std::fflush(stdout);

    EXPECT_GE(peer.bytesPushed(), c.minPushed) << c.name;
    EXPECT_LT(peak - base, MemoryBoundKiB) << c.name;
    ASSERT_GE(endMs, 0) << c.name << ": the agent did not end within " << PromptEndMs << " ms of SIGTERM";
    EXPECT_EQ(agent.process.exitStatus(), QProcess::NormalExit) << c.name;
    EXPECT_EQ(agent.process.exitCode(), 0) << c.name;
    // Nothing the server did reached the user.
    EXPECT_TRUE(agent.dialogs().isEmpty()) << c.name << ": " << agent.dialogs().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileAgentTest,
    ::testing::Values(AgentCase{"floods the persistent connection",
                          HostilePeer::Plan{true, {}, B::Flood, "MSGLENGTH=5\r\nhello"}, 60000, FloodTarget},
        AgentCase{"floods junk without a header", HostilePeer::Plan{true, {}, B::Flood, "x"}, 60000, FloodTarget},
        AgentCase{"drips on the persistent connection", HostilePeer::Plan{true, {}, B::Drip, "x"}, 3000, 2},
        AgentCase{"never reads nor answers", HostilePeer::Plan{false, {}, B::Silent, {}}, 3000, 0}),
    caseName<AgentCase>);

// A server that accepts and never answers the registration: the start ends
// with message 275 by the exchange's deadline, or at once when asked to.
struct SilentCase {
    const char* name;
    bool terminate;
};

class HostileAgentStartTest : public ::testing::TestWithParam<SilentCase> { };

TEST_P(HostileAgentStartTest, AnUnansweredRegistrationEndsTheStart)
{
    const SilentCase& c = GetParam();
    const QString address = corvessa::test::testAddress();
    // The registration's request is read, so the test knows when the agent
    // waits for the answer; the persistent connection keeps still.
    HostilePeer peer([](int connection) { return HostilePeer::Plan{connection == 2, {}, B::Silent, {}}; });
    ASSERT_TRUE(peer.listen(address.toLatin1().constData(), corvessa::ServerPort))
        << "is something else listening on " << address.toStdString() << ":9393?";
    HostileAgent agent(address);
    ASSERT_TRUE(agent.start());
    // The second connection is the registration's exchange.
    ASSERT_TRUE(waitUntil([&] { return peer.connections() == 2; }, 30000));
    QElapsedTimer clock;
    clock.start();
    qint64 endMs = -1;
    if (c.terminate) {
        ASSERT_TRUE(waitUntil([&] { return peer.requestsRead() == 1; }, 30000)) << "no registration came";
        endMs = agent.terminate();
    } else if (agent.process.waitForFinished(corvessa::ReplyTimeoutMs + DeadlineSlackMs)) {
        endMs = clock.elapsed();
    }
    std::printf("HOSTILE agent case=\"registration never answered, %s\" end_ms=%lld deadline_ms=%d\n", c.name,
        qint64(endMs), corvessa::ReplyTimeoutMs);
    std::fflush(stdout);

    ASSERT_GE(endMs, 0) << c.name;
    EXPECT_EQ(agent.process.exitStatus(), QProcess::NormalExit) << c.name;
    EXPECT_EQ(agent.process.exitCode(), 0) << c.name;
    if (c.terminate) {
        // The deadline had seconds still to run: the request cut the wait short.
        EXPECT_LT(endMs, 2000) << c.name;
    } else {
        const QByteArray noReply = shippedMessage("275.eng");
        ASSERT_FALSE(noReply.isEmpty());
        EXPECT_TRUE(agent.dialogs().contains(noReply)) << c.name << ": " << agent.dialogs().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileAgentStartTest,
    ::testing::Values(SilentCase{"left to its deadline", false}, SilentCase{"asked to end meanwhile", true}),
    caseName<SilentCase>);

} // namespace
