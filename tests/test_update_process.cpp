// The real agent against the reference server with its HTTP side, as the
// run command starts them: a newer installer in the update folder is offered
// at start-up, and declining it lets the start go on to the registration.
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include "common/hosts.h"
#include "server/database.h"
#include "tests/support/agentenvironment.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

namespace {

using corvessa::test::shippedMessage;
using corvessa::test::TempHome;
using corvessa::test::waitUntil;

// Opens a fresh reader on each call, so it sees rows the server has written since the last poll;
// gives 0 while the database cannot be opened.
int registrations(const QString& db)
{
    corvessa::server::Database reader;
    QList<corvessa::server::Registration> list;
    if (reader.open(db))
        reader.registrations(list);
    return int(list.size());
}

TEST(UpdateProcessTest, ANewerInstallerIsOfferedAtStartAndNoGoesOn)
{
    if (!corvessa::IsInternetConnected())
        GTEST_SKIP() << "the system reports no network connection: the agent does not ask for updates";
    TempHome home;
    home.installLanguageFile(corvessa::test::shippedLanguageFile());
    const QString updates = home.root() + QStringLiteral("/updates");
    QDir().mkpath(updates);
    // Two installers side by side: the question expected below names 4.02, the later of the two,
    // not 4.01.
    corvessa::test::writeFile(updates + QStringLiteral("/CorvessaPrinterMonitor401.exe"), "this one");
    corvessa::test::writeFile(updates + QStringLiteral("/CorvessaPrinterMonitor402.exe"), "the next one");

    const QString address = corvessa::test::testAddress();
    const QString db = home.root() + QStringLiteral("/reports.db");
    corvessa::test::ServerProcess server(QStringLiteral(CORVESSA_SERVER_PATH));
    // The HTTP side asks for port 0, so the system picks the port and its real address has to be
    // read back from the server's output.
    ASSERT_TRUE(server.start(db,
        {QStringLiteral("--enrol-unknown"), QStringLiteral("--http"), address + QStringLiteral(":0"),
            QStringLiteral("--updates"), updates},
        address + QStringLiteral(":9393")));
    // Output may already be buffered, and waitForReadyRead would then wait for data that never
    // comes.
    ASSERT_TRUE(server.process.canReadLine() || server.process.waitForReadyRead(5000));
    const QByteArray line = server.process.readLine();
    const QByteArray prefix = "http listening on ";
    ASSERT_TRUE(line.startsWith(prefix)) << line.constData();
    // Only the first address counts: a line "http listening on A,B" yields A.
    const QByteArray updateHost = line.mid(prefix.size()).split(',').front();

    // UpdateHost under [Maker] points the agent at the server's HTTP side, and Language=eng makes
    // the logged question match the English text checked below.
    corvessa::test::writeFile(home.config()
            + QStringLiteral("/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/CorvessaPrinterMonitor.ini"),
        "[Misc]\r\nServer=" + address.toLatin1()
            + "\r\nAutoRun=0\r\nLanguage=eng\r\n[Maker]\r\nUpdateHost=" + updateHost + "\r\n");
    const QString log = home.root() + QStringLiteral("/dialogs.log");
    QProcessEnvironment env = corvessa::test::agentEnvironment(home, log);
    // Every dialog is answered no, so the offered download is declined.
    env.insert(QStringLiteral("CORVESSA_DIALOG_ANSWER"), QStringLiteral("no"));

    QProcess agent;
    agent.setProcessEnvironment(env);
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    agent.start(QStringLiteral(CORVESSA_AGENT_PATH), {});
    ASSERT_TRUE(agent.waitForStarted(10000));
    // One registration shows the start went on past the declined offer; polled for up to 30
    // seconds.
    EXPECT_TRUE(waitUntil([&] { return registrations(db) == 1; }, 30000)) << "the start did not go on";
    const QList<QByteArray> lines = corvessa::test::readFile(log).split('\n');
    ASSERT_FALSE(lines.isEmpty());
    // The offer must be the first dialog logged, a question whose message is the line's last
    // tab-separated field.
    EXPECT_TRUE(lines.front().startsWith("question\t")) << lines.front().constData();
    EXPECT_TRUE(lines.front().endsWith("\tA new version is available: 4.02 Do you want to download it now?"))
        << lines.front().constData();
    // Terminated from outside, the agent is still expected to exit with code 0.
    agent.terminate();
    ASSERT_TRUE(agent.waitForFinished(20000));
    EXPECT_EQ(agent.exitCode(), 0);
}

} // namespace
