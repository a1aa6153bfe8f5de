/*
 * Builds the agents' ReportServer and, where the plan asks for them, the HTTP sides for updates,
 * the console and the metrics, then starts them in that order. start() stops at the first side
 * that cannot listen and starts the directory schedule only once every side listens. Close events
 * from the server become lines for the administrator through the notice callback; refusals over
 * the connection limit go through RefusalNotice and a one-minute timer, so a flood is reported as
 * a count. RaiseOpenFileLimit lifts the process's descriptor limit, which bounds how many
 * connections can be held.
 */
#include "server/serving.h"

#include <QCoreApplication>
#include <QDir>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

#include "common/folders.h"
#include "net/protocol.h"
#include "server/console/consoleservice.h"
#include "server/directory/directoryschedule.h"
#include "server/httpserver.h"
#include "server/listenaddress.h"
#include "server/metrics.h"
#include "server/updateservice.h"

namespace corvessa::server {
namespace {

// The error file lives in the common product folder.
QString ErrorFolderMade()
{
    // Called from the member initializer list, so the folder exists before m_errors is constructed
    // from the returned path.
    QDir().mkpath(GetProductDataFolder(FolderScope::Common));
    return QCoreApplication::applicationFilePath();
}

// Listens where `at` says; false, and why, when it cannot.
bool Listen(HttpServer& http, const ListenAddress& at, const QString& what, QString* why)
{
    if (http.listen(at.address, at.port))
        return true;
    *why = QStringLiteral("cannot listen for %1 on %2: %3")
               .arg(what, FormatListenAddress(at.address, at.port), http.errorString());
    return false;
}

} // namespace

RunningServer::RunningServer(Storage& store, const ServePlan& plan, StorageKind kind, const QString& target,
    std::function<void(const QString&)> notice)
    : m_plan(plan)
    , m_kind(kind)
    , m_target(target)
    , m_notice(std::move(notice))
    , m_errors(ErrorFolderMade(), nullptr)
    , m_server(store, plan.server, &m_errors)
{
    m_refusalCount.setInterval(RefusalNotice::Interval);
    // Collects the refusals that RefusalNotice has not yet reported. Using m_server as the context
    // object ties this connection to the server's lifetime.
    QObject::connect(&m_refusalCount, &QTimer::timeout, &m_server, [this] {
        if (const std::optional<QString> line = m_refusals.due())
            m_notice(*line);
    });
    QObject::connect(&m_server, &ReportServer::connectionClosed, &m_server,
        [this](const QString& peer, ReportServer::CloseReason reason, const QString& detail) {
            closed(peer, reason, detail);
        });
    QObject::connect(&m_server, &ReportServer::acceptFailed, &m_server,
        [this](const QString& error) { m_notice(QStringLiteral("cannot accept a connection: %1").arg(error)); });
}

RunningServer::~RunningServer() = default;

// The four starts are joined with ||, so a failure skips the remaining sides and leaves the
// directory schedule unstarted.
bool RunningServer::start(QString* why)
{
    // The directory's schedule is made before the console, which shows it,
    // and its first sync waits until every side listens.
    if (m_plan.directory)
        m_directory = std::make_unique<directory::DirectorySchedule>(*m_plan.directory, m_kind, m_target, m_notice);
    if (!startAgents(why) || !startUpdates(why) || !startConsole(why) || !startMetrics(why))
        return false;
    if (m_directory)
        m_directory->start();
    return true;
}

QStringList RunningServer::addresses() const
{
    // The agents' port always comes first; the other lines appear only for sides that were
    // created.
    QStringList lines{
        QStringLiteral("listening on %1").arg(FormatListenAddress(m_server.serverAddress(), m_server.serverPort()))};
    if (m_updates)
        lines << QStringLiteral("http listening on %1, updates from %2")
                     .arg(FormatListenAddress(m_updates->serverAddress(), m_updates->serverPort()),
                         m_plan.updatesFolder);
    if (m_consoleHttp)
        lines << QStringLiteral("console at %1://%2/console/")
                     .arg(QLatin1String(m_consoleHttp->isSecure() ? "https" : "http"),
                         FormatListenAddress(m_consoleHttp->serverAddress(), m_consoleHttp->serverPort()));
    if (m_metrics)
        lines << QStringLiteral("metrics at http://%1/metrics")
                     .arg(FormatListenAddress(m_metrics->serverAddress(), m_metrics->serverPort()));
    return lines;
}

void RunningServer::closed(const QString& peer, ReportServer::CloseReason reason, const QString& detail)
{
    // QTimer::start restarts a running timer, so its timeout falls one minute after the latest
    // refusal.
    if (reason == ReportServer::CloseReason::TooManyConnections) {
        m_refusalCount.start();
        if (const std::optional<QString> line = m_refusals.refused(m_server.options().maxConnections))
            m_notice(*line);
    } else if (reason != ReportServer::CloseReason::PeerClosed) {
        m_notice(QStringLiteral("closed %1: %2").arg(peer, detail));
    }
}

bool RunningServer::startAgents(QString* why)
{
    const ListenAddress& where = m_plan.where;
    if (m_server.listen(where.address, where.port))
        return true;
    *why = QStringLiteral("cannot listen on %1: %2")
               .arg(FormatListenAddress(where.address, where.port), m_server.errorString());
    return false;
}

bool RunningServer::startUpdates(QString* why)
{
    if (!m_plan.http)
        return true;
    HttpOptions options;
    options.hostNames = m_plan.hostNames;
    // Only host names are set here: the update service gets no TLS files, unlike the console.
    m_updates = std::make_unique<HttpServer>(options);
    InstallUpdateService(*m_updates, m_plan.updatesFolder);
    return Listen(*m_updates, *m_plan.http, QStringLiteral("HTTP"), why);
}

bool RunningServer::startConsole(QString* why)
{
    if (!m_plan.console)
        return true;
    ConsoleOptions consoleOptions;
    consoleOptions.kind = m_kind;
    consoleOptions.target = m_target;
    consoleOptions.directory = m_directory.get();
    m_console = std::make_unique<ConsoleService>(consoleOptions);
    HttpOptions options;
    options.hostNames = m_plan.hostNames;
    options.tlsCertificateFile = m_plan.tlsCertificate;
    options.tlsKeyFile = m_plan.tlsKey;
    // The console's side is the only one handed the TLS certificate and key.
    m_consoleHttp = std::make_unique<HttpServer>(options);
    m_console->install(*m_consoleHttp);
    if (!Listen(*m_consoleHttp, *m_plan.console, QStringLiteral("the console"), why))
        return false;
    // Connected only after the console listens. The slot takes only the type argument, and each
    // stored job report tells the console.
    QObject::connect(&m_server, &ReportServer::requestHandled, &m_server, [this](int type) {
        if (type == MsgJobReport)
            m_console->reportStored();
    });
    return true;
}

// Without sign-in, on an address of its own: for a monitoring system and a
// load balancer, not for people.
bool RunningServer::startMetrics(QString* why)
{
    if (!m_plan.metrics)
        return true;
    HttpOptions options;
    options.hostNames = m_plan.hostNames;
    m_metrics = std::make_unique<HttpServer>(options);
    // The metrics read the server's counters directly, along with the store's kind and target.
    InstallMetrics(*m_metrics, m_server.metrics(), m_kind, m_target);
    return Listen(*m_metrics, *m_plan.metrics, QStringLiteral("the metrics"), why);
}

quint64 RaiseOpenFileLimit()
{
#ifdef Q_OS_UNIX
    struct rlimit files = {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 0;
    // Raises the soft limit to the hard one. For example, soft 1024 and hard 524288 returns
    // 524288, or 1024 if setrlimit refuses the change.
    if (files.rlim_cur < files.rlim_max) {
        const rlim_t before = files.rlim_cur;
        files.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
            files.rlim_cur = before;
    }
    // Also reached when the soft limit already equals the hard limit, which is then returned
    // unchanged.
    return quint64(files.rlim_cur);
#else
    // Where no rlimit exists, 0 means the limit is unknown.
    return 0;
#endif
}

} // namespace corvessa::server
