// The main window's tray icon on a real X display with a tray host, driven by
// real X input (xdotool). Run through tests/x11/with_tray_host.sh, which
// starts Xvfb and trayer and sets CORVESSA_EXPECT_TRAY=1; elsewhere skipped.
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QToolTip>

#include <gtest/gtest.h>

#include "app/core/agentconfig.h"
#include "app/gui/mainwindow.h"
#include "common/timeformats.h"
#include "common/userdialogs.h"
#include "net/protocol.h"
#include "platform/tray.h"
#include "tests/support/eventloop.h"
#include "tests/support/jobevent.h"
#include "tests/support/localserver.h"
#include "tests/support/recordingdialogs.h"
#include "tests/support/scriptedengine.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

using namespace corvessa;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

bool xdotool(const QStringList& arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

struct XWindowInfo {
    QString state; // "IsViewable", "IsUnMapped" or "IsUnviewable"
    QRect geometry; // on the screen
    bool docked = false; // a child of some window, not of the root
};

// What the X server says of a window (xwininfo).
XWindowInfo windowInfo(WId window)
{
    XWindowInfo info;
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"),
        {QStringLiteral("-tree"), QStringLiteral("-stats"), QStringLiteral("-id"), QString::number(window)});
    if (!xwininfo.waitForFinished(10000))
        return info;
    const QString text = QString::fromLocal8Bit(xwininfo.readAllStandardOutput());
    const auto field = [&](const char* pattern) {
        const QRegularExpressionMatch match = QRegularExpression(QLatin1String(pattern)).match(text);
        return match.hasMatch() ? match.captured(1) : QString();
    };
    info.state = field("Map State: (\\w+)");
    const QString parent = field("Parent window id: (\\S+)");
    info.docked = !parent.isEmpty() && parent != field("Root window id: (\\S+)");
    info.geometry
        = QRect(field("Absolute upper-left X: +(-?\\d+)").toInt(), field("Absolute upper-left Y: +(-?\\d+)").toInt(),
            field("Width: (\\d+)").toInt(), field("Height: (\\d+)").toInt());
    return info;
}

QString mapState(WId window)
{
    return windowInfo(window).state;
}

// Waits, with the events running, until the X server shows the window in
// `state`.
bool reachesMapState(QWidget& widget, const QString& state, int milliseconds = 5000)
{
    return test::ProcessUntil([&] { return mapState(widget.winId()) == state; }, milliseconds);
}

bool moveTo(const QPoint& point)
{
    // xdotool's --sync waits long for a move that changes nothing.
    if (QCursor::pos() == point)
        return true;
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(point.x()),
        QString::number(point.y())});
}

// The shipped message in Italian, as the agent with Language=ita shows it.
QString italian(int number)
{
    const QByteArray key = QByteArray::number(number) + ".ita=";
    for (const QByteArray& line : test::readFile(test::shippedLanguageFile()).split('\n'))
        if (line.startsWith(key))
            return QString::fromLatin1(line.mid(key.size()).trimmed());
    return {};
}

class TrayOnDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("CORVESSA_EXPECT_TRAY") != QLatin1String("1"))
            GTEST_SKIP() << "needs an X display with a tray host: tests/x11/with_tray_host.sh";
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        home.installLanguageFile(test::shippedLanguageFile());
        // The window registers with a server of its own at start-up.
        server = std::make_unique<test::LocalServer>(test::testAddress());
        ASSERT_TRUE(server->start());
        test::writeFile(home.config()
                + QStringLiteral("/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/CorvessaPrinterMonitor.ini"),
            "[Misc]\r\nServer=" + test::testAddress().toLatin1() + "\r\nAutoRun=0\r\nLanguage=ita\r\n");
        config = std::make_unique<AgentConfig>();
        window = std::make_unique<TfrmPrinterMonitor>(*config, formats, dialogs);
        // As the agent starts: minimized, so only the tray icon shows.
        window->setWindowState(Qt::WindowMinimized);
        window->winId();
    }

    // The centre of the docked icon, as the X server places it, once the
    // tray host has taken the icon's window in (QSystemTrayIcon::geometry()
    // gives 0,0 there).
    QPoint iconCentre()
    {
        QWidget* icon = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0)
                icon = widget;
        if (!icon) {
            ADD_FAILURE() << "no tray icon window";
            return {};
        }
        XWindowInfo info;
        test::ProcessUntil(
            [&] {
                info = windowInfo(icon->winId());
                return info.docked && info.state == QLatin1String("IsViewable");
            },
            10000);
        EXPECT_TRUE(info.docked) << "the icon's window is not in the tray host";
        EXPECT_EQ(info.state, QStringLiteral("IsViewable"));
        return info.geometry.center();
    }

    test::TempHome home;
    std::unique_ptr<test::LocalServer> server;
    const TimeFormats formats;
    test::RecordingDialogs dialogs;
    std::unique_ptr<AgentConfig> config;
    std::unique_ptr<TfrmPrinterMonitor> window;
};

TEST_F(TrayOnDisplayTest, TheHintCountsTheJobsAndShowsOnHover)
{
    const QString oneJob = italian(119);
    const QString jobs = italian(120);
    ASSERT_EQ(oneJob, QStringLiteral("1 lavoro di stampa"));
    ASSERT_EQ(jobs, QStringLiteral("lavori di stampa"));
    QSystemTrayIcon& tray = window->CoolTrayIcon();
    EXPECT_TRUE(tray.isVisible());
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Inizializzazione..."));

    ASSERT_TRUE(window->StartUp(test::ScriptedEngineServices(QDateTime())));
    EXPECT_EQ(tray.toolTip(), QStringLiteral("0 ") + jobs);
    window->Engine()->HandleNewJob(test::jobEvent(5, JobStates::Added));
    EXPECT_EQ(tray.toolTip(), oneJob);

    // The pointer resting on the docked icon brings the hint up.
    const QPoint centre = iconCentre();
    ASSERT_FALSE(centre.isNull()) << "the icon never docked";
    ASSERT_TRUE(moveTo(centre + QPoint(1, 1)));
    ASSERT_TRUE(moveTo(centre));
    EXPECT_TRUE(test::ProcessUntil([] { return QToolTip::isVisible(); }, 10000)) << "no hint on hover";
    EXPECT_EQ(QToolTip::text(), oneJob);

    window->Engine()->HandleNewJob(test::jobEvent(6, JobStates::Added));
    EXPECT_EQ(tray.toolTip(), QStringLiteral("2 ") + jobs);
}

TEST_F(TrayOnDisplayTest, ARightClickOpensTheMenuAndApriShowsTheWindow)
{
    ASSERT_TRUE(window->StartUp(test::ScriptedEngineServices(QDateTime())));
    QMenu* menu = window->CoolTrayIcon().contextMenu();
    ASSERT_NE(menu, nullptr);
    QStringList entries;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator())
            entries.append(action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)")));
    }
    EXPECT_EQ(entries, QStringList({QStringLiteral("Apri"), QStringLiteral("Configura"), QStringLiteral("Esci")}));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(mapState(window->winId()), QStringLiteral("IsUnMapped"));

    const QPoint centre = iconCentre();
    ASSERT_FALSE(centre.isNull()) << "the icon never docked";
    ASSERT_TRUE(moveTo(centre));
    ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("3")}));
    ASSERT_TRUE(test::ProcessUntil([&] { return menu->isVisible(); }, 10000)) << "no menu on a right click";
    EXPECT_TRUE(reachesMapState(*menu, QStringLiteral("IsViewable")));
    EXPECT_FALSE(window->isVisible()) << "a right click only opens the menu";

    QAction* apri = menu->actions().first();
    ASSERT_TRUE(moveTo(menu->mapToGlobal(menu->actionGeometry(apri).center())));
    ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
    ASSERT_TRUE(test::ProcessUntil([&] { return window->isVisible() && !menu->isVisible(); }, 10000))
        << "Apri did not bring the window up";
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(reachesMapState(*window, QStringLiteral("IsViewable"))) << mapState(window->winId()).toStdString();
}

TEST_F(TrayOnDisplayTest, MinimizingHidesAndADoubleClickBringsTheWindowBack)
{
    ASSERT_TRUE(window->StartUp(test::ScriptedEngineServices(QDateTime())));
    window->ShowMainWindow();
    ASSERT_TRUE(reachesMapState(*window, QStringLiteral("IsViewable")));

    // Into the tray: hidden, not just iconified.
    window->setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(test::ProcessUntil([&] { return !window->isVisible(); }, 5000));
    EXPECT_TRUE(reachesMapState(*window, QStringLiteral("IsUnMapped"))) << mapState(window->winId()).toStdString();

    const QPoint centre = iconCentre();
    ASSERT_FALSE(centre.isNull()) << "the icon never docked";
    ASSERT_TRUE(moveTo(centre));
    // An XEmbed tray tells the clicks apart: one click leaves the window
    // where it is (waited out past any double-click interval).
    EXPECT_TRUE(TrayReportsDoubleClick());
    ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
    EXPECT_FALSE(test::ProcessUntil([&] { return window->isVisible(); }, 1500)) << "a single click opened the window";
    ASSERT_TRUE(xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
        QStringLiteral("--delay"), QStringLiteral("60"), QStringLiteral("1")}));
    ASSERT_TRUE(test::ProcessUntil([&] { return window->isVisible(); }, 10000))
        << "a double click did not bring the window up";
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(reachesMapState(*window, QStringLiteral("IsViewable"))) << mapState(window->winId()).toStdString();
}

} // namespace
