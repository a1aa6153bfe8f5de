// The agent's start without a window: the default INI, the update offer,
// crash report settings, registration and the engine, against the
// reference server in this process.
#include <QCoreApplication>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "app/core/agent.h"
#include "app/core/agentconfig.h"
#include "crash/crashreporter.h"
#include "i18n/messagetable.h"
#include "tests/support/eventloop.h"
#include "tests/support/jobevent.h"
#include "tests/support/localserver.h"
#include "tests/support/recordingdialogs.h"
#include "tests/support/scriptedengine.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// Each test gets a fresh temporary home and a "program" folder inside it, and builds its Agent
// through make, so no test reaches the real home, network or windows.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The language file holds only message 295; the crash test expects the reporter's body to
        // be exactly this text. Language 1 is the number the configuration tests load for
        // "Language=eng".
        home.writeLanguageFile("[components]\n[sourcestrings]\n295.eng=What were you doing?\n");
        ASSERT_TRUE(LoadLanguage(1));
        // Create looks for the default CorvessaPrinterMonitor.ini in this folder; the first test
        // writes it here before the agent exists.
        program = home.root() + QStringLiteral("/program");
    }

    // An empty offerUpdate and a null reporter are the defaults; only the creation and update
    // tests pass their own.
    std::unique_ptr<Agent> make(
        AgentConfig& config, std::function<bool()> offerUpdate = {}, CrashReporter* reporter = nullptr)
    {
        Agent::Hooks hooks;
        // A fixed host name and IP keep registration the same on every machine.
        hooks.connection.localHostName = [] { return QByteArray("AGENTPC"); };
        hooks.connection.resolveHostIP = [](const QByteArray&) { return QByteArray("10.0.0.7"); };
        // The search only logs "search" and returns an empty name, which the agent takes as
        // nothing found; NoServerEndsTheStartAndTheLoop relies on both.
        hooks.connection.searchServer = [this](QTcpSocket&, QTimer&) {
            dialogs.log.append(QStringLiteral("search"));
            return QByteArray();
        };
        // Opening the configuration only leaves "configuration" in the log, so an empty log proves
        // neither the search nor the configuration was reached.
        hooks.connection.openConfiguration = [this] { dialogs.log.append(QStringLiteral("configuration")); };
        hooks.connection.showMainWindow = [] {};
        hooks.offerUpdate = std::move(offerUpdate);
        auto agent = std::make_unique<Agent>(config, dialogs, std::move(hooks), Agent::Environment{program, reporter});
        ConnectionSettings settings;
        // Short waits of 500 ms to connect, 100 ms between tries and 500 ms for a reply keep a
        // start against an absent server quick.
        settings.connectWaitMs = 500;
        settings.retryMs = 100;
        settings.exchange.replyTimeoutMs = 500;
        agent->connection().setSettings(settings);
        // The agent is the receiver as well as the sender, so the connection ends with the agent.
        QObject::connect(
            agent.get(), &Agent::engineStarted, agent.get(), [this](JobEngine* engine) { started.append(engine); });
        return agent;
    }

    test::TempHome home;
    test::RecordingDialogs dialogs;
    QString program;
    // Every engine the agent said it started, in order.
    QList<JobEngine*> started;
};

TEST_F(AgentTest, CreationCopiesTheDefaultIniAndSetsTheCrashMail)
{
    test::writeFile(program + QStringLiteral("/CorvessaPrinterMonitor.ini"), "[Misc]\nServer=DEFAULT\n");
    AgentConfig config;
    const QString ini = config.GetIniFileName();
    ASSERT_FALSE(ini.isEmpty());
    // The name is known before Create, but the file is not there yet; Create must copy it from the
    // program folder.
    ASSERT_FALSE(QFileInfo::exists(ini));
    CrashReporterSettings settings;
    settings.versionText = "4.01";
    CrashReporter reporter(settings);
    int offers = 0;
    // The comma expression counts the call, then answers false (no update downloaded), so
    // updateEndsAgent stays false.
    const auto agent = make(
        config, [&] { return ++offers, false; }, &reporter);

    agent->Create();
    EXPECT_EQ(test::readFile(ini), QByteArray("[Misc]\nServer=DEFAULT\n"));
    EXPECT_EQ(offers, 1);
    EXPECT_FALSE(agent->updateEndsAgent());
    // The subject joins the product name with versionText "4.01" from the reporter's settings; the
    // body is message 295 from SetUp.
    EXPECT_EQ(reporter.Options().subject, QByteArray("Bug Report Corvessa Printer Monitor 4.01"));
    EXPECT_EQ(reporter.Options().body, QByteArray("What were you doing?"));
    EXPECT_EQ(Agent::Title(),
        QStringLiteral("Corvessa Printer Monitor ") + QString::fromLatin1(AgentConfig::GetVersionText()));

    // A user's own file is never replaced.
    test::writeFile(ini, "[Misc]\nServer=MINE\n");
    agent->Create();
    EXPECT_EQ(test::readFile(ini), QByteArray("[Misc]\nServer=MINE\n"));
}

TEST_F(AgentTest, ADownloadedUpdateEndsTheStartBeforeTheServerIsAsked)
{
    test::LocalServer server(test::testAddress());
    ASSERT_TRUE(server.start());
    AgentConfig config;
    config.Server = test::testAddress().toLatin1();
    const auto agent = make(config, [] { return true; });

    // The offer answers true, so StartUp must fail even though the server is listening; zero
    // registrations and notices show it was never contacted.
    agent->Create();
    EXPECT_TRUE(agent->updateEndsAgent());
    EXPECT_FALSE(agent->StartUp(test::ScriptedEngineServices()));
    EXPECT_EQ(agent->engine(), nullptr);
    EXPECT_EQ(started.size(), 0);
    EXPECT_EQ(server.registrations(), 0);
    EXPECT_EQ(server.notices(), 0);
}

TEST_F(AgentTest, AStartRegistersRunsTheEngineAndSaysWhenItsJobsChange)
{
    test::LocalServer server(test::testAddress());
    ASSERT_TRUE(server.start());
    AgentConfig config;
    config.Server = test::testAddress().toLatin1();
    const auto agent = make(config);
    int changed = 0;
    QObject::connect(agent.get(), &Agent::jobsChanged, agent.get(), [&] { ++changed; });

    agent->Create();
    ASSERT_TRUE(agent->StartUp(test::ScriptedEngineServices()));
    // The server answers at once, so neither the search nor the configuration was used.
    EXPECT_TRUE(dialogs.log.isEmpty()) << dialogs.log.join(QLatin1Char('|')).toStdString();
    ASSERT_NE(agent->engine(), nullptr);
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started.at(0), agent->engine());
    EXPECT_EQ(server.registrations(), 1);
    // The notice arrives later than the registration, so the test waits up to 3000 ms for it.
    EXPECT_TRUE(test::ProcessUntil([&] { return server.notices() == 1; }, 3000));

    // An Added event for job 5 must raise jobsChanged once and leave one job in the engine.
    agent->engine()->HandleNewJob(test::jobEvent(5, JobStates::Added));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(agent->engine()->Jobs().size(), 1u);

    // Started again (a new server in the configuration): a new engine.
    ASSERT_TRUE(agent->StartUp(test::ScriptedEngineServices()));
    EXPECT_EQ(started.size(), 2);
    // The new engine starts with no jobs; job 5 stayed with the old one.
    EXPECT_TRUE(agent->engine()->Jobs().empty());
}

TEST_F(AgentTest, NoServerEndsTheStartAndTheLoop)
{
    // Nothing listens at the configured address, the search finds nothing
    // and the user does not configure one.
    AgentConfig config;
    config.Server = test::testAddress().toLatin1();
    const auto agent = make(config);
    // Answers are used in order: the first says yes to searching, the second no to configuring.
    dialogs.answers = {true, false}; // search: yes; configure: no

    agent->Create();
    EXPECT_FALSE(agent->StartUp(test::ScriptedEngineServices()));
    EXPECT_EQ(agent->engine(), nullptr);
    EXPECT_EQ(started.size(), 0);
    EXPECT_TRUE(dialogs.log.contains(QStringLiteral("search"))) << dialogs.log.join(QLatin1Char('|')).toStdString();
}

} // namespace
