// The main window's creation sets the crash reports' subject and body.
#include <gtest/gtest.h>

#include "app/core/agentconfig.h"
#include "app/gui/mainwindow.h"
#include "common/timeformats.h"
#include "common/userdialogs.h"
#include "crash/crashreporter.h"
#include "i18n/messagetable.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// Answers every question with no and shows nothing, so building the window never waits on a user.
struct NoDialogs final : UserDialogs {
    void showMessage(const QByteArray&) override
    {
    }
    bool askYesNo(const QByteArray&, Kind) override
    {
        return false;
    }
};

} // namespace

TEST(CrashSubjectTest, MainWindowCreationSetsSubjectAndBody)
{
    test::TempHome home;
    home.installLanguageFile(test::shippedLanguageFile());
    AgentConfig config;
    const TimeFormats formats;
    NoDialogs dialogs;
    CrashReporterSettings settings;
    settings.versionText = AgentConfig::GetVersionText();
    CrashReporter reporter(settings);
    // The window constructor reaches the reporter through this global, so it must be installed
    // first and cleared before the local reporter is destroyed.
    CrashReporter::SetInstalled(&reporter);
    EXPECT_EQ(reporter.Options().subject, "");
    {
        TfrmPrinterMonitor window(config, formats, dialogs);
        EXPECT_EQ(reporter.Options().subject, "Bug Report Corvessa Printer Monitor " CORVESSA_VERSION_TEXT);
        // The body must come from message 295 of the installed language file; the next check rules
        // out the text returned when that lookup fails.
        EXPECT_EQ(reporter.Options().body, GetLangString(295));
        EXPECT_FALSE(reporter.Options().body.startsWith("Translation error"));
    }
    CrashReporter::SetInstalled(nullptr);
}
