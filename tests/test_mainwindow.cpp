#include <QApplication>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "app/core/pmconfig.h"
#include "common/timeformats.h"
#include "app/gui/UPrinterMonitor.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

TEST(MainWindowTest, CaptionCarriesTheVersion)
{
    test::TempHome home;
    TPMConfig config;
    const TimeFormats formats;
    TfrmPrinterMonitor window(config, formats);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Corvessa Printer Monitor 4.01"));
    EXPECT_NE(window.findChild<QWidget*>(QStringLiteral("lvDocument")), nullptr);
}

// The test executables' folder holds a default INI, as the agent's does.
TEST(MainWindowTest, FirstRunCopiesTheDefaultIniButKeepsTheLoadedDefaults)
{
    test::TempHome home;
    TPMConfig config;
    const TimeFormats formats;
    ASSERT_FALSE(QFileInfo::exists(config.GetIniFileName()));
    const QByteArray shipped
        = test::readFile(QCoreApplication::applicationDirPath() + QStringLiteral("/CorvessaPrinterMonitor.ini"));
    ASSERT_FALSE(shipped.isEmpty());

    TfrmPrinterMonitor window(config, formats);
    EXPECT_EQ(test::readFile(config.GetIniFileName()), shipped);
    EXPECT_EQ(config.Server, QByteArray());
    EXPECT_TRUE(config.AutoRun);

    // A file of the user's own is never replaced.
    test::writeFile(config.GetIniFileName(), "[Misc]\nServer=MINE\n");
    TfrmPrinterMonitor second(config, formats);
    EXPECT_EQ(test::readFile(config.GetIniFileName()), QByteArray("[Misc]\nServer=MINE\n"));
}

} // namespace
