// The real agent's crash reporter: a fatal signal leaves a report in the
// agent's folder, a start without a support mailbox keeps it, and a start
// with one offers it and, with the user's comment, mails it.
#include <csignal>
#include <sys/resource.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include "crash/crashreport.h"
#include "server/database.h"
#include "tests/support/agentenvironment.h"
#include "tests/support/serverprocess.h"
#include "tests/support/smtpsink.h"
#include "tests/support/temphome.h"

namespace {

using corvessa::test::agentEnvironment;
using corvessa::test::shippedMessage;
using corvessa::test::TempHome;
using corvessa::test::waitUntil;

} // namespace

TEST(AgentCrashTest, AFatalSignalLeavesAReportThatALaterStartMails)
{
    TempHome home;
    // The shipped language file gives the real English texts that the dialog log is checked
    // against at the end.
    home.installLanguageFile(corvessa::test::shippedLanguageFile());
    corvessa::test::ServerProcess server(QStringLiteral(CORVESSA_SERVER_PATH));
    const QString db = home.root() + QStringLiteral("/reports.db");
    const QString dialogLog = home.root() + QStringLiteral("/dialogs.log");
    const QString address = corvessa::test::testAddress();
    // With --enrol-unknown the server stores a registration from any agent, so the number of
    // stored registrations shows how far each start got.
    ASSERT_TRUE(server.start(db, {QStringLiteral("--enrol-unknown")}, address + QStringLiteral(":9393")));
    const QString folder = home.config() + QStringLiteral("/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor");
    // No support mailbox: reports stay on disk and nothing is offered.
    corvessa::test::writeFile(folder + QStringLiteral("/CorvessaPrinterMonitor.ini"),
        "[Misc]\r\nServer=" + address.toLatin1() + "\r\nAutoRun=0\r\nLanguage=eng\r\n[Maker]\r\nSupportMailbox=\r\n");
    // The database is opened afresh on each call so rows the server wrote since are seen; if it
    // cannot be opened the count is 0 and the wait goes on.
    const auto registrations = [&db] {
        corvessa::server::Database reader;
        QList<corvessa::server::Registration> list;
        if (reader.open(db))
            reader.registrations(list);
        return int(list.size());
    };

    QProcess agent;
    agent.setProcessEnvironment(agentEnvironment(home, dialogLog));
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The signal's default action would write a core file.
    agent.setChildProcessModifier([] {
        // Soft and hard limits of 0 turn core files off in the child only, before the agent
        // program runs.
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
    });
    agent.start(QStringLiteral(CORVESSA_AGENT_PATH), {});
    ASSERT_TRUE(agent.waitForStarted(10000));
    // Waiting for the registration puts the crash after a complete start.
    ASSERT_TRUE(waitUntil([&] { return registrations() == 1; }, 60000));
    const qint64 pid = agent.processId();
    ASSERT_EQ(::kill(pid_t(pid), SIGSEGV), 0);
    ASSERT_TRUE(agent.waitForFinished(20000));
    // A process ended by a signal reports CrashExit, not a normal exit code.
    EXPECT_EQ(agent.exitStatus(), QProcess::CrashExit);

    const corvessa::CrashReportStore store(folder + QLatin1String(corvessa::CrashReportsFolderName));
    QList<corvessa::CrashReport> reports = store.pending();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first().error, "signal 11 (SIGSEGV)");
    EXPECT_EQ(reports.first().version, CORVESSA_VERSION_TEXT);
    EXPECT_EQ(reports.first().processId, pid);
    // The stack must name the agent program, so it was taken from the crashed process.
    EXPECT_TRUE(reports.first().stack.contains("CorvessaPrinterMonitor")) << reports.first().stack.constData();

    // The next start runs as usual and the report waits for a mailbox.
    QProcess again;
    again.setProcessEnvironment(agentEnvironment(home, dialogLog));
    again.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    again.start(QStringLiteral(CORVESSA_AGENT_PATH), {});
    ASSERT_TRUE(again.waitForStarted(10000));
    // The second start registers again, a count of 2, while the empty SupportMailbox leaves the
    // report pending.
    EXPECT_TRUE(waitUntil([&] { return registrations() == 2; }, 60000));
    // A NormalExit after terminate shows the agent ends by itself on SIGTERM.
    again.terminate();
    ASSERT_TRUE(again.waitForFinished(20000));
    EXPECT_EQ(again.exitStatus(), QProcess::NormalExit);
    reports = store.pending();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first().processId, pid);

    // With a mailbox and a mail host: offered at start, sent with the comment.
    corvessa::test::SmtpSink sink;
    // An empty error means the sink is listening and mailHost can be written into the INI.
    ASSERT_EQ(sink.error(), QString());
    corvessa::test::writeFile(folder + QStringLiteral("/CorvessaPrinterMonitor.ini"),
        "[Misc]\r\nServer=" + address.toLatin1()
            + "\r\nAutoRun=0\r\nLanguage=eng\r\n[Maker]\r\n"
              "SupportMailbox=support@example.test\r\nMailHost="
            + sink.mailHost() + "\r\n");
    QProcessEnvironment scripted = agentEnvironment(home, dialogLog);
    // These variables answer the crash offer with yes and give the comment, so no one has to
    // click.
    scripted.insert(QStringLiteral("CORVESSA_DIALOG_ANSWER"), QStringLiteral("yes"));
    scripted.insert(QStringLiteral("CORVESSA_CRASH_COMMENT"), QStringLiteral("It crashed while I printed"));
    QProcess third;
    third.setProcessEnvironment(scripted);
    third.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    third.start(QStringLiteral(CORVESSA_AGENT_PATH), {});
    ASSERT_TRUE(third.waitForStarted(10000));
    ASSERT_TRUE(sink.waitForMessages(1, 60000));
    // Once the mail is sent the report leaves the store; a leftover would be mailed again on the
    // next start.
    EXPECT_TRUE(waitUntil([&] { return store.pending().isEmpty(); }, 10000));
    third.terminate();
    ASSERT_TRUE(third.waitForFinished(20000));
    EXPECT_EQ(third.exitStatus(), QProcess::NormalExit);

    const QByteArray message = sink.messages().first();
    EXPECT_TRUE(message.contains("\r\nSubject: Bug Report Corvessa Printer Monitor " CORVESSA_VERSION_TEXT "\r\n"));
    // The user's comment comes first in the body, followed by "Extra info" and the language line,
    // then "--", the start of the next boundary line.
    EXPECT_TRUE(message.contains(
        "Content-Transfer-Encoding: 8bit\r\n\r\nIt crashed while I printed\r\nExtra info : \r\nLanguage=eng\r\n--"))
        << message.constData();
    EXPECT_TRUE(message.contains("Error: signal 11 (SIGSEGV)\r\n"));
    EXPECT_TRUE(message.contains("Process: " + QByteArray::number(pid) + "\r\n"));
    // The envelope sender is empty (<>) and the only recipient is the mailbox from the INI.
    EXPECT_EQ(sink.envelope(0), "MAIL FROM:<>\nRCPT TO:<support@example.test>\n");
    // The user saw the report, then the comment dialog in English.
    const QByteArray shown = corvessa::test::readFile(dialogLog);
    // Each dialog log line is kind, title and text separated by tabs.
    EXPECT_TRUE(shown.contains("crash\tCorvessa Printer Monitor\tsignal 11 (SIGSEGV)\n")) << shown.constData();
    EXPECT_TRUE(shown.contains("comment\tBug Report\tPlease describe the steps that led to the problem. Thank you.\n"))
        << shown.constData();
}
