#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include "common/product.h"
#include "net/protocol.h"

class QTcpSocket;

namespace corvessa {

// How an exchange reaches its server; tests change the port, the timeout
// and the clock.
struct ExchangeSettings {
    quint16 port = ServerPort;
    int replyTimeoutMs = ReplyTimeoutMs;
    // Milliseconds of a monotonic clock: no wrap-around, whatever the uptime.
    std::function<qint64()> nowMs = [] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    };
};

// One request and its reply over a connection of its own: connect, send one
// frame, collect one framed reply, all within one deadline that runs from
// start(). Nothing waits: start() returns at once, the exchange goes on in
// the event loop and finished() comes once, from the event loop, when the
// reply is complete or hopeless or the deadline has passed. It never throws.
class ServerExchange final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServerExchange)

public:
    enum class Outcome {
        Reply, // a complete reply (it may carry the server's own ErrorMsg)
        NotConnected, // no connection by the deadline (275)
        NoReply, // connected, nothing collected by the deadline (275)
        IncompleteReply, // part of a reply, too much, or past the size cap (274)
        Failed, // the exchange could not be run (275)
    };

    ServerExchange(QByteArray body, QByteArray serverHost, ExchangeSettings settings = ExchangeSettings(),
        QObject* parent = nullptr);
    // A running exchange ends unheard: its connection is dropped and
    // finished() does not come.
    ~ServerExchange() override;

    // Connects and sends as soon as connected; once only.
    void start();
    bool isFinished() const
    {
        return m_finished;
    }

    // Once finished: the reply body, or "ErrorMsg=" + message 275 or 274;
    // before, as a failed exchange (275, outcome Failed).
    QByteArray ReplyText;
    Outcome outcome() const
    {
        return m_outcome;
    }
    // The exchange itself failed (as opposed to a server's refusal).
    bool transportFailed() const
    {
        return m_outcome != Outcome::Reply;
    }

    // Runs one exchange owned by `context`: `done` gets it once it has
    // finished, from the event loop, and the exchange goes afterwards. When
    // `context` goes first, the exchange goes with it and `done` is not called.
    static void Run(const QByteArray& body, const QByteArray& serverHost, const ExchangeSettings& settings,
        QObject* context, std::function<void(const ServerExchange& exchange)> done);

signals:
    void finished();

private:
    void begin();
    void send();
    void HandleRead();
    void checkReply();
    void deadlinePassed();
    void finish(Outcome outcome);
    qint64 elapsed() const;

    QByteArray m_body;
    QByteArray m_host;
    ExchangeSettings m_settings;
    std::unique_ptr<QTcpSocket> Connection;
    QTimer m_deadline;
    ReplyCollector m_reply;
    qint64 StartTick = 0;
    Outcome m_outcome = Outcome::Failed;
    bool m_started = false;
    bool m_sent = false;
    bool m_finished = false;
};

// Sends one framed body over an open connection, in one write.
void SendFramed(QTcpSocket& socket, const QByteArray& body);

} // namespace corvessa
