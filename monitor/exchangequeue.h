#pragma once

#include <deque>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QObject>

// The job engine's line of exchanges with its server.
namespace corvessa {

// A request's reply; `transportFailed` for the exchange's own failures (no
// connection, no or half a reply), not a server's refusal.
struct ExchangeReply {
    QByteArray text;
    bool transportFailed = false;
};

using ReplyHandler = std::function<void(const ExchangeReply& reply)>;

// Starts one request and returns at once; `done` gets the reply once, from
// the event loop (a stand-in may answer before returning). The exchange
// lives no longer than `context`: once that is gone, `done` is not called.
using ExchangeFunction
    = std::function<void(const QByteArray& body, const QByteArray& server, QObject* context, ReplyHandler done)>;

// Exchanges started in the order they are asked for, at most `maxRunning`
// at once; each reply goes to its own request's handler. Nothing waits:
// a request asked while others run waits in line, in memory. An answer
// given at once is taken in the same loop that started it, so a long line
// of them never deepens the stack.
class ExchangeQueue {
public:
    ExchangeQueue(ExchangeFunction exchange, QByteArray server, int maxRunning);
    // Requests still in line are dropped, running ones are abandoned: no
    // handler is called from now on.
    ~ExchangeQueue();
    ExchangeQueue(const ExchangeQueue&) = delete;
    ExchangeQueue& operator=(const ExchangeQueue&) = delete;

    void ask(const QByteArray& body, ReplyHandler onReply);

    int running() const
    {
        return m_running;
    }
    int waiting() const
    {
        return int(m_waiting.size());
    }

private:
    struct Request {
        QByteArray body;
        ReplyHandler onReply;
    };
    struct Call;

    void startWaiting();
    void answered(Call& call, const ExchangeReply& reply);

    ExchangeFunction m_exchange;
    QByteArray m_server;
    int m_maxRunning;
    std::deque<Request> m_waiting;
    int m_running = 0;
    bool m_starting = false;
    // Owns the running exchanges: they go with the queue.
    QObject m_context;
    // Told to handlers that may outlive the queue (a stand-in's).
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace corvessa
