/*
 * Checks the printer-monitor main window by building it over a temporary home, an AgentConfig,
 * TimeFormats and RecordingDialogs. RecordingDialogs records each question and message and returns
 * a preset answer instead of opening a dialog. The engine is fed job events directly, and the
 * tests read back the job model, the tray tooltip and the tray menu. The WindowTest fixture first
 * loads an English language file, so captions and hints come out as the texts it writes. Tests
 * that end with the application asked to quit call clearQuitRequest afterwards, so later tests can
 * still run event loops.
 */
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/core/agentconfig.h"
#include "app/gui/joblistmodel.h"
#include "app/gui/mainwindow.h"
#include "common/timeformats.h"
#include "common/userdialogs.h"
#include "i18n/messagetable.h"
#include "net/protocol.h"
#include "tests/support/eventloop.h"
#include "tests/support/jobevent.h"
#include "tests/support/localserver.h"
#include "tests/support/recordingdialogs.h"
#include "tests/support/scriptedengine.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

using namespace corvessa;
using corvessa::test::jobEvent;

namespace {

TEST(MainWindowTest, CaptionCarriesTheVersion)
{
    test::TempHome home;
    AgentConfig config;
    const TimeFormats formats;
    test::RecordingDialogs dialogs;
    TfrmPrinterMonitor window(config, formats, dialogs);
    // The caption is a fixed text followed by the version macro, joined at compile time by literal
    // concatenation, and the job list must be found by its object name.
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Corvessa Printer Monitor " CORVESSA_VERSION_TEXT));
    EXPECT_NE(window.findChild<QWidget*>(QStringLiteral("lvDocument")), nullptr);
}

// The test executables' folder holds a default INI, as the agent's does.
TEST(MainWindowTest, FirstRunCopiesTheDefaultIniButKeepsTheLoadedDefaults)
{
    test::TempHome home;
    AgentConfig config;
    const TimeFormats formats;
    test::RecordingDialogs dialogs;
    // The temporary home starts with no INI, so the window's constructor is what creates the file
    // checked below.
    ASSERT_FALSE(QFileInfo::exists(config.GetIniFileName()));
    const QByteArray shipped
        = test::readFile(QCoreApplication::applicationDirPath() + QStringLiteral("/CorvessaPrinterMonitor.ini"));
    ASSERT_FALSE(shipped.isEmpty());

    TfrmPrinterMonitor window(config, formats, dialogs);
    // The copy matches the shipped file byte for byte, yet the config object keeps the values it
    // already held: an empty Server and AutoRun on.
    EXPECT_EQ(test::readFile(config.GetIniFileName()), shipped);
    EXPECT_EQ(config.Server, QByteArray());
    EXPECT_TRUE(config.AutoRun);

    // A file of the user's own is never replaced.
    test::writeFile(config.GetIniFileName(), "[Misc]\nServer=MINE\n");
    // A second window over the same config finds the file already present and leaves its contents
    // as they are.
    TfrmPrinterMonitor second(config, formats, dialogs);
    EXPECT_EQ(test::readFile(config.GetIniFileName()), QByteArray("[Misc]\nServer=MINE\n"));
}

// The agent was asked to end, which stops every event loop from running;
// a run of the main loop clears that for the tests after.
void clearQuitRequest()
{
    // A zero-delay timer fires only once exec is running, so the loop starts, takes the exit and
    // returns; an exit call made before exec would find no running loop and do nothing.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Message numbers are mapped to the English texts the window uses: column captions, the
        // two job states, the tray hint in singular and plural forms, and the close question.
        home.writeLanguageFile("[components]\n[sourcestrings]\n"
                               "85.eng=Date\n157.eng=Time\n158.eng=Status\n159.eng=Computer\n5.eng=User\n"
                               "160.eng=Printer\n170.eng=Document\n162.eng=Pages\n121.eng=Printing\n"
                               "122.eng=Printed\n119.eng=One print job\n120.eng=print jobs\n125.eng=Close?\n");
        // Language 1 is English, whose code the message table reports as eng.
        ASSERT_TRUE(LoadLanguage(1));
    }
    // Reads a cell's display text straight from the window's model, so the assertions do not
    // depend on how the view draws it.
    QString cell(TfrmPrinterMonitor& window, int row, int column)
    {
        return window.jobModel().index(row, column).data().toString();
    }

    test::TempHome home;
    const TimeFormats formats;
    test::RecordingDialogs dialogs;
};

TEST_F(WindowTest, TheListShowsTheEnginesJobs)
{
    // The engine registers with this local server during StartUp, and exactly one registration is
    // expected.
    test::LocalServer server(test::testAddress());
    ASSERT_TRUE(server.start());
    AgentConfig config;
    config.Server = test::testAddress().toLatin1();
    TfrmPrinterMonitor window(config, formats, dialogs);
    // Before StartUp, the tooltip holds the Italian initialising text, because no entry in the
    // fixture's file replaces it.
    EXPECT_EQ(window.CoolTrayIcon().toolTip(), QStringLiteral("Inizializzazione..."));
    ASSERT_TRUE(window.StartUp(test::ScriptedEngineServices()));
    EXPECT_EQ(server.registrations(), 1);
    JobListModel& model = window.jobModel();
    QStringList captions;
    for (int c = 0; c < model.columnCount(); ++c)
        captions.append(model.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
    EXPECT_EQ(captions,
        QStringList({QStringLiteral("Date"), QStringLiteral("Time"), QStringLiteral("Status"),
            QStringLiteral("Computer"), QStringLiteral("User"), QStringLiteral("Printer"), QStringLiteral("Document"),
            QStringLiteral("Pages")}));
    // With no jobs, the plural text of message 120 is shown, prefixed by the count 0.
    EXPECT_EQ(window.CoolTrayIcon().toolTip(), QStringLiteral("0 print jobs"));

    // Windows-1252, as the spooler's texts are.
    const QByteArray document = "Fattura citt\xE0.pdf";
    // An added job becomes one row; jobEvent fills the time, computer, user and printer, and the
    // hour shows no leading zero in 9:05:07.
    window.Engine()->HandleNewJob(jobEvent(5, JobStates::Added, 0, document));
    ASSERT_EQ(model.rowCount(), 1);
    // Exactly one job switches the tooltip to the singular text of message 119, which has no
    // count.
    EXPECT_EQ(window.CoolTrayIcon().toolTip(), QStringLiteral("One print job"));
    EXPECT_EQ(cell(window, 0, 1), QStringLiteral("9:05:07"));
    EXPECT_EQ(cell(window, 0, 2), QStringLiteral("Printing"));
    EXPECT_EQ(cell(window, 0, 3), QStringLiteral("PC01"));
    EXPECT_EQ(cell(window, 0, 4), QStringLiteral("Anna Rossi"));
    EXPECT_EQ(cell(window, 0, 5), QStringLiteral("Office"));
    EXPECT_EQ(cell(window, 0, 6), QStringLiteral("Fattura citt\u00E0.pdf"));
    // The pages column stays empty while a job has only been added.
    EXPECT_EQ(cell(window, 0, 7), QString());

    // A second job is added and then the first completes. The count and the tooltip go to 2, the
    // first row changes in place to Printed and gets its pages, and the second row's pages stay
    // empty.
    window.Engine()->HandleNewJob(jobEvent(6, JobStates::Added, 0, document));
    window.Engine()->HandleJobComplete(jobEvent(5, JobStates::Complete, 3, document));
    EXPECT_EQ(window.CoolTrayIcon().toolTip(), QStringLiteral("2 print jobs"));
    EXPECT_EQ(cell(window, 0, 2), QStringLiteral("Printed"));
    EXPECT_EQ(cell(window, 0, 7), QStringLiteral("6"));
    EXPECT_EQ(cell(window, 1, 7), QString());
}

TEST_F(WindowTest, TrayHintIsCut)
{
    // A 300-character plural text makes the hint overflow, and TrayHint(3) must come back cut to
    // 127 characters.
    home.writeLanguageFile("[components]\n[sourcestrings]\n120.eng=" + QByteArray(300, 'x') + "\n");
    ASSERT_TRUE(LoadLanguage(1));
    EXPECT_EQ(TfrmPrinterMonitor::TrayHint(3).size(), 127);
}

TEST_F(WindowTest, ClosingAsksAndOnlyYesCloses)
{
    AgentConfig config;
    TfrmPrinterMonitor window(config, formats, dialogs);
    window.show();
    dialogs.answer = false;
    // With a No answer, close() returns false and the window stays visible.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    // The question asked is the English text of message 125, recorded once by the refused close.
    EXPECT_EQ(dialogs.questions, QList<QByteArray>{"Close?"});
    dialogs.answer = true;
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    // The accepted close leaves a quit request behind, and it is cleared so later tests can run
    // their loops.
    clearQuitRequest();
}

TEST_F(WindowTest, TheTrayMenu)
{
    AgentConfig config;
    TfrmPrinterMonitor window(config, formats, dialogs);
    QMenu* menu = window.CoolTrayIcon().contextMenu();
    ASSERT_NE(menu, nullptr);
    QStringList items;
    for (QAction* action : menu->actions())
        items.append(action->isSeparator() ? QStringLiteral("-") : action->text());
    // Separators are read as dashes; the captions stay Italian because the fixture's file has no
    // entries for them.
    EXPECT_EQ(items,
        QStringList({QStringLiteral("Apri"), QStringLiteral("-"), QStringLiteral("Configura"), QStringLiteral("-"),
            QStringLiteral("Esci")}));
    // The first item, Apri, must leave the window visible and not minimised.
    menu->actions().first()->trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
}

TEST_F(WindowTest, ReportsThatCannotBeKeptOnDiskAreSaidOnce)
{
    home.writeLanguageFile("[components]\n[sourcestrings]\n600.eng=Reports are kept in memory only\n");
    ASSERT_TRUE(LoadLanguage(1));
    test::LocalServer server(test::testAddress());
    ASSERT_TRUE(server.start());
    AgentConfig config;
    config.Server = test::testAddress().toLatin1();
    TfrmPrinterMonitor window(config, formats, dialogs);
    EngineServices services;
    // Every exchange is answered at once with the same ErrorMsg reply, so the completed jobs'
    // reports are not delivered and stay queued.
    services.exchange = [](const QByteArray&, const QByteArray&, QObject*, const ReplyHandler& done) {
        done(EngineServices::Reply{"ErrorMsg=No reply", true});
    };
    // A fixed clock makes the reports' times the same on every run.
    services.now = [] { return QDateTime(QDate(2026, 12, 12), QTime(9, 0)); };
    // The outbox file sits in a folder named gone under the temporary home, so the reports cannot
    // be kept on disk.
    services.outboxPath = home.root() + QStringLiteral("/gone/PendingReports.db");
    services.notice = [&window](const QString& text) { window.ShowNotice(text); };
    ASSERT_TRUE(window.StartUp(std::move(services)));
    // Two jobs are added and completed, giving two reports, but the notice must still appear only
    // once.
    for (quint32 id = 1; id <= 2; ++id) {
        JobInformation job(0, "Office", "port", "", "");
        job.jobId = id;
        job.machineName = "\\\\pc01";
        window.Engine()->HandleNewJob(job);
        job.state = JobStates::Complete;
        job.totalPages = job.pagesPrinted = job.copies = 1;
        window.Engine()->HandleJobComplete(job);
    }
    // No tray here: a message, once, naming the file.
    ASSERT_TRUE(test::ProcessUntil([&] { return !dialogs.messages.isEmpty(); }));
    // Events are processed for a further 50 ms, so a second, late message would be caught by the
    // size check.
    test::QuietPeriod(std::chrono::milliseconds(50));
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_TRUE(dialogs.messages[0].startsWith("Reports are kept in memory only\n"))
        << dialogs.messages[0].toStdString();
    EXPECT_TRUE(dialogs.messages[0].contains("gone/PendingReports.db"));
    // Both reports are still held by the outbox, in memory.
    EXPECT_EQ(window.Engine()->Outbox()->size(), 2);
}

TEST_F(WindowTest, ConfiguraOpensTheConfigurationDialog)
{
    AgentConfig config;
    TfrmPrinterMonitor window(config, formats, dialogs);
    int gathered = 0;
    // The source counts its calls and offers one server, so the dialog's combo box should hold
    // exactly one entry.
    window.SetServerListSource([&gathered] {
        ++gathered;
        return QList<QByteArray>{"SRV1"};
    });
    QString seen;
    int offered = -1;
    // Answered once the dialog runs modally.
    QTimer closer;
    // trigger() runs the dialog modally and returns only when it closes, so a timer polling every
    // 10 ms inspects it and cancels it.
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, &closer, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        // The timer is stopped first, so a later tick cannot act on some other modal widget.
        closer.stop();
        seen = modal->objectName();
        if (auto* servers = modal->findChild<QComboBox*>(QStringLiteral("cbServer")))
            offered = servers->count();
        if (auto* cancel = modal->findChild<QPushButton*>(QStringLiteral("btAnnulla")))
            cancel->click();
    });
    closer.start();
    // Index 2 is Configura, which comes after Apri and a separator in the menu order checked in
    // TheTrayMenu.
    QAction* configura = window.CoolTrayIcon().contextMenu()->actions().at(2);
    ASSERT_EQ(configura->objectName(), QStringLiteral("imConfigura"));
    EXPECT_TRUE(configura->isEnabled());
    configura->trigger();
    EXPECT_EQ(seen, QStringLiteral("TfrmPrinterMonitorConfig"));
    EXPECT_EQ(gathered, 1);
    EXPECT_EQ(offered, 1);
}

TEST_F(WindowTest, WhenTheUserGivesUpStartUpEndsWithoutAnEngine)
{
    home.writeLanguageFile("[components]\n[sourcestrings]\n42.eng=No server\n45.eng=Configure?\n");
    ASSERT_TRUE(LoadLanguage(1));
    AgentConfig config;
    TfrmPrinterMonitor window(config, formats, dialogs);
    dialogs.answer = false; // No to the configuration question
    // With no server configured, the only question asked is message 45, and the No answer makes
    // StartUp return false with no engine created.
    EXPECT_FALSE(window.StartUp(EngineServices()));
    EXPECT_EQ(window.Engine(), nullptr);
    EXPECT_EQ(dialogs.questions, QList<QByteArray>{"Configure?"});
    // The abandoned start-up leaves a quit request, which is cleared for the following tests.
    clearQuitRequest();
}

} // namespace
