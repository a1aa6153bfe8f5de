#include "server/reportserver.h"

#include <algorithm>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaEnum>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include "net/protocol.h"
#include "server/listenaddress.h"

namespace corvessa::server {

namespace {

// How soon the listener tries again after the system refused a connection.
constexpr std::chrono::milliseconds AcceptRetry{1000};
// Pending connections the system keeps for us (it caps this at somaxconn).
constexpr int ListenBacklog = 4096;
// Events taken per wake-up: the event loop's other work gets its turn between.
constexpr int EventBatch = 256;
// Bytes read from one connection per wake-up, so that one fast sender cannot
// hold up the rest.
constexpr qsizetype ReadBudget = 256 * 1024;

// "TooManyConnections" -> "too_many_connections", for metric labels.
QList<QByteArray> CloseReasonLabels()
{
    const QMetaEnum reasons = QMetaEnum::fromType<ReportServer::CloseReason>();
    QList<QByteArray> labels;
    for (int i = 0; i < reasons.keyCount(); ++i) {
        const QByteArray key = reasons.key(i);
        QByteArray label;
        for (const char c : key) {
            if (c >= 'A' && c <= 'Z' && !label.isEmpty())
                label += '_';
            label += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        labels.append(label);
    }
    return labels;
}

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

// One accepted connection: its descriptor, its frame reader, the replies
// the system has not taken yet, its idle deadline.
struct ReportServer::Connection {
    quint64 id = 0;
    int fd = -1;
    QString peer;
    FrameStreamReader reader;
    QByteArray unsent;
    // Waits for the socket to take more (EPOLLOUT is asked for).
    bool writeWatched = false;
    bool persistent = false;
    // Replies go out, then the connection closes; input is dropped.
    bool closing = false;
    bool finished = false;
    // A registration waits for its commit: the frames behind it wait too, so
    // that replies keep the order of the requests.
    bool awaiting = false;
    Deadline awaitingSince;
    // The peer has stopped sending; it may still read the reply it waits for.
    bool peerEnded = false;
    std::optional<Deadline> deadline;
    CloseReason reason = CloseReason::PeerClosed;
    QString detail;
};

ReportServer::ReportServer(Storage& database, const ServerOptions& options, ErrorReporter* errors, QObject* parent)
    : QObject(parent)
    , m_options(options)
    , m_handler(database, options.handler, errors)
    , m_metrics(CloseReasonLabels())
    , m_listener(new QTcpServer(this))
{
    // What arrives in one wake-up is stored in one transaction (see onEvents).
    m_handler.setBatching(true);
    m_handler.storeErrorSeen = [this] { m_metrics.storeError(); };
    // Room for every agent of a site reconnecting at once after a restart.
    m_listener->setListenBacklogSize(ListenBacklog);
    m_acceptRetry.setSingleShot(true);
    m_acceptRetry.setInterval(AcceptRetry);
    connect(&m_acceptRetry, &QTimer::timeout, this, [this] {
        if (m_acceptReady)
            m_acceptReady->setEnabled(true);
    });
    m_deadlineTimer.setSingleShot(true);
    // Precise, so a connection that went quiet earlier is closed earlier.
    m_deadlineTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &ReportServer::onDeadlines);
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll >= 0) {
        m_events = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
        connect(m_events, &QSocketNotifier::activated, this, &ReportServer::onEvents);
    } else {
        m_listenError
            = QStringLiteral("cannot watch connections: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
}

ReportServer::~ReportServer()
{
    // Before the handler goes: no connection may outlive it.
    for (auto& [id, connection] : m_live)
        ::close(connection->fd);
    m_live.clear();
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool ReportServer::listenSharingPort(const QHostAddress& address, quint16 port)
{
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
        || ::bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 || ::listen(fd, ListenBacklog) != 0) {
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
}

bool ReportServer::listen(const QHostAddress& address, quint16 port)
{
    if (m_epoll < 0)
        return false;
    m_listenError.clear();
    if (m_options.sharePort ? !listenSharingPort(address, port) : !m_listener->listen(address, port))
        return false;
    // The listener only binds; accepting is ours. Out of file descriptors,
    // Qt's own accept loop retries at once and spins, where this one waits.
    m_listener->pauseAccepting();
    m_acceptReady = new QSocketNotifier(m_listener->socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_acceptReady, &QSocketNotifier::activated, this, &ReportServer::acceptConnections);
    // Switched off while the system has no descriptor to give, on again after.
    m_acceptReady->setEnabled(true);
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
    const auto listening = static_cast<int>(m_listener->socketDescriptor());
    // A bounded batch, so a flood of connections cannot starve the others.
    for (int batch = 0; batch < EventBatch; ++batch) {
        sockaddr_storage from = {};
        socklen_t size = sizeof from;
        const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
        const quint16 port = from.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port)
                                                        : ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
        adopt(fd, FormatListenAddress(QHostAddress(reinterpret_cast<const sockaddr*>(&from)), port));
    }
}

void ReportServer::adopt(int fd, const QString& peer)
{
    if (m_connections >= m_options.maxConnections) {
        ::close(fd);
        m_metrics.connectionRefused();
        m_metrics.connectionClosed(int(CloseReason::TooManyConnections));
        emit connectionClosed(peer, CloseReason::TooManyConnections,
            QStringLiteral("%1 connections are open already").arg(m_connections));
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->id = m_nextId++;
    connection->fd = fd;
    connection->peer = peer;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = connection->id;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        emit acceptFailed(why);
        return;
    }
    ++m_connections;
    m_metrics.connectionAccepted();
    m_metrics.setConnectionsOpen(m_connections);
    Connection& added = *connection;
    m_live.emplace(added.id, std::move(connection));
    setDeadline(added, std::chrono::steady_clock::now() + m_options.idleTimeout);
}

void ReportServer::onEvents()
{
    epoll_event events[EventBatch];
    const int count = ::epoll_wait(m_epoll, events, EventBatch, 0);
    for (int i = 0; i < count; ++i) {
        const auto found = m_live.find(events[i].data.u64);
        if (found == m_live.end())
            continue; // finished by an earlier event of this batch
        Connection& connection = *found->second;
        const quint32 what = events[i].events;
        if (what & EPOLLOUT)
            onWritable(connection);
        if (!connection.finished && (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            onReadable(connection);
        if (connection.finished)
            m_live.erase(connection.id);
    }
    // A reconnect storm brings thousands of registrations and notices within
    // seconds: one synced commit for all of this wake-up's, not one each.
    settleArrivals();
}

void ReportServer::settleArrivals()
{
    while (m_handler.hasArrivals()) {
        for (const MessageHandler::Settled& settled : m_handler.settleArrivals()) {
            // The ticket is the waiting connection's id, never used again.
            const quint64 id = settled.ticket;
            const auto found = m_live.find(id);
            if (found == m_live.end())
                continue; // gone meanwhile: the agent registers again
            Connection& connection = *found->second;
            if (!connection.awaiting)
                continue;
            connection.awaiting = false;
            if (!connection.closing && !connection.finished) {
                respond(connection, settled.outcome, connection.awaitingSince);
                drainFrames(connection);
            }
            if (connection.peerEnded && !connection.awaiting)
                finish(connection);
            if (connection.finished)
                m_live.erase(id);
        }
    }
}

void ReportServer::onReadable(Connection& connection)
{
    char buffer[64 * 1024];
    QByteArray bytes;
    bool ended = false;
    while (bytes.size() < ReadBudget) {
        const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            bytes.append(buffer, got);
            m_bytesReceived += quint64(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        ended = true; // the peer closed, or the connection broke
        break;
    }
    if (!bytes.isEmpty() && !connection.closing) {
        if (!connection.persistent)
            setDeadline(connection, std::chrono::steady_clock::now() + m_options.idleTimeout);
        connection.reader.feed(bytes);
        drainFrames(connection);
    }
    if (ended && !connection.finished) {
        if (connection.awaiting)
            connection.peerEnded = true; // closed once its reply is written
        else
            finish(connection);
    }
}

void ReportServer::drainFrames(Connection& connection)
{
    const auto ready = [&] { return !connection.closing && !connection.finished && !connection.awaiting; };
    QByteArray body;
    while (ready() && connection.reader.next(body))
        handle(connection, body);
    // Frames complete before a broken part are still answered.
    if (ready() && connection.reader.state() == FrameStreamReader::State::Error) {
        const QString why = QString::fromLatin1(connection.reader.errorText());
        if (send(connection, Frame(MessageHandler::errorReply(QStringLiteral("Malformed frame: ") + why))))
            closeGracefully(connection, CloseReason::BadFrame, why);
    }
}

void ReportServer::onWritable(Connection& connection)
{
    send(connection, QByteArray());
}

void ReportServer::handle(Connection& connection, const QByteArray& body)
{
    const Deadline received = std::chrono::steady_clock::now();
    const MessageHandler::Outcome outcome = m_handler.handle(body, connection.peer, connection.id);
    if (outcome.deferred) {
        connection.awaiting = true;
        connection.awaitingSince = received;
        return;
    }
    respond(connection, outcome, received);
}

void ReportServer::respond(Connection& connection, const MessageHandler::Outcome& outcome, Deadline received)
{
    m_metrics.requestHandled(outcome.type, std::chrono::steady_clock::now() - received);
    if (outcome.stored)
        m_metrics.reportStored(outcome.duplicate);
    if (outcome.storeFailed) {
        emit requestHandled(outcome.type, connection.peer);
        // Requests behind it on this connection go unanswered too: the
        // agent sends each again on a connection of its own.
        closeGracefully(connection, CloseReason::StoreFailed, QStringLiteral("the store failed"));
        return;
    }
    if (outcome.replies && !send(connection, Frame(outcome.reply)))
        return;
    if (outcome.persistent && !connection.persistent)
        becomePersistent(connection);
    emit requestHandled(outcome.type, connection.peer);
}

// Writes what the system takes now and keeps the rest for when the socket
// can take more. False when the connection had to be dropped.
bool ReportServer::send(Connection& connection, const QByteArray& bytes)
{
    connection.unsent += bytes;
    qsizetype sent = 0;
    while (sent < connection.unsent.size()) {
        const ssize_t wrote = ::send(
            connection.fd, connection.unsent.constData() + sent, size_t(connection.unsent.size() - sent), MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += wrote;
            continue;
        }
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The peer is gone: what it sent after is of no use.
        finish(connection);
        return false;
    }
    connection.unsent.remove(0, sent);
    // What the system will not take now is what the client left unread.
    if (connection.unsent.size() > m_options.maxUnsentBytes) {
        abortWith(connection, CloseReason::Backlog, QStringLiteral("the client does not read its replies"));
        return false;
    }
    watch(connection);
    closeWhenSent(connection);
    return !connection.finished;
}

// Asks for EPOLLOUT only while replies wait: a socket that can take more is
// almost always writable.
void ReportServer::watch(Connection& connection)
{
    const bool wanted = !connection.unsent.isEmpty();
    if (wanted == connection.writeWatched)
        return;
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLRDHUP | (wanted ? quint32(EPOLLOUT) : 0u);
    event.data.u64 = connection.id;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd, &event) == 0)
        connection.writeWatched = wanted;
}

void ReportServer::setDeadline(Connection& connection, std::optional<Deadline> deadline)
{
    if (connection.deadline)
        m_deadlines.erase({*connection.deadline, connection.id});
    connection.deadline = deadline;
    if (deadline)
        m_deadlines.insert({*deadline, connection.id});
    armDeadlineTimer();
}

void ReportServer::armDeadlineTimer()
{
    if (m_deadlines.empty()) {
        m_deadlineTimer.stop();
        return;
    }
    const auto left
        = std::chrono::ceil<std::chrono::milliseconds>(m_deadlines.begin()->first - std::chrono::steady_clock::now());
    const auto wait = std::max(left, std::chrono::milliseconds(0));
    // Restarting a timer for every byte received costs more than a late
    // check: only move it when the first deadline came nearer.
    if (m_deadlineTimer.isActive() && m_deadlineTimer.remainingTimeAsDuration() <= wait)
        return;
    m_deadlineTimer.start(wait);
}

void ReportServer::onDeadlines()
{
    const Deadline now = std::chrono::steady_clock::now();
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
        const quint64 id = m_deadlines.begin()->second;
        m_deadlines.erase(m_deadlines.begin());
        const auto found = m_live.find(id);
        if (found == m_live.end())
            continue;
        Connection& connection = *found->second;
        connection.deadline.reset();
        // While closing, the same deadline bounds how long the close may take.
        abortWith(connection, connection.closing ? connection.reason : CloseReason::IdleTimeout,
            connection.closing ? connection.detail : QStringLiteral("nothing received in time"));
        m_live.erase(id);
    }
    armDeadlineTimer();
}

// An agent keeps this connection open and quiet for as long as it runs:
// no idle deadline, but keep-alive probes find a peer that vanished.
void ReportServer::becomePersistent(Connection& connection)
{
    connection.persistent = true;
    setDeadline(connection, std::nullopt);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_options.idleTimeout);
    const int idle = int(std::clamp<qint64>(seconds.count(), 1, 32767));
    const int interval = 10;
    const int probes = 3;
    ::setsockopt(connection.fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(connection.fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(connection.fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Lets the replies already written go out, then closes; what the peer
// sends meanwhile is read and dropped.
void ReportServer::closeGracefully(Connection& connection, CloseReason reason, const QString& detail)
{
    connection.closing = true;
    connection.reason = reason;
    connection.detail = detail;
    setDeadline(connection, std::chrono::steady_clock::now() + m_options.idleTimeout);
    closeWhenSent(connection);
}

void ReportServer::closeWhenSent(Connection& connection)
{
    if (!connection.closing || !connection.unsent.isEmpty() || connection.finished)
        return;
    // Input left unread would turn the close into a reset, which may take
    // the last replies with it on the way.
    char buffer[16 * 1024];
    for (int i = 0; i < 64 && ::recv(connection.fd, buffer, sizeof buffer, 0) > 0; ++i) { }
    ::shutdown(connection.fd, SHUT_WR);
    finish(connection);
}

void ReportServer::abortWith(Connection& connection, CloseReason reason, const QString& detail)
{
    connection.reason = reason;
    connection.detail = detail;
    finish(connection);
}

// Closes the descriptor; the object goes when its caller is done with it.
void ReportServer::finish(Connection& connection)
{
    if (connection.finished)
        return;
    connection.finished = true;
    setDeadline(connection, std::nullopt);
    ::close(connection.fd); // also leaves the epoll set
    --m_connections;
    m_metrics.setConnectionsOpen(m_connections);
    m_metrics.connectionClosed(int(connection.reason));
    emit connectionClosed(connection.peer, connection.reason, connection.detail);
    // A descriptor is free again: take the clients that wait.
    if (m_acceptRetry.isActive()) {
        m_acceptRetry.stop();
        m_acceptReady->setEnabled(true);
    }
}

} // namespace corvessa::server
