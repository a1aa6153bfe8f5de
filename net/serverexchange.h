#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>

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

// One request and its reply over a connection of its own. The constructor
// runs the whole exchange: connect, send one frame, collect one framed
// reply, all within one deadline. It never throws. While it waits the
// application's events keep flowing (other handlers may run nested inside
// it), yet the thread sleeps in the event loop.
class ServerExchange {
public:
    enum class Outcome {
        Reply, // a complete reply (it may carry the server's own ErrorMsg)
        NotConnected, // no connection by the deadline (275)
        NoReply, // connected, nothing collected by the deadline (275)
        IncompleteReply, // part of a reply, too much, or past the size cap (274)
        Failed, // the exchange could not be run (275)
    };

    ServerExchange(
        const QByteArray& body, const QByteArray& serverHost, const ExchangeSettings& settings = ExchangeSettings());
    ~ServerExchange();
    ServerExchange(const ServerExchange&) = delete;
    ServerExchange& operator=(const ServerExchange&) = delete;

    // The reply body, or "ErrorMsg=" + message 275 or 274.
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

private:
    void run(const QByteArray& body, const QByteArray& serverHost);
    void HandleRead();
    qint64 elapsed() const;

    ExchangeSettings m_settings;
    std::unique_ptr<QTcpSocket> Connection;
    ReplyCollector m_reply;
    qint64 StartTick = 0;
    Outcome m_outcome = Outcome::Failed;
    bool m_sent = false;
};

// Sends one framed body over an open connection, in one write.
void SendFramed(QTcpSocket& socket, const QByteArray& body);

} // namespace corvessa
