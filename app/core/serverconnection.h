#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include "net/serverexchange.h"

class QTcpSocket;

namespace corvessa {

class AgentConfig;
class UserDialogs;

// Times of the server connection; tests shorten them.
struct ConnectionSettings {
    quint16 port = ServerPort;
    // How long one connection attempt is awaited.
    int connectWaitMs = 3000;
    // How often an attempt is renewed while one is awaited.
    int retryMs = 200;
    // How often a lost connection is retried in the running agent.
    int reconnectIntervalMs = 5000;
    // The registration's own exchange.
    ExchangeSettings exchange;
};

// The agent's persistent connection to its server and its registration.
// The connection only carries the "client connected" notice (23), sent on
// every connect; the registration (13) runs over an exchange of its own.
// Everything runs on the main thread. The start-up waits (for the
// connection and the registration, between its dialogs); the running
// agent's reconnection rounds never do.
class ServerConnection final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServerConnection)

public:
    struct Hooks {
        // The network search: probes with `socket`, leaves it connected to
        // the first computer that accepted and returns its name, or "".
        std::function<QByteArray(QTcpSocket& socket, QTimer& timeOut)> searchServer;
        // The configuration dialog, modal.
        std::function<void()> openConfiguration;
        // Brings the main window up before a registration error is shown.
        std::function<void()> showMainWindow;
        std::function<QByteArray()> localHostName;
        std::function<QByteArray(const QByteArray& name)> resolveHostIP;
    };

    ServerConnection(AgentConfig& config, UserDialogs& dialogs, Hooks hooks, ConnectionSettings settings = {});
    ~ServerConnection() override;

    void setSettings(const ConnectionSettings& settings)
    {
        m_settings = settings;
    }
    Hooks& hooks()
    {
        return m_hooks;
    }

    // A new socket for the configured server, not yet opened.
    QTcpSocket* CreateServerSocket();
    QTcpSocket* Socket() const
    {
        return m_socket.get();
    }
    // The server the socket is for; "" when none is configured.
    const QByteArray& SocketHost() const
    {
        return m_host;
    }
    bool isConnected() const;

    void SendClientConnected();
    // Reopens the socket and waits up to the connect wait for it.
    void ReconnectAndWait();
    // True when the agent is registered with a server; false when the user
    // gave up or the registration was refused.
    bool EnsureServerConnection();
    // One registration exchange; true when the reply carries no ErrorMsg.
    bool RegisterClient();
    // The last registration reply, as name and value lines.
    const QList<std::pair<QByteArray, QByteArray>>& ReplyList() const
    {
        return m_replyList;
    }

    void TimerSocketConnTimer();
    void TimerTimeOutTimer();
    QTimer& TimerTimeOut()
    {
        return m_timerTimeOut;
    }
    QTimer& TimerSocketConn()
    {
        return m_timerSocketConn;
    }
    // From a successful start-up on: a lost connection is retried.
    void StartReconnecting();

signals:
    // The persistent connection was made (again): the server is back.
    void Connected();

private:
    void openSocket();
    void closeSocket();
    // Until the time-out timer stops or the socket is connected.
    void waitForConnection();
    void waitForExchange(ServerExchange& exchange);
    // A round's attempt connected or ran out of time: the rounds go on.
    void attemptEnded();
    QByteArray localHostName() const;
    QByteArray localAddress() const;

    AgentConfig& m_config;
    UserDialogs& m_dialogs;
    Hooks m_hooks;
    ConnectionSettings m_settings;
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_host;
    QList<std::pair<QByteArray, QByteArray>> m_replyList;
    QTimer m_timerTimeOut;
    QTimer m_timerSocketConn;
    // Set once a wait found the event loop unable to run: the agent is ending.
    bool m_ending = false;
    // A round of the running agent has an attempt out.
    bool m_attemptWatched = false;
};

} // namespace corvessa
