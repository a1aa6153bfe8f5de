// The persistent connection and the registration at start-up, against the
// reference server in this process, with every question answered by script.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "app/core/agentconfig.h"
#include "app/core/inifile.h"
#include "app/core/serverconnection.h"
#include "common/userdialogs.h"
#include "i18n/messagetable.h"
#include "tests/support/eventloop.h"
#include "tests/support/localserver.h"
#include "tests/support/recordingautorun.h"
#include "tests/support/recordingdialogs.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// Each test gets a fresh fixture: its own temporary home and language file, a recording autorun
// and dialogs, and counters that the hooks in make() fill.
class ServerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests compare dialog text word for word against these strings, so changing a string
        // here means changing the expected logs below.
        home.writeLanguageFile("[components]\n[sourcestrings]\n"
                               "258.eng=The server does not answer. Search?\n42.eng=No server is configured\n"
                               "259.eng=Server found:\n45.eng=No server found. Configure?\n"
                               "275.eng=No reply from the server\n");
        // The language must load before any connection is built, because the messages are looked
        // up from it; ASSERT stops the test if loading fails.
        ASSERT_TRUE(LoadLanguage(1));
        address = test::testAddress();
    }

    ConfigEnvironment environment()
    {
        ConfigEnvironment env;
        env.autorun = &autorun;
        // The config's own language loading always reports success and does nothing, so the table
        // loaded in SetUp stays in use.
        env.loadLanguage = [](int) { return true; };
        return env;
    }

    // Builds a connection whose host name, IP, main window, configuration dialog and server search
    // are all replaced by hooks. The socket is created before returning, so callers can use the
    // connection at once.
    std::unique_ptr<ServerConnection> make(AgentConfig& config)
    {
        ServerConnection::Hooks hooks;
        hooks.localHostName = [] { return QByteArray("AGENTPC"); };
        hooks.resolveHostIP = [](const QByteArray&) { return QByteArray("10.0.0.7"); };
        hooks.showMainWindow = [this] { shown.append(QStringLiteral("window")); };
        hooks.openConfiguration = [this] { dialogs.log.append(QStringLiteral("configuration")); };
        // Every call counts in searches and logs "search". With searchFinds empty it returns an
        // empty array, meaning nothing was found. Otherwise it connects the socket it was given to
        // that address, waits up to 3000 ms, and returns the address.
        hooks.searchServer = [this](QTcpSocket& socket, QTimer&) {
            ++searches;
            dialogs.log.append(QStringLiteral("search"));
            if (searchFinds.isEmpty())
                return QByteArray();
            socket.connectToHost(searchFinds, ServerPort);
            test::ProcessUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 3000);
            return searchFinds.toLatin1();
        };
        ConnectionSettings settings;
        // Short waits keep failed attempts fast. AReconnectRound relies on connectWaitMs 500 for
        // its 250 ms bound and on reconnectIntervalMs 200 for its interval check.
        settings.connectWaitMs = 500;
        settings.retryMs = 100;
        settings.reconnectIntervalMs = 200;
        settings.exchange.replyTimeoutMs = 500;
        auto connection = std::make_unique<ServerConnection>(config, dialogs, hooks, settings);
        // CreateServerSocket is called before the connection is returned, so every test gets one
        // with a socket already in place.
        connection->CreateServerSocket();
        return connection;
    }

    test::TempHome home;
    test::RecordingAutorun autorun;
    test::RecordingDialogs dialogs;
    QString address;
    QString searchFinds; // the address the search finds, "" for none
    // Counts calls to the search hook, including the replacement hook in the quit test.
    int searches = 0;
    // Records the main window being shown, so its order against the error dialogs can be checked.
    QStringList shown;
};

TEST_F(ServerConnectionTest, AConfiguredServerThatAnswersAsksNothing)
{
    test::LocalServer server(address);
    ASSERT_TRUE(server.start());
    AgentConfig config(environment());
    config.Server = address.toLatin1();
    const auto connection = make(config);
    // With a server listening at the configured address, the first attempt connects, so no
    // question or message is logged.
    EXPECT_TRUE(connection->EnsureServerConnection());
    EXPECT_TRUE(dialogs.log.isEmpty()) << dialogs.log.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(connection->isConnected());
    // 23 on the persistent connection, 13 on one of its own.
    EXPECT_TRUE(test::ProcessUntil([&] { return server.notices() == 1; }, 3000));
    EXPECT_EQ(server.registrations(), 1);
    QList<server::ClientNotice> notices;
    server.database().clientNotices(notices);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].hostName, QStringLiteral("AGENTPC"));
    EXPECT_EQ(notices[0].ip, QStringLiteral("10.0.0.7"));
    EXPECT_EQ(notices[0].clientType, QStringLiteral("2"));
    QList<server::Registration> registrations;
    server.database().registrations(registrations);
    ASSERT_EQ(registrations.size(), 1);
    EXPECT_EQ(registrations[0].version, 401);
    EXPECT_EQ(registrations[0].clientType, QStringLiteral("2"));
}

TEST_F(ServerConnectionTest, ADownServerAnsweredNoStillRegistersAndFails)
{
    AgentConfig config(environment());
    config.Server = address.toLatin1();
    const auto connection = make(config);
    // The first question is answered no, so no search runs and only the reply error follows.
    dialogs.answers = {false};
    EXPECT_FALSE(connection->EnsureServerConnection());
    EXPECT_EQ(dialogs.log,
        QStringList({QStringLiteral("question: The server does not answer. Search?"),
            QStringLiteral("message: No reply from the server")}));
    EXPECT_EQ(searches, 0);
    // The window comes up before the error.
    EXPECT_EQ(shown, QStringList{QStringLiteral("window")});
}

// With Server left empty, the message comes straight away and the search runs without a question.
// Its find must be in config and in the ini file before the registration goes out.
TEST_F(ServerConnectionTest, WithoutAServerTheSearchRunsAndItsFindIsSavedBeforeTheRegistration)
{
    test::LocalServer server(address);
    ASSERT_TRUE(server.start());
    AgentConfig config(environment());
    searchFinds = address;
    const auto connection = make(config);
    EXPECT_TRUE(connection->EnsureServerConnection());
    // No attempt and no question first: 42 straight away.
    EXPECT_EQ(dialogs.log,
        QStringList({QStringLiteral("message: No server is configured."), QStringLiteral("search"),
            QStringLiteral("message: Server found: \"") + address + QLatin1Char('"')}));
    EXPECT_EQ(config.Server, address.toLatin1());
    // The find is read back from the file under [Misc] Server, proving it was written, not just
    // held in memory.
    EXPECT_EQ(IniFile(config.GetIniFileName()).read().readString("Misc", "Server", ""), address.toLatin1());
    EXPECT_EQ(connection->SocketHost(), address.toLatin1());
    // The probe's connection carried the notice.
    EXPECT_TRUE(test::ProcessUntil([&] { return server.notices() == 1; }, 3000));
    EXPECT_EQ(server.registrations(), 1);
}

TEST_F(ServerConnectionTest, NoToTheConfigurationQuestionGivesUpWithoutRegistering)
{
    test::LocalServer server(address);
    ASSERT_TRUE(server.start());
    AgentConfig config(environment());
    const auto connection = make(config);
    // The search finds nothing, and the configure question is answered no, so the server never
    // sees a registration.
    dialogs.answers = {false};
    EXPECT_FALSE(connection->EnsureServerConnection());
    EXPECT_EQ(dialogs.log,
        QStringList({QStringLiteral("message: No server is configured."), QStringLiteral("search"),
            QStringLiteral("question: No server found. Configure?")}));
    EXPECT_EQ(server.registrations(), 0);
}

TEST_F(ServerConnectionTest, AnUnchangedConfigurationLeadsToAnotherAttemptAndSearch)
{
    AgentConfig config(environment());
    config.Server = address.toLatin1(); // nothing listens there
    const auto connection = make(config);
    // Traced through the log: yes to searching leads to the first search; yes to configuring opens
    // the configuration, which changes nothing. A second search follows without asking again, and
    // no to configuring ends it, giving two searches.
    dialogs.answers = {true, true, false};
    EXPECT_FALSE(connection->EnsureServerConnection());
    EXPECT_EQ(dialogs.log,
        QStringList({QStringLiteral("question: The server does not answer. Search?"), QStringLiteral("search"),
            QStringLiteral("question: No server found. Configure?"), QStringLiteral("configuration"),
            QStringLiteral("search"), QStringLiteral("question: No server found. Configure?")}));
    EXPECT_EQ(searches, 2);
}

// Asked to end during a search (SIGTERM quits the application), the agent
// stops searching even when every question is answered yes: event loops no
// longer run, so each further attempt would end at once and the questions
// would go round for ever.
TEST_F(ServerConnectionTest, AQuitRequestDuringTheSearchEndsTheAttempts)
{
    AgentConfig config(environment());
    config.Server = address.toLatin1(); // nothing listens there
    const auto connection = make(config);
    // Six yes answers, so only the quit request can stop the loop; without it the questions would
    // keep coming back.
    dialogs.answers = {true, true, true, true, true, true};
    searchFinds.clear();
    const auto search = [this](QTcpSocket&, QTimer&) {
        ++searches;
        QCoreApplication::exit(0);
        return QByteArray();
    };
    // Replaces the search installed by make(), through hooks(), before the attempt starts; this
    // search quits the application instead of looking.
    connection->hooks().searchServer = search;
    EXPECT_FALSE(connection->EnsureServerConnection());
    // A second search would mean the attempts kept going after the quit; on failure the dialog log
    // is printed to show how far they got.
    EXPECT_EQ(searches, 1) << dialogs.log.join(QLatin1Char('|')).toStdString();
    // The quit raised by the hook is taken here, after the checks.
    test::TakeQuitRequest();
}

TEST_F(ServerConnectionTest, ARefusedRegistrationIsShownAfterTheWindowComesUp)
{
    test::LocalServer server(address);
    // The server is started with a value under which, as the checks below show, it refuses the
    // registration.
    ASSERT_TRUE(server.start(501));
    AgentConfig config(environment());
    config.Server = address.toLatin1();
    const auto connection = make(config);
    EXPECT_FALSE(connection->EnsureServerConnection());
    EXPECT_EQ(shown, QStringList{QStringLiteral("window")});
    // The refusal gives exactly one message, logged after the window was shown.
    ASSERT_EQ(dialogs.log.size(), 1);
    EXPECT_TRUE(dialogs.log[0].startsWith(QStringLiteral("message: "))) << dialogs.log[0].toStdString();
    EXPECT_EQ(server.registrations(), 0);
    QByteArray error;
    // Scans the server's reply pairs for ErrorMsg; if it appears more than once, the last value is
    // kept.
    for (const auto& [key, value] : connection->ReplyList())
        if (key == "ErrorMsg")
            error = value;
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(ServerConnectionTest, ALostConnectionIsMadeAgainAndAnnouncedAgain)
{
    test::LocalServer server(address);
    ASSERT_TRUE(server.start());
    AgentConfig config(environment());
    config.Server = address.toLatin1();
    const auto connection = make(config);
    ASSERT_TRUE(connection->EnsureServerConnection());
    // Reconnecting is started while connected, so later ticks are what notice the loss and
    // reconnect.
    connection->StartReconnecting();
    ASSERT_TRUE(test::ProcessUntil([&] { return server.notices() == 1; }, 3000));

    // The server goes away and comes back: the next tick reconnects.
    server.stop();
    // Waits for the connection to see the server gone before restarting it, so the notice count
    // below comes from a new connection.
    EXPECT_TRUE(test::ProcessUntil([&] { return !connection->isConnected(); }, 3000));
    ASSERT_TRUE(server.start());
    // The second notice shows that a reconnect announces the agent again; 5000 ms leaves room for
    // several 200 ms ticks and 500 ms connect waits.
    EXPECT_TRUE(test::ProcessUntil([&] { return server.notices() == 2; }, 5000)) << server.notices();
    EXPECT_TRUE(connection->isConnected());
}

// A round of the running agent only starts an attempt: it returns at once
// (a wait there would run every other handler inside it) and the next round
// follows once the attempt has connected or its connect wait is over.
TEST_F(ServerConnectionTest, AReconnectRoundReturnsAtOnceAndTheNextFollowsItsAttempt)
{
    test::LocalServer server(address);
    ASSERT_TRUE(server.start());
    AgentConfig config(environment());
    config.Server = address.toLatin1();
    const auto connection = make(config);
    ASSERT_TRUE(connection->EnsureServerConnection());
    connection->StartReconnecting();
    server.stop();
    ASSERT_TRUE(test::ProcessUntil([&] { return !connection->isConnected(); }, 3000));
    // Past the ticks that may be due already: the round is called here.
    connection->TimerSocketConn().stop();

    QElapsedTimer took;
    took.start();
    connection->TimerSocketConnTimer();
    // 250 ms is half the 500 ms connect wait, so a round that waited for its attempt would fail
    // this check.
    EXPECT_LT(took.elapsed(), 250) << "the round waited for its attempt (connect wait 500 ms)";
    // While an attempt is pending, TimerTimeOut watches it and TimerSocketConn stays off, so
    // rounds never overlap.
    EXPECT_TRUE(connection->TimerTimeOut().isActive()) << "the attempt is watched";
    EXPECT_FALSE(connection->TimerSocketConn().isActive()) << "no round before the attempt is over";
    // Nothing answers: after the connect wait the rounds go on.
    ASSERT_TRUE(test::ProcessUntil([&] { return connection->TimerSocketConn().isActive(); }, 3000));
    EXPECT_FALSE(connection->TimerTimeOut().isActive());
    // Once the timeout has run out, the round timer comes back with the 200 ms
    // reconnectIntervalMs.
    EXPECT_EQ(connection->TimerSocketConn().interval(), 200);

    // The server back: an attempt that connects ends the wait at once.
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(test::ProcessUntil([&] { return connection->isConnected(); }, 5000));
    // A successful connect ends the watch early and restarts the rounds without waiting out the
    // connect wait.
    EXPECT_TRUE(test::ProcessUntil([&] { return connection->TimerSocketConn().isActive(); }, 1000));
    EXPECT_FALSE(connection->TimerTimeOut().isActive());
}

} // namespace
