#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include "server/messagehandler.h"
#include "server/metrics.h"

class QSocketNotifier;
class QTcpServer;

namespace corvessa::server {

// How many connections one process may hold when not told: its open-file
// limit less room for the store, the HTTP sides and the files it opens.
int ConnectionLimitFor(quint64 openFiles);

// Refusals beyond the connection limit come in floods (every agent beyond
// it retries every few seconds): the first is told at once, the rest as a
// count at most once a minute.
class RefusalNotice {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit RefusalNotice(Clock clock = &std::chrono::steady_clock::now);

    // One refusal at `limit`: the line to write now, if any.
    std::optional<QString> refused(int limit);
    // The count not yet told, once its minute is over (for a timer).
    std::optional<QString> due();

    static constexpr std::chrono::minutes Interval{1};

private:
    std::optional<QString> summary();

    Clock m_clock;
    std::optional<std::chrono::steady_clock::time_point> m_told;
    int m_untold = 0;
    int m_limit = 0;
};

struct ServerOptions {
    HandlerOptions handler;
    // A connection that sends nothing for this long is closed, unless it
    // announced itself as an agent's persistent connection (message 23),
    // which TCP keep-alive probes watch instead.
    std::chrono::milliseconds idleTimeout{60000};
    // Connections beyond this many are closed as soon as they are accepted.
    int maxConnections = 1000;
    // A client that leaves this many reply bytes unread is dropped.
    qsizetype maxUnsentBytes = 1024 * 1024;
    // Lets other servers listen on the same address and port (SO_REUSEPORT,
    // Linux): the system spreads new connections among them, so several
    // processes on one PostgreSQL database answer behind one name.
    bool sharePort = false;
};

// Listens on TCP, reads each connection as a stream of frames and answers
// every request through one MessageHandler. Everything runs on the thread's
// event loop, but the connections are watched through one epoll set of our
// own: the event loop sees a single descriptor, so a wake-up costs what is
// ready, not what is open (agents hold tens of thousands of quiet ones).
class ReportServer final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReportServer)

public:
    enum class CloseReason {
        PeerClosed,
        // A header that is not "MSGLENGTH=<digits>" CR LF, or a length above the cap.
        BadFrame,
        IdleTimeout,
        TooManyConnections,
        // The client does not read its replies.
        Backlog,
        // The store failed in a way that may pass: closed without a reply,
        // so that the agent sends the request again.
        StoreFailed,
    };
    Q_ENUM(CloseReason)

    ReportServer(Storage& database, const ServerOptions& options, ErrorReporter* errors, QObject* parent = nullptr);
    ~ReportServer() override;

    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const;
    QHostAddress serverAddress() const;
    quint16 serverPort() const;

    int connectionCount() const
    {
        return m_connections;
    }
    // Bytes read from all connections since the start.
    quint64 bytesReceived() const
    {
        return m_bytesReceived;
    }
    MessageHandler& handler()
    {
        return m_handler;
    }
    // Safe to read from any thread while the server lives.
    const ServerMetrics& metrics() const
    {
        return m_metrics;
    }
    const ServerOptions& options() const
    {
        return m_options;
    }

signals:
    void requestHandled(int type, const QString& peer);
    void connectionClosed(
        const QString& peer, corvessa::server::ReportServer::CloseReason reason, const QString& detail);
    // The system would not hand over a new connection (e.g. no file
    // descriptors left); accepting resumes shortly.
    void acceptFailed(const QString& error);

private:
    struct Connection;
    using Deadline = std::chrono::steady_clock::time_point;

    bool listenSharingPort(const QHostAddress& address, quint16 port);
    void acceptConnections();
    void adopt(int fd, const QString& peer);
    void onEvents();
    void onReadable(Connection& connection);
    void onWritable(Connection& connection);
    void drainFrames(Connection& connection);
    void handle(Connection& connection, const QByteArray& body);
    void respond(Connection& connection, const MessageHandler::Outcome& outcome, Deadline received);
    void settleArrivals();
    bool send(Connection& connection, const QByteArray& bytes);
    void watch(Connection& connection);
    void setDeadline(Connection& connection, std::optional<Deadline> deadline);
    void onDeadlines();
    void armDeadlineTimer();
    void becomePersistent(Connection& connection);
    void closeGracefully(Connection& connection, CloseReason reason, const QString& detail);
    void closeWhenSent(Connection& connection);
    void abortWith(Connection& connection, CloseReason reason, const QString& detail);
    void finish(Connection& connection);

    ServerOptions m_options;
    MessageHandler m_handler;
    ServerMetrics m_metrics;
    QTcpServer* m_listener;
    QSocketNotifier* m_acceptReady = nullptr;
    QTimer m_acceptRetry;
    QString m_listenError;
    int m_connections = 0;
    quint64 m_bytesReceived = 0;

    int m_epoll = -1;
    QSocketNotifier* m_events = nullptr;
    // By id: an event for a connection already gone finds nothing.
    std::unordered_map<quint64, std::unique_ptr<Connection>> m_live;
    quint64 m_nextId = 1;
    std::set<std::pair<Deadline, quint64>> m_deadlines;
    QTimer m_deadlineTimer;
};

} // namespace corvessa::server
