// The configuration dialog: it shows the configuration, saves it on Conferma,
// reads the file back on Annulla, and does neither when its frame is closed.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>

#include <gtest/gtest.h>

#include "app/core/agentconfig.h"
#include "app/core/inifile.h"
#include "app/core/startup.h"
#include "app/gui/configdialog.h"
#include "common/userdialogs.h"
#include "tests/support/recordingautorun.h"
#include "tests/support/recordingdialogs.h"
#include "tests/support/screens.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// The dialog's components, found by name as the form file gives them.
struct Form {
    // Looks up each designed widget by object name among all of the dialog's descendants. A
    // missing widget, or one of another type, is null and fails the check below.
    explicit Form(QDialog& dialog)
        : cxPageControl1(dialog.findChild<QTabWidget*>(QStringLiteral("cxPageControl1")))
        , btConferma(dialog.findChild<QPushButton*>(QStringLiteral("btConferma")))
        , btAnnulla(dialog.findChild<QPushButton*>(QStringLiteral("btAnnulla")))
        , lbNomeComputerServer(dialog.findChild<QLabel*>(QStringLiteral("lbNomeComputerServer")))
        , cbServer(dialog.findChild<QComboBox*>(QStringLiteral("cbServer")))
        , cbAutorun(dialog.findChild<QCheckBox*>(QStringLiteral("cbAutorun")))
    {
        EXPECT_TRUE(cxPageControl1 && btConferma && btAnnulla && lbNomeComputerServer && cbServer && cbAutorun);
    }
    QTabWidget* cxPageControl1;
    QPushButton* btConferma;
    QPushButton* btAnnulla;
    QLabel* lbNomeComputerServer;
    QComboBox* cbServer;
    QCheckBox* cbAutorun;
};

// Each test builds an AgentConfig from environment(), writing the ini file first when it needs
// one, then opens the dialog on it.
class ConfigDialogTest : public ::testing::Test {
protected:
    // A recording autorun, a fixed executable path, and a language loader that records every
    // language number requested and reports success, so tests can count reloads.
    ConfigEnvironment environment()
    {
        ConfigEnvironment env;
        env.autorun = &autorun;
        env.executablePath = QStringLiteral("/opt/corvessa/CorvessaPrinterMonitor");
        env.loadLanguage = [this](int language) {
            languagesLoaded.append(language);
            return true;
        };
        return env;
    }
    // The ini path under the temporary home's config folder. Tests write it before constructing
    // AgentConfig and read it back after saving.
    QString iniPath() const
    {
        return home.config()
            + QStringLiteral("/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/CorvessaPrinterMonitor.ini");
    }
    QByteArray ini() const
    {
        return test::readFile(iniPath());
    }
    // Builds the dialog over the config, the recording dialogs and a function that returns the
    // given computer names for the server list. Showing it makes hiding after Conferma or Annulla
    // observable.
    std::unique_ptr<TfrmPrinterMonitorConfig> open(AgentConfig& config, const QList<QByteArray>& names = {})
    {
        auto dialog = std::make_unique<TfrmPrinterMonitorConfig>(
            config, dialogs, [names] { return names; }, nullptr);
        dialog->show();
        return dialog;
    }

    test::TempHome home;
    test::RecordingAutorun autorun;
    QList<int> languagesLoaded;
    test::RecordingDialogs dialogs;
};

// Checks the designed title, size, geometries and captions of the untranslated dialog.
TEST_F(ConfigDialogTest, TheFormHasItsDesignedComponents)
{
    AgentConfig config(environment());
    const auto dialog = open(config);
    const Form form(*dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Configurazione del Monitor"));
    EXPECT_EQ(dialog->size(), QSize(408, 132));
    EXPECT_TRUE(test::CentredOnScreen(*dialog)) << "on the screen, not on the hidden main window";
    EXPECT_EQ(form.cxPageControl1->geometry(), QRect(4, 4, 402, 101));
    EXPECT_FALSE(form.cxPageControl1->tabBar()->isVisible()) << "the single page shows no tab";
    EXPECT_EQ(form.btConferma->geometry(), QRect(240, 105, 80, 25));
    EXPECT_EQ(form.btAnnulla->geometry(), QRect(324, 105, 80, 25));
    EXPECT_EQ(form.cbServer->pos(), QPoint(10, 26));
    EXPECT_EQ(form.cbServer->width(), 213);
    EXPECT_TRUE(form.cbServer->isEditable());
    EXPECT_EQ(form.cbAutorun->pos(), QPoint(8, 60));
    EXPECT_EQ(form.lbNomeComputerServer->pos(), QPoint(10, 10));
    EXPECT_EQ(form.btConferma->text(), QStringLiteral("Conferma"));
    EXPECT_EQ(form.btAnnulla->text(), QStringLiteral("Annulla"));
}

TEST_F(ConfigDialogTest, ShowsTheConfigurationAndOffersTheNetworksComputers)
{
    // CRLF lines as the file is written. Autorun=0 leaves the box clear, and the Server value is
    // shown as the edit text although it is not in the offered list.
    test::writeFile(iniPath(), "[Misc]\r\nServer=PRINTSRV\r\nAutorun=0\r\n");
    AgentConfig config(environment());
    const auto dialog = open(config, {"ZETA", "ALFA", "Caff\xE8"});
    const Form form(*dialog);
    // The three offered names become the three items, and the configured server is not added to
    // them.
    ASSERT_EQ(form.cbServer->count(), 3);
    // In the list's order, not sorted.
    EXPECT_EQ(form.cbServer->itemText(0), QStringLiteral("ZETA"));
    EXPECT_EQ(form.cbServer->itemText(1), QStringLiteral("ALFA"));
    // The names are bytes in a single-byte encoding, so the third name's non-ASCII byte must be
    // converted to Unicode rather than read as UTF-8.
    EXPECT_EQ(form.cbServer->itemText(2), QString::fromUtf8("Caff\xC3\xA8"));
    EXPECT_EQ(form.cbServer->currentText(), QStringLiteral("PRINTSRV"));
    EXPECT_FALSE(form.cbAutorun->isChecked());
}

// `typed` is the text set into the combo box before Conferma, `storedServer` what must reach the
// config and the file, and `autorunCall` the start of the last recorded autorun call.
struct ConfirmCase {
    const char* name;
    const char* typed; // null: leave the shown text
    bool autoRun;
    const char* storedServer;
    const char* autorunCall;
};

class ConfigDialogConfirmTest : public ConfigDialogTest, public ::testing::WithParamInterface<ConfirmCase> { };

TEST_P(ConfigDialogConfirmTest, ConfermaSavesTheTextAsTyped)
{
    const ConfirmCase& c = GetParam();
    // A leading comment line and a Language key show that saving rewrites only Server and Autorun.
    test::writeFile(iniPath(), "; kept\r\n[Misc]\r\nServer=PRINTSRV\r\nAutorun=1\r\nLanguage=eng\r\n");
    AgentConfig config(environment());
    const auto dialog = open(config);
    // Form is rebuilt for each step. Each one finds the same widgets.
    if (c.typed)
        Form(*dialog).cbServer->setEditText(QString::fromLatin1(c.typed));
    Form(*dialog).cbAutorun->setChecked(c.autoRun);
    Form(*dialog).btConferma->click();

    // Conferma hides the dialog after saving.
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(config.Server, QByteArray(c.storedServer));
    EXPECT_EQ(config.AutoRun, c.autoRun);
    // As written; reading trims blanks, as a private-profile file always has.
    EXPECT_TRUE(ini().contains("Server=" + QByteArray(c.storedServer) + "\r\n")) << ini().toStdString();
    const IniDocument saved = IniFile(iniPath()).read();
    // In the blanks case, "  srv02 " is written with its blanks but read back as "srv02".
    EXPECT_EQ(saved.readString("Misc", "Server", "missing"), QByteArray(c.storedServer).trimmed());
    EXPECT_EQ(saved.readInteger("Misc", "Autorun", -1), c.autoRun ? 1 : 0);
    EXPECT_TRUE(ini().startsWith("; kept\r\n")) << "every other line stays";
    EXPECT_TRUE(ini().contains("Language=eng"));
    ASSERT_FALSE(autorun.calls.isEmpty());
    // A checked box ends in an enable call and a clear one in a disable call. Only the start of
    // the call text is compared.
    EXPECT_TRUE(autorun.calls.last().startsWith(QLatin1String(c.autorunCall))) << autorun.calls.last().toStdString();
}

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigDialogConfirmTest,
    ::testing::Values(ConfirmCase{"Unchanged", nullptr, true, "PRINTSRV", "enable"},
        ConfirmCase{"Empty", "", true, "", "enable"},
        // Blanks are kept: what is typed is what is stored.
        ConfirmCase{"Blanks", "  srv02 ", false, "  srv02 ", "disable"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The file is changed after the dialog opens. Annulla rereads it, so the config takes the
// hand-written values and drops the typed text.
TEST_F(ConfigDialogTest, AnnullaReadsTheFileBack)
{
    test::writeFile(iniPath(), "[Misc]\r\nServer=OLD\r\nAutorun=1\r\n");
    AgentConfig config(environment());
    const auto dialog = open(config);
    // Changed by hand meanwhile.
    test::writeFile(iniPath(), "[Misc]\r\nServer=BYHAND\r\nAutorun=0\r\nLanguage=ger\r\n");
    Form(*dialog).cbServer->setEditText(QStringLiteral("TYPED"));
    const QList<int> before = languagesLoaded;
    Form(*dialog).btAnnulla->click();
    EXPECT_FALSE(dialog->isVisible());
    // The Server and Autorun values come from the rewritten file, not from the dialog.
    EXPECT_EQ(config.Server, QByteArray("BYHAND"));
    EXPECT_FALSE(config.AutoRun);
    // The language is loaded again with the file.
    ASSERT_EQ(languagesLoaded.size(), before.size() + 1);
    // "ger" in the file loads language 4.
    EXPECT_EQ(languagesLoaded.last(), 4);
    // Annulla never touches autorun.
    EXPECT_TRUE(autorun.calls.isEmpty());
}

// On a first run the config is built before any ini exists, so Server is empty. CopyDefaultIni
// then copies the program folder's default file into the config's ini path.
TEST_F(ConfigDialogTest, OnAFirstRunAnnullaLoadsTheCopiedDefaults)
{
    // Defaults loaded before the default file was copied in.
    AgentConfig config(environment());
    EXPECT_EQ(config.Server, QByteArray());
    const QString defaults = home.root() + QStringLiteral("/program/CorvessaPrinterMonitor.ini");
    test::writeFile(defaults, "[Misc]\r\nServer=DEFAULTSRV\r\nAutorun=0\r\n");
    CopyDefaultIni(home.root() + QStringLiteral("/program"), config.GetIniFileName());
    const auto dialog = open(config);
    // The dialog shows the config as loaded before the copy, which is empty. Annulla then reads
    // the copied defaults.
    EXPECT_EQ(Form(*dialog).cbServer->currentText(), QString());
    Form(*dialog).btAnnulla->click();
    EXPECT_EQ(config.Server, QByteArray("DEFAULTSRV"));
    EXPECT_FALSE(config.AutoRun);
}

// Closing from the window frame hides the dialog without saving or rereading.
TEST_F(ConfigDialogTest, TheFramesCloseNeitherSavesNorReloads)
{
    test::writeFile(iniPath(), "[Misc]\r\nServer=OLD\r\nAutorun=1\r\n");
    AgentConfig config(environment());
    const auto dialog = open(config);
    test::writeFile(iniPath(), "[Misc]\r\nServer=BYHAND\r\n");
    const QByteArray file = ini();
    Form(*dialog).cbServer->setEditText(QStringLiteral("TYPED"));
    // After close, the config keeps "OLD" although the file says "BYHAND". The file bytes are
    // unchanged and no autorun call is made.
    dialog->close();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(config.Server, QByteArray("OLD"));
    EXPECT_EQ(ini(), file);
    EXPECT_TRUE(autorun.calls.isEmpty());
}

// A folder at the ini path makes the write fail, so Conferma keeps the dialog visible and reports
// one message naming the file.
TEST_F(ConfigDialogTest, AFileThatCannotBeWrittenKeepsTheDialogOpen)
{
    AgentConfig config(environment());
    // A folder where the file should be: it cannot be written.
    ASSERT_TRUE(QDir().mkpath(iniPath()));
    const auto dialog = open(config);
    Form(*dialog).cbServer->setEditText(QStringLiteral("NEWSRV"));
    Form(*dialog).btConferma->click();
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_TRUE(dialogs.messages[0].contains("CorvessaPrinterMonitor.ini")) << dialogs.messages[0].toStdString();
}

// Uses the system environment with the shipped language file installed. Language=eng translates
// the dialog as it is built.
TEST_F(ConfigDialogTest, TheDialogIsTranslatedWhenItIsCreated)
{
    home.installLanguageFile(test::shippedLanguageFile());
    test::writeFile(iniPath(), "[Misc]\r\nLanguage=eng\r\n");
    AgentConfig config(ConfigEnvironment::system());
    const auto dialog = open(config);
    const Form form(*dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Monitor Configuration"));
    EXPECT_EQ(form.btConferma->text(), QStringLiteral("Confirm"));
    EXPECT_EQ(form.btAnnulla->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(form.lbNomeComputerServer->text(), QStringLiteral("Server computer name"));
    // The explicit entry of the shipped file wins over the message look-up.
    EXPECT_EQ(form.cbAutorun->text(), QStringLiteral("Run automatically when I log on"));
    // The check box is resized to its translated text: the text's advance plus 26 pixels.
    EXPECT_EQ(form.cbAutorun->width(), form.cbAutorun->fontMetrics().horizontalAdvance(form.cbAutorun->text()) + 26);
}

} // namespace
