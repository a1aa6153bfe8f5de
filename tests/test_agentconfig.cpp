/*
 * Tests AgentConfig against INI files in a temporary home. Each ConfigTest config is built with a
 * recording autorun store and a loadLanguage hook that logs the language number it gets, so a test
 * can check the fields read, the file Save writes and the autostart calls. Loading happens while
 * the config is built, and Save writes the file before it changes the autostart.
 */
#include <QFileInfo>

#include <gtest/gtest.h>

#include "app/core/agentconfig.h"
#include "app/core/inifile.h"
#include "tests/support/recordingautorun.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

using test::RecordingAutorun;

class ConfigTest : public ::testing::Test {
protected:
    test::TempHome home;
    RecordingAutorun autorun;
    QList<int> languagesLoaded;

    QString iniPath() const
    {
        return home.config()
            + QStringLiteral("/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/CorvessaPrinterMonitor.ini");
    }

    ConfigEnvironment environment()
    {
        ConfigEnvironment env;
        env.autorun = &autorun;
        // A fixed executable path makes the text of the enable call predictable.
        env.executablePath = QStringLiteral("/opt/corvessa/CorvessaPrinterMonitor");
        // The hook always reports success and only records the number, so languagesLoaded shows
        // which language each load chose.
        env.loadLanguage = [this](int language) {
            languagesLoaded.append(language);
            return true;
        };
        return env;
    }

    void writeIni(const QByteArray& content)
    {
        test::writeFile(iniPath(), content);
    }
};

TEST_F(ConfigTest, WithoutAFileTheDefaultsHold)
{
    AgentConfig config(environment());
    EXPECT_EQ(config.Server, QByteArray());
    EXPECT_TRUE(config.AutoRun);
    // Without a file, language 0 is loaded.
    EXPECT_EQ(languagesLoaded, QList<int>{0});
    EXPECT_EQ(config.GetIniFileName(), iniPath());
    // Asking for the path makes the agent folder; nothing writes the file.
    EXPECT_TRUE(QFileInfo(QFileInfo(iniPath()).path()).isDir());
    EXPECT_FALSE(QFileInfo::exists(iniPath()));
}

struct LoadCase {
    const char* content;
    const char* server;
    bool autoRun;
    int language;
};

class ConfigLoadTest : public ConfigTest, public ::testing::WithParamInterface<LoadCase> { };

TEST_P(ConfigLoadTest, ReadsTheMiscSection)
{
    writeIni(GetParam().content);
    AgentConfig config(environment());
    EXPECT_EQ(config.Server, QByteArray(GetParam().server));
    EXPECT_EQ(config.AutoRun, GetParam().autoRun);
    EXPECT_EQ(languagesLoaded, QList<int>{GetParam().language});
}

// The cases show that section and key names match in any case; only AutoRun=0 turns autorun off
// (7, yes and -1 keep it on); eng gives 1, SPA 3 and por 5, while unknown or empty names give 0;
// keys outside Misc are ignored; and unreadable bytes leave the defaults.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigLoadTest,
    ::testing::Values(LoadCase{"[Misc]\nServer=SRV01\nAutoRun=1\nLanguage=eng\n", "SRV01", true, 1},
        LoadCase{"[misc]\nautorun=0\n", "", false, 0}, LoadCase{"[Misc]\nAutoRun=7\n", "", true, 0},
        LoadCase{"[Misc]\nAutoRun=yes\n", "", true, 0}, LoadCase{"[Misc]\nAutoRun=-1\nLanguage=SPA\n", "", true, 3},
        LoadCase{"[Misc]\nLanguage=xyz\n", "", true, 0}, LoadCase{"[Misc]\nLanguage=\n", "", true, 0},
        LoadCase{"[Misc]\nLanguage=por\n", "", true, 5}, LoadCase{"[Other]\nServer=X\nAutoRun=0\n", "", true, 0},
        LoadCase{"\x01\x02\xFF\xFE binary [Misc\x7F\nServer", "", true, 0}));

TEST_F(ConfigTest, SaveWritesTwoKeysAndKeepsTheRest)
{
    writeIni("; user notes\r\n[Misc]\r\nLanguage=ger\r\nServer=OLD\r\n[Extra]\r\nKeep=me\r\n");
    AgentConfig config(environment());
    config.Server = "NEWSRV";
    config.AutoRun = false;
    // Save replaces Server in place and adds AutoRun right after it inside Misc. The comment, the
    // Language line, the other section and the CRLF endings stay as they were.
    config.Save();
    EXPECT_EQ(test::readFile(iniPath()),
        QByteArray("; user notes\r\n[Misc]\r\nLanguage=ger\r\nServer=NEWSRV\r\nAutoRun=0\r\n[Extra]\r\nKeep=me\r\n"));
    EXPECT_EQ(autorun.calls, QStringList{QStringLiteral("disable CorvessaPrinterMonitor")});

    config.AutoRun = true;
    config.Server.clear();
    config.Save();
    // An empty Server is still written as a key with no value.
    EXPECT_TRUE(test::readFile(iniPath()).contains("\r\nServer=\r\nAutoRun=1\r\n"));
    EXPECT_EQ(
        autorun.calls.last(), QStringLiteral("enable CorvessaPrinterMonitor /opt/corvessa/CorvessaPrinterMonitor"));

    // What was saved is what loads.
    AgentConfig again(environment());
    EXPECT_EQ(again.Server, QByteArray());
    EXPECT_TRUE(again.AutoRun);
    // Language=ger kept from the first file loads as 4.
    EXPECT_EQ(languagesLoaded.last(), 4);
}

TEST_F(ConfigTest, TheMakersAddressesAreReadAndNeverWritten)
{
    // The section name "maker" is in lower case and UpdateHost has spaces around its value; both
    // are still read, with the value trimmed.
    const QByteArray file = "[Misc]\r\nServer=S\r\n[maker]\r\nUpdateHost = updates.example \r\n"
                            "MailHost=mx.example:2525\r\nSupportMailbox=support@example.com\r\n";
    writeIni(file);
    AgentConfig config(environment());
    EXPECT_EQ(config.UpdateHost, QByteArray("updates.example"));
    EXPECT_EQ(config.MailHost, QByteArray("mx.example:2525"));
    EXPECT_EQ(config.SupportMailbox, QByteArray("support@example.com"));
    config.UpdateHost = "elsewhere";
    config.Save();
    // Save leaves the maker line exactly as it was, spaces included, even though UpdateHost was
    // changed.
    EXPECT_TRUE(test::readFile(iniPath()).contains("UpdateHost = updates.example \r\n"));

    // Missing: not configured.
    writeIni("[Misc]\r\nServer=S\r\n");
    AgentConfig bare(environment());
    EXPECT_TRUE(bare.UpdateHost.isEmpty());
    EXPECT_TRUE(bare.MailHost.isEmpty());
    EXPECT_TRUE(bare.SupportMailbox.isEmpty());
}

TEST_F(ConfigTest, SaveMakesTheRealAutostartEntryMatch)
{
    ConfigEnvironment env = environment();
    // The system store writes a real .desktop entry under the temporary XDG config folder.
    env.autorun = &systemAutorunStore();
    AgentConfig config(env);
    const QString entry = home.config() + QStringLiteral("/autostart/CorvessaPrinterMonitor.desktop");
    config.AutoRun = true;
    config.Save();
    EXPECT_TRUE(test::readFile(entry).contains("\nExec=\"/opt/corvessa/CorvessaPrinterMonitor\"\n"));
    config.AutoRun = false;
    config.Save();
    EXPECT_FALSE(QFileInfo::exists(entry));
}

TEST_F(ConfigTest, AFailedWriteNamesTheFileAndSkipsTheAutostartStep)
{
    AgentConfig config(environment());
    // A folder where the INI file should be makes the write fail.
    ASSERT_TRUE(QDir().mkpath(iniPath()));
    try {
        config.Save();
        FAIL() << "Save reported success";
    } catch (const IniFileError& error) {
        EXPECT_NE(std::string(error.what()).find("CorvessaPrinterMonitor.ini"), std::string::npos) << error.what();
    }
    // No autostart call is made, because the write failed before that step.
    EXPECT_TRUE(autorun.calls.isEmpty());
}

TEST_F(ConfigTest, VersionText)
{
    EXPECT_EQ(AgentConfig::GetVersionText(), QByteArray(CORVESSA_VERSION_TEXT));
}

} // namespace
