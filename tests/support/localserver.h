#pragma once

#include <memory>

#include <QHostAddress>
#include <QString>
#include <QTemporaryDir>

#include "server/database.h"
#include "server/reportserver.h"

namespace corvessa::test {

// The reference server in this process on a loopback address of the test's
// own, port 9393 as the agent expects; unknown computers are enrolled.
class LocalServer {
public:
    explicit LocalServer(const QString& address);
    ~LocalServer();

    // Registrations below `minVersion` (as sent, times 100) are refused.
    bool start(int minVersion = 0);
    // Closes the listener and every connection, as a server that went away.
    void stop();
    bool isRunning() const
    {
        return m_server != nullptr;
    }
    const QString& address() const
    {
        return m_address;
    }
    server::Database& database()
    {
        return m_db;
    }
    int notices();
    int registrations();

private:
    QString m_address;
    QTemporaryDir m_dir;
    server::Database m_db;
    std::unique_ptr<server::ReportServer> m_server;
};

} // namespace corvessa::test
