#include <cstdio>

#include <QApplication>
#include <QDateTime>
#include <QTimer>

#include "app/core/agentconfig.h"
#include "app/core/startup.h"
#include "app/gui/mainwindow.h"
#include "common/folders.h"
#include "common/product.h"
#include "common/timeformats.h"
#include "crash/crashreporter.h"
#include "crash/fatalerrors.h"
#include "crash/gui/crashui.h"
#include "forms/messagedialogs.h"
#include "i18n/messagetable.h"
#include "net/errorreport.h"
#include "platform/process.h"
#include "platform/quitsignals.h"
#include "platform/singleinstance.h"
#include "platform/spooler.h"

using namespace corvessa;

namespace {

constexpr int AlreadyRunningMessage = 210;

void warn(const QString& text)
{
    std::fprintf(stderr, "CorvessaPrinterMonitor: %s\n", qPrintable(text));
}

} // namespace

int main(int argc, char* argv[])
{
    // Jobs printed from here on are reported, however long the start takes.
    const QDateTime started = QDateTime::currentDateTime();
    CrashGuardedApplication application(argc, argv);
    QApplication::setApplicationName(QLatin1String(ProgramId));
    QuitOnTerminationRequest(application);

    // Initialization: shared folders, then the program-wide time formats.
    const QString executable = executablePath();
    for (const QString& folder : InitializeDataFolders(executable))
        warn(QStringLiteral("cannot create the folder \"%1\"").arg(folder));
    const TimeFormats timeFormats = TimeFormats::fromLocale(QLocale::system());

    // Loading the configuration loads the language, so even the notice
    // below is in the configured language.
    AgentConfig config;
    MessageDialogs dialogs;

    // The crash reporter comes next: from here on a fatal error leaves a
    // report beside the INI file, offered at the next start.
    const QString agentFolder = config.GetMonitorDataFolder();
    CrashReporterSettings crashSettings;
    if (!agentFolder.isEmpty())
        crashSettings.reportsFolder = agentFolder + QLatin1String(CrashReportsFolderName);
    crashSettings.versionText = AgentConfig::GetVersionText();
    crashSettings.supportMailbox = config.SupportMailbox;
    crashSettings.makerMailHost = config.MailHost;
    CrashReporter crashReporter(std::move(crashSettings));
    if (!InstallFatalErrorHandlers(crashReporter.settings().reportsFolder, crashReporter.settings().versionText))
        warn(QStringLiteral("no folder for error reports: a crash would leave no report"));
    ConnectCrashReporter(crashReporter);
    CrashReporter::SetInstalled(&crashReporter);

    SingleInstanceLock instance(QLatin1String(ProgramId), GetUserDataFolder());
    switch (instance.tryAcquire()) {
    case SingleInstanceLock::Result::HeldElsewhere:
        dialogs.showMessage(GetLangString(AlreadyRunningMessage));
        return 0;
    case SingleInstanceLock::Result::Failed:
        // Better a second copy than no monitoring at all.
        warn(QStringLiteral("cannot take the single-instance lock (%1); running anyway").arg(instance.lastError()));
        break;
    case SingleInstanceLock::Result::Acquired:
        break;
    }

    // The agent lives in the tray; closing the window asks first.
    QApplication::setQuitOnLastWindowClosed(false);
    // Declared before the window, whose engine reports through it: it must
    // outlive the engine.
    ErrorReporter errors(executable, &dialogs, timeFormats);
    TfrmPrinterMonitor window(config, timeFormats, dialogs);

    EngineServices services = EngineServices::system();
    services.started = started;
    services.timeFormats = timeFormats;
    services.spooler = std::shared_ptr<Spooler>(CreateSystemSpooler());
    services.reportError = [&errors](const QByteArray& text, int kind) { errors.ReportError(text, kind); };
    services.outboxPath = config.GetOutboxFileName();
    if (services.outboxPath->isEmpty())
        warn(QStringLiteral("no per-user folder: reports the server misses are kept in memory only"));
    services.notice = [&window](const QString& text) {
        warn(text);
        window.ShowNotice(text);
    };
    // Asked to stop while starting: the main loop must not begin.
    if (!window.StartUp(std::move(services)) || TerminationRequested(application))
        return 0;

    // Created minimized: only the tray icon shows. Without a tray the
    // window stays in view, so the agent is never out of reach.
    window.setWindowState(Qt::WindowMinimized);
    window.winId();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        window.showNormal();
    // What the last run left behind, offered once the loop runs: printers
    // are watched already and stay watched while the dialogs are open.
    QTimer::singleShot(0, &crashReporter, [&crashReporter] { OfferPendingCrashReports(crashReporter); });
    return application.exec();
}
