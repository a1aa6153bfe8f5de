#include "app/core/agent.h"

#include <cstdio>

#include <QCoreApplication>

#include "app/core/agentconfig.h"
#include "app/core/startup.h"
#include "common/folders.h"
#include "common/product.h"
#include "crash/crashreporter.h"
#include "platform/ansi.h"

namespace corvessa {

Agent::Agent(AgentConfig& config, UserDialogs& dialogs, Hooks hooks, Environment environment, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_offerUpdate(std::move(hooks.offerUpdate))
    , m_environment(std::move(environment))
    , m_connection(std::make_unique<ServerConnection>(config, dialogs, std::move(hooks.connection)))
{
}

Agent::~Agent() = default;

QString Agent::Title()
{
    return QLatin1String(DisplayName) + QLatin1Char(' ') + DecodeAnsi(AgentConfig::GetVersionText());
}

void Agent::Create()
{
    // The copied defaults take effect at the next load, as on every first run.
    try {
        CopyDefaultIni(m_environment.programFolder, m_config.GetIniFileName());
    } catch (const EInOutError& error) {
        std::fprintf(stderr, "CorvessaPrinterMonitor: %s\n", error.what());
    }
    if (m_offerUpdate)
        m_updateEndsAgent = m_offerUpdate();
    if (m_environment.crashReporter)
        ApplyCrashMailSettings(*m_environment.crashReporter);
}

bool Agent::StartUp(EngineServices services)
{
    // The user is to install the version just downloaded. There is no main
    // loop yet that a quit request could end: false here ends the agent
    // before its server is contacted.
    if (m_updateEndsAgent)
        return false;
    m_connection->TimerSocketConn().stop();
    m_engine.reset();
    m_connection->CreateServerSocket();
    if (!m_connection->EnsureServerConnection()) {
        QCoreApplication::exit(0);
        return false;
    }
    m_engine = std::make_unique<JobEngine>(2, m_config.Server, std::move(services));
    m_engine->OnChange = [this](JobEngine*) { emit jobsChanged(); };
    // Reports that waited for the server go out once it is reachable again.
    connect(m_connection.get(), &ServerConnection::Connected, m_engine.get(), &JobEngine::ResendOutbox,
        Qt::QueuedConnection);
    m_connection->StartReconnecting();
    emit engineStarted(m_engine.get());
    return true;
}

} // namespace corvessa
