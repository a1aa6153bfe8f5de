// The tray icon as a StatusNotifierItem (KDE Plasma, GNOME with the
// AppIndicator extension): such trays never report a double click, so one
// activation opens the window. Run by tests/x11/with_sni_watcher.sh, which
// gives the process a private session bus with a watcher stand-in.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include "app/core/agentconfig.h"
#include "app/gui/mainwindow.h"
#include "common/timeformats.h"
#include "platform/tray.h"
#include "tests/support/eventloop.h"
#include "tests/support/localserver.h"
#include "tests/support/recordingdialogs.h"
#include "tests/support/runprogram.h"
#include "tests/support/scriptedengine.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// The items registered with the watcher stand-in.
QStringList registeredItems()
{
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.kde.StatusNotifierWatcher"), QDBusConnection::sessionBus());
    return watcher.property("RegisteredStatusNotifierItems").toStringList();
}

// What the tray host sends on a click: a separate process, as the host is.
bool sendToItem(const QString& service, const QString& method)
{
    const test::ProgramRun run = test::RunProgram(QStringLiteral("dbus-send"),
        {QStringLiteral("--session"), QStringLiteral("--type=method_call"), QStringLiteral("--dest=") + service,
            QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.kde.StatusNotifierItem.") + method,
            QStringLiteral("int32:10"), QStringLiteral("int32:10")});
    return run.finished && run.exitCode == 0;
}

TEST(TrayAsStatusNotifierItemTest, OneActivationOpensTheWindowFromTheTray)
{
    if (qEnvironmentVariable("CORVESSA_EXPECT_SNI") != QLatin1String("1"))
        GTEST_SKIP() << "needs a session bus with a StatusNotifierWatcher: tests/x11/with_sni_watcher.sh";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    test::TempHome home;
    home.installLanguageFile(test::shippedLanguageFile());
    test::LocalServer server(test::testAddress());
    ASSERT_TRUE(server.start());
    AgentConfig config;
    config.Server = test::testAddress().toLatin1();
    const TimeFormats formats;
    test::RecordingDialogs dialogs;
    EXPECT_FALSE(TrayReportsDoubleClick());
    TfrmPrinterMonitor window(config, formats, dialogs);
    ASSERT_TRUE(window.StartUp(test::ScriptedEngineServices(QDateTime())));
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

    // Qt took the D-Bus tray: its icon registered with the watcher.
    QStringList items;
    ASSERT_TRUE(test::ProcessUntil([&] { return !(items = registeredItems()).isEmpty(); }, 10000))
        << "the tray icon never registered as a StatusNotifierItem";
    ASSERT_EQ(items.size(), 1);

    // In the tray, as the agent starts.
    window.setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(test::ProcessUntil([&] { return !window.isVisible(); }, 5000));

    // A middle click (secondary activation) is not an open.
    ASSERT_TRUE(sendToItem(items.front(), QStringLiteral("SecondaryActivate")));
    EXPECT_FALSE(test::ProcessUntil([&] { return window.isVisible(); }, 1000));

    ASSERT_TRUE(sendToItem(items.front(), QStringLiteral("Activate")));
    ASSERT_TRUE(test::ProcessUntil([&] { return window.isVisible(); }, 10000))
        << "one activation did not bring the window up";
    EXPECT_FALSE(window.isMinimized());
}

} // namespace
