#include "server/reportserver.h"

#include <algorithm>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif
#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#endif

#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "net/protocol.h"
#include "server/listenaddress.h"

namespace corvessa::server {

namespace {

// How soon the listener tries again after the system refused a connection.
constexpr std::chrono::milliseconds AcceptRetry{1000};

} // namespace

int ConnectionLimitFor(quint64 openFiles)
{
    // The store (a few files, or a pool of PostgreSQL connections), both
    // HTTP sides (64 each at most), logs, the error file, the listeners.
    constexpr quint64 Reserve = 256;
    if (openFiles >= 2 * Reserve)
        return int(std::min<quint64>(openFiles - Reserve, 1'000'000));
    return int(std::max<quint64>(openFiles / 2, 1));
}

RefusalNotice::RefusalNotice(Clock clock)
    : m_clock(std::move(clock))
{
}

std::optional<QString> RefusalNotice::refused(int limit)
{
    m_limit = limit;
    if (!m_told) {
        m_told = m_clock();
        return QStringLiteral("refused a connection: %1 are open, the limit (--max-connections); further refusals "
                              "are counted once a minute")
            .arg(limit);
    }
    ++m_untold;
    return due();
}

std::optional<QString> RefusalNotice::due()
{
    if (!m_told || m_untold == 0 || m_clock() - *m_told < Interval)
        return std::nullopt;
    return summary();
}

std::optional<QString> RefusalNotice::summary()
{
    const QString line
        = QStringLiteral("refused %1 more connection(s) beyond the limit of %2").arg(m_untold).arg(m_limit);
    m_untold = 0;
    m_told = m_clock();
    return line;
}

// One accepted connection: its frame reader, its idle deadline, its replies.
class ServerConnection : public QObject {
public:
    ServerConnection(QTcpSocket* socket, ReportServer& server)
        : QObject(&server)
        , m_server(server)
        , m_socket(socket)
        , m_peer(FormatListenAddress(socket->peerAddress(), socket->peerPort()))
    {
        m_socket->setParent(this);
        m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        m_idle.setSingleShot(true);
        // Precise, so a connection that went quiet earlier is closed earlier.
        m_idle.setTimerType(Qt::PreciseTimer);
        m_idle.setInterval(server.options().idleTimeout);
        connect(&m_idle, &QTimer::timeout, this, &ServerConnection::onIdle);
        connect(m_socket, &QTcpSocket::readyRead, this, &ServerConnection::onReadyRead);
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { finish(); });
        connect(m_socket, &QTcpSocket::errorOccurred, this, [this] {
            if (m_socket->state() == QAbstractSocket::UnconnectedState)
                finish();
        });
        m_idle.start();
        // Bytes may have arrived before the signals were connected.
        if (m_socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(this, &ServerConnection::onReadyRead, Qt::QueuedConnection);
    }

    ~ServerConnection() override
    {
        m_socket->disconnect(this);
    }

private:
    void onReadyRead()
    {
        const QByteArray bytes = m_socket->readAll();
        if (m_closing || m_finished || bytes.isEmpty())
            return;
        if (!m_persistent)
            m_idle.start();
        const bool broken = m_reader.feed(bytes) == FrameStreamReader::State::Error;
        // Frames complete before a broken part are still answered.
        QByteArray body;
        while (!m_closing && !m_finished && m_reader.next(body))
            handle(body);
        if (broken && !m_closing && !m_finished) {
            const QString why = QString::fromLatin1(m_reader.errorText());
            m_socket->write(Frame(MessageHandler::errorReply(QStringLiteral("Malformed frame: ") + why)));
            closeGracefully(ReportServer::CloseReason::BadFrame, why);
        }
    }

    void handle(const QByteArray& body)
    {
        const MessageHandler::Outcome outcome = m_server.handler().handle(body, m_peer);
        if (outcome.storeFailed) {
            emit m_server.requestHandled(outcome.type, m_peer);
            // Requests behind it on this connection go unanswered too: the
            // agent sends each again on a connection of its own.
            closeGracefully(ReportServer::CloseReason::StoreFailed, QStringLiteral("the store failed"));
            return;
        }
        if (outcome.replies)
            m_socket->write(Frame(outcome.reply));
        if (outcome.persistent && !m_persistent)
            becomePersistent();
        emit m_server.requestHandled(outcome.type, m_peer);
        // What the system will not take now is what the client left unread.
        m_socket->flush();
        if (m_socket->bytesToWrite() > m_server.options().maxUnsentBytes)
            abortWith(ReportServer::CloseReason::Backlog, QStringLiteral("the client does not read its replies"));
    }

    // An agent keeps this connection open and quiet for as long as it runs:
    // no idle deadline, but keep-alive probes find a peer that vanished.
    void becomePersistent()
    {
        m_persistent = true;
        m_idle.stop();
#ifdef __linux__
        const auto fd = static_cast<int>(m_socket->socketDescriptor());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_server.options().idleTimeout);
        const int idle = int(std::clamp<qint64>(seconds.count(), 1, 32767));
        const int interval = 10;
        const int probes = 3;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
    }

    void onIdle()
    {
        // While closing, the same timer bounds how long the close may take.
        abortWith(m_closing ? m_reason : ReportServer::CloseReason::IdleTimeout,
            m_closing ? m_detail : QStringLiteral("nothing received in time"));
    }

    // Lets the replies already written go out, then closes; what the peer
    // sends meanwhile is read and dropped.
    void closeGracefully(ReportServer::CloseReason reason, const QString& detail)
    {
        m_closing = true;
        m_reason = reason;
        m_detail = detail;
        m_idle.start();
        m_socket->disconnectFromHost();
    }

    void abortWith(ReportServer::CloseReason reason, const QString& detail)
    {
        m_reason = reason;
        m_detail = detail;
        m_idle.stop();
        m_socket->abort();
        finish();
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_idle.stop();
        m_server.connectionFinished(m_peer, m_reason, m_detail);
        deleteLater();
    }

    ReportServer& m_server;
    QTcpSocket* m_socket;
    QString m_peer;
    FrameStreamReader m_reader;
    QTimer m_idle;
    bool m_persistent = false;
    bool m_closing = false;
    bool m_finished = false;
    ReportServer::CloseReason m_reason = ReportServer::CloseReason::PeerClosed;
    QString m_detail;
};

ReportServer::ReportServer(Storage& database, ServerOptions options, ErrorReporter* errors, QObject* parent)
    : QObject(parent)
    , m_options(options)
    , m_handler(database, options.handler, errors)
    , m_listener(new QTcpServer(this))
{
    m_listener->setListenBacklogSize(128);
    m_acceptRetry.setSingleShot(true);
    m_acceptRetry.setInterval(AcceptRetry);
    connect(&m_acceptRetry, &QTimer::timeout, this, [this] {
        if (m_acceptReady)
            m_acceptReady->setEnabled(true);
    });
}

ReportServer::~ReportServer()
{
    // Before the handler goes: no connection may outlive it.
    const QObjectList owned = children();
    for (QObject* child : owned)
        delete dynamic_cast<ServerConnection*>(child);
}

bool ReportServer::listenSharingPort(const QHostAddress& address, quint16 port)
{
#ifdef __linux__
    const bool v6 = address.protocol() != QAbstractSocket::IPv4Protocol;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        m_listenError = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int on = 1;
    // Only "any address" takes IPv4 clients on an IPv6 socket, as Qt does.
    const int v6Only = address == QHostAddress(QHostAddress::Any) ? 0 : 1;
    sockaddr_storage where = {};
    socklen_t size = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address == QHostAddress(QHostAddress::Any)
            ? QHostAddress(QHostAddress::AnyIPv6).toIPv6Address()
            : address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof in6->sin6_addr);
        in6->sin6_scope_id = address.scopeId().toUInt();
        size = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&where);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        size = sizeof *in4;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0
        || (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0)
        || ::bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 || ::listen(fd, 128) != 0) {
        m_listenError = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    if (!m_listener->setSocketDescriptor(fd)) {
        m_listenError = m_listener->errorString();
        ::close(fd);
        return false;
    }
    return true;
#else
    Q_UNUSED(address)
    Q_UNUSED(port)
    m_listenError = QStringLiteral("sharing a port needs Linux");
    return false;
#endif
}

bool ReportServer::listen(const QHostAddress& address, quint16 port)
{
    m_listenError.clear();
    if (m_options.sharePort ? !listenSharingPort(address, port) : !m_listener->listen(address, port))
        return false;
#ifdef Q_OS_UNIX
    // The listener only binds; accepting is ours. Out of file descriptors,
    // Qt's own accept loop retries at once and spins, where this one waits.
    m_listener->pauseAccepting();
    m_acceptReady = new QSocketNotifier(m_listener->socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_acceptReady, &QSocketNotifier::activated, this, &ReportServer::acceptConnections);
    // Switched off while the system has no descriptor to give, on again after.
    m_acceptReady->setEnabled(true);
#else
    connect(m_listener, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_listener->nextPendingConnection())
            adopt(socket);
    });
#endif
    return true;
}

QString ReportServer::errorString() const
{
    return m_listenError.isEmpty() ? m_listener->errorString() : m_listenError;
}

QHostAddress ReportServer::serverAddress() const
{
    return m_listener->serverAddress();
}

quint16 ReportServer::serverPort() const
{
    return m_listener->serverPort();
}

void ReportServer::acceptConnections()
{
#ifdef Q_OS_UNIX
    const auto listening = static_cast<int>(m_listener->socketDescriptor());
    // A bounded batch, so a flood of connections cannot starve the others.
    for (int batch = 0; batch < 64; ++batch) {
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            // No descriptor or memory left: wait for a connection to end, or a while.
            m_acceptReady->setEnabled(false);
            m_acceptRetry.start();
            emit acceptFailed(QString::fromLocal8Bit(std::strerror(error)));
            return;
        }
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
            continue;
        }
        adopt(socket);
    }
#endif
}

void ReportServer::adopt(QTcpSocket* socket)
{
    if (m_connections >= m_options.maxConnections) {
        const QString peer = FormatListenAddress(socket->peerAddress(), socket->peerPort());
        socket->abort();
        socket->deleteLater();
        emit connectionClosed(peer, CloseReason::TooManyConnections,
            QStringLiteral("%1 connections are open already").arg(m_connections));
        return;
    }
    ++m_connections;
    new ServerConnection(socket, *this);
}

void ReportServer::connectionFinished(const QString& peer, CloseReason reason, const QString& detail)
{
    --m_connections;
    emit connectionClosed(peer, reason, detail);
    // A descriptor is free again: take the clients that wait.
    if (m_acceptRetry.isActive()) {
        m_acceptRetry.stop();
        m_acceptReady->setEnabled(true);
    }
}

} // namespace corvessa::server
