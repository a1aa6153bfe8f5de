#include "app/core/serverconnection.h"

#include <utility>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpSocket>

#include "app/core/agentconfig.h"
#include "app/core/inifile.h"
#include "common/hosts.h"
#include "common/product.h"
#include "common/userdialogs.h"
#include "i18n/messagetable.h"
#include "net/protocol.h"
#include "platform/ansi.h"

namespace corvessa {
namespace {

constexpr int ServerSilentMessage = 258;
constexpr int NoServerConfiguredMessage = 42;
constexpr int ServerFoundMessage = 259;
constexpr int NoServerFoundMessage = 45;

} // namespace

ServerConnection::ServerConnection(AgentConfig& config, UserDialogs& dialogs, Hooks hooks, ConnectionSettings settings)
    : m_config(config)
    , m_dialogs(dialogs)
    , m_hooks(std::move(hooks))
    , m_settings(std::move(settings))
{
    m_timerTimeOut.setSingleShot(true);
    m_timerTimeOut.setInterval(5000);
    connect(&m_timerTimeOut, &QTimer::timeout, this, &ServerConnection::TimerTimeOutTimer);
    m_timerSocketConn.setInterval(5000);
    connect(&m_timerSocketConn, &QTimer::timeout, this, &ServerConnection::TimerSocketConnTimer);
}

ServerConnection::~ServerConnection()
{
    m_timerSocketConn.stop();
    m_timerTimeOut.stop();
    // Nothing is sent when the agent ends.
    if (m_socket)
        m_socket->abort();
}

QByteArray ServerConnection::localHostName() const
{
    return m_hooks.localHostName ? m_hooks.localHostName() : GetLocalHostName();
}

QByteArray ServerConnection::localAddress() const
{
    const QByteArray name = localHostName();
    return m_hooks.resolveHostIP ? m_hooks.resolveHostIP(name) : ResolveHostIP(name);
}

QTcpSocket* ServerConnection::CreateServerSocket()
{
    if (m_socket)
        m_socket->abort();
    m_socket = std::make_unique<QTcpSocket>();
    m_host = m_config.Server;
    // Errors stay silent: they show only as the connection being down,
    // which the timer repairs.
    connect(m_socket.get(), &QTcpSocket::connected, this, &ServerConnection::SendClientConnected);
    connect(m_socket.get(), &QTcpSocket::connected, this, &ServerConnection::attemptEnded);
    // Nothing sent on this connection is read; dropping it keeps a talkative
    // peer from filling the agent's memory.
    QTcpSocket* socket = m_socket.get();
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->skip(socket->bytesAvailable()); });
    return socket;
}

bool ServerConnection::isConnected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void ServerConnection::SendClientConnected()
{
    if (!m_socket)
        return;
    SendFramed(*m_socket, ClientConnectedBody(localHostName(), localAddress()));
    emit Connected();
}

void ServerConnection::closeSocket()
{
    if (m_socket)
        m_socket->abort();
}

void ServerConnection::openSocket()
{
    if (!m_socket || m_host.isEmpty())
        return;
    m_socket->abort();
    m_socket->connectToHost(DecodeAnsi(m_host), m_settings.port);
}

void ServerConnection::waitForConnection()
{
    // Start-up only (see waitForExchange); the running agent's rounds never wait.
    QEventLoop loop;
    const auto ended = connect(&m_timerTimeOut, &QTimer::timeout, &loop, &QEventLoop::quit);
    QMetaObject::Connection connected;
    if (m_socket)
        connected = connect(m_socket.get(), &QTcpSocket::connected, &loop, &QEventLoop::quit);
    // The loop sleeps until the socket connects or the time is up; a loop
    // that cannot run (the agent is ending) stops the wait.
    while (m_timerTimeOut.isActive() && !isConnected())
        if (loop.exec() != 0) {
            m_ending = true;
            break;
        }
    disconnect(ended);
    disconnect(connected);
}

void ServerConnection::waitForExchange(ServerExchange& exchange)
{
    // The start-up waits for its registration as it waits for the dialogs
    // around it (258, 259, 42, 45, the search, the configuration): before the
    // main loop, with nothing running below it. An exchange the loop cannot
    // finish (the agent is ending) reads as failed.
    QEventLoop loop;
    connect(&exchange, &ServerExchange::finished, &loop, &QEventLoop::quit);
    exchange.start();
    while (!exchange.isFinished())
        if (loop.exec() != 0) {
            m_ending = true;
            break;
        }
}

void ServerConnection::ReconnectAndWait()
{
    if (!m_socket || m_host.isEmpty())
        return;
    m_attemptWatched = false;
    closeSocket();
    openSocket();
    m_timerTimeOut.start(m_settings.connectWaitMs);
    m_timerSocketConn.start(m_settings.retryMs);
    waitForConnection();
    m_timerSocketConn.stop();
    m_timerTimeOut.stop();
}

void ServerConnection::TimerSocketConnTimer()
{
    if (!m_socket)
        return;
    const QAbstractSocket::SocketState state = m_socket->state();
    if (state == QAbstractSocket::ConnectedState || state == QAbstractSocket::HostLookupState)
        return;
    closeSocket();
    openSocket();
    // A wait is already running: it watches this attempt.
    if (m_timerTimeOut.isActive())
        return;
    // Watched, not waited for: the next round starts once the socket has
    // connected or the connect wait is over.
    m_timerSocketConn.stop();
    m_timerTimeOut.start(m_settings.connectWaitMs);
    m_attemptWatched = true;
}

void ServerConnection::TimerTimeOutTimer()
{
    m_timerTimeOut.stop();
    attemptEnded();
}

void ServerConnection::attemptEnded()
{
    if (!std::exchange(m_attemptWatched, false))
        return;
    m_timerTimeOut.stop();
    m_timerSocketConn.start();
}

void ServerConnection::StartReconnecting()
{
    m_timerSocketConn.start(m_settings.reconnectIntervalMs);
}

bool ServerConnection::EnsureServerConnection()
{
    ReconnectAndWait();
    if (!isConnected()) {
        const bool search = m_config.Server.isEmpty()
            || m_dialogs.askYesNo(GetLangString(ServerSilentMessage), UserDialogs::Kind::Information);
        while (search && !isConnected()) {
            // Nothing can be waited for any more: no dialogs, no searches,
            // however the questions are answered.
            if (m_ending)
                return false;
            if (!m_config.Server.isEmpty())
                CreateServerSocket();
            else
                m_dialogs.showMessage(GetLangString(NoServerConfiguredMessage) + '.');
            if (!m_socket)
                CreateServerSocket();
            const QByteArray found
                = m_hooks.searchServer ? m_hooks.searchServer(*m_socket, m_timerTimeOut) : QByteArray();
            if (!found.isEmpty()) {
                m_host = found;
                m_config.Server = found;
                try {
                    m_config.Save();
                } catch (const IniFileError& error) {
                    // Used for this run all the same; the user learns it is not kept.
                    m_dialogs.showMessage(EncodeAnsi(QString::fromUtf8(error.what())));
                }
                m_dialogs.showMessage(GetLangString(ServerFoundMessage) + " \"" + found + '"');
                QCoreApplication::processEvents();
                continue;
            }
            if (!m_dialogs.askYesNo(GetLangString(NoServerFoundMessage), UserDialogs::Kind::Confirmation))
                return false;
            if (m_hooks.openConfiguration)
                m_hooks.openConfiguration();
            closeSocket();
            m_host = m_config.Server;
            ReconnectAndWait();
        }
    }
    try {
        return RegisterClient();
    } catch (const std::exception&) {
        ReconnectAndWait();
        return RegisterClient();
    }
}

bool ServerConnection::RegisterClient()
{
    const QByteArray body = RegistrationBody(ProgramVersion, localHostName(), localAddress());
    QByteArray reply;
    {
        ServerExchange message(body, m_config.Server, m_settings.exchange);
        waitForExchange(message);
        reply = message.ReplyText;
    }
    m_replyList = BodyLines(reply);
    const QByteArray error = ReplyValue(reply, "ErrorMsg");
    if (error.isEmpty())
        return true;
    if (m_hooks.showMainWindow)
        m_hooks.showMainWindow();
    m_dialogs.showMessage(error);
    return false;
}

} // namespace corvessa
