#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

#include "app/core/serverconnection.h"
#include "monitor/jobengine.h"

namespace corvessa {

class AgentConfig;
class UserDialogs;
class CrashReporter;

// The running agent without its window: the server connection, the
// printer monitor engine, and the steps of the start (the default INI, the
// update offer, the crash report settings, the registration). The window
// only shows what it emits and supplies the steps that need a user.
class Agent final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Agent)

public:
    struct Hooks {
        // What the connection needs from the user's side (the network
        // search, the configuration dialog, bringing the window up).
        ServerConnection::Hooks connection;
        // The start-up offer of a new version; true when one was downloaded
        // and the agent is to end. None: no offer.
        std::function<bool()> offerUpdate;
    };

    // Where the default INI and the crash reporter are found; tests give
    // their own.
    struct Environment {
        QString programFolder;
        CrashReporter* crashReporter = nullptr;
    };

    Agent(AgentConfig& config, UserDialogs& dialogs, Hooks hooks, Environment environment, QObject* parent = nullptr);
    ~Agent() override;

    // The creation steps: copies the default INI when the user has none,
    // offers a newer version, sets the subject and body of crash reports.
    void Create();
    // Registers with the server (asking the user where needed), then makes
    // the engine and keeps the connection. False: the agent ends (a
    // downloaded update, or no registration, which also exits the loop).
    bool StartUp(EngineServices services);

    // The window's title: the product and the running version.
    static QString Title();

    ServerConnection& connection()
    {
        return *m_connection;
    }
    JobEngine* engine() const
    {
        return m_engine.get();
    }
    bool updateEndsAgent() const
    {
        return m_updateEndsAgent;
    }

signals:
    // A new engine is running (StartUp succeeded).
    void engineStarted(corvessa::JobEngine* engine);
    // The job list changed.
    void jobsChanged();

private:
    AgentConfig& m_config;
    std::function<bool()> m_offerUpdate;
    Environment m_environment;
    // Before the engine, so the engine (and with it the printer threads)
    // goes first when the agent is destroyed.
    std::unique_ptr<ServerConnection> m_connection;
    std::unique_ptr<JobEngine> m_engine;
    bool m_updateEndsAgent = false;
};

} // namespace corvessa
