#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>
#include <QTimer>

#include "net/errorreport.h"
#include "server/commandline.h"
#include "server/reportserver.h"
#include "server/storage.h"

namespace corvessa::server {

class ConsoleService;
class HttpServer;
namespace directory {
class DirectorySchedule;
}

// The server as "serve" runs it: the agents' port, and around it the update
// service, the console and the metrics, each where the plan puts it. Every
// side a later feature adds starts here, next to the others.
class RunningServer {
public:
    // `notice` takes the lines for the administrator (refusals, closed
    // connections); `kind` and `target` name the store for the console and
    // the metrics, which open connections of their own.
    RunningServer(Storage& store, const ServePlan& plan, StorageKind kind, const QString& target,
        std::function<void(const QString&)> notice);
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    // Starts every side; false, and why, at the first that cannot listen.
    bool start(QString* why);
    // One line for each side that listens, the agents' port first: a caller
    // reads the first to know where to connect, also when the port was picked.
    QStringList addresses() const;

private:
    bool startAgents(QString* why);
    bool startUpdates(QString* why);
    bool startConsole(QString* why);
    bool startMetrics(QString* why);
    void closed(const QString& peer, ReportServer::CloseReason reason, const QString& detail);

    const ServePlan& m_plan;
    StorageKind m_kind;
    QString m_target;
    std::function<void(const QString&)> m_notice;
    ErrorReporter m_errors;
    ReportServer m_server;
    RefusalNotice m_refusals;
    QTimer m_refusalCount;
    std::unique_ptr<HttpServer> m_updates;
    // Before the console, whose button starts a sync.
    std::unique_ptr<directory::DirectorySchedule> m_directory;
    // Declared before its HTTP side, which ends its live streams as it stops.
    std::unique_ptr<ConsoleService> m_console;
    std::unique_ptr<HttpServer> m_consoleHttp;
    std::unique_ptr<HttpServer> m_metrics;
};

// Raises the open-file limit to the most the system allows: every
// connection takes a descriptor. Returns the limit now in force, or 0 where
// it cannot be read.
quint64 RaiseOpenFileLimit();

} // namespace corvessa::server
