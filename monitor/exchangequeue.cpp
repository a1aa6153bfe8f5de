#include "monitor/exchangequeue.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <QScopeGuard>

#include "i18n/messagetable.h"

namespace corvessa {
namespace {

constexpr int NoReplyMessage = 275;

} // namespace

// One started request, until its reply has been handed on.
struct ExchangeQueue::Call {
    ReplyHandler onReply;
    bool starting = true;
    bool answered = false;
    // An answer given before the start returned.
    std::optional<ExchangeReply> early;
};

ExchangeQueue::ExchangeQueue(ExchangeFunction exchange, QByteArray server, int maxRunning)
    : m_exchange(std::move(exchange))
    , m_server(std::move(server))
    , m_maxRunning(std::max(maxRunning, 1))
{
}

ExchangeQueue::~ExchangeQueue()
{
    // Before the context takes the running exchanges with it.
    m_alive.reset();
}

void ExchangeQueue::ask(const QByteArray& body, ReplyHandler onReply)
{
    m_waiting.push_back({body, std::move(onReply)});
    startWaiting();
}

void ExchangeQueue::startWaiting()
{
    // Asked again from a handler this loop called: the loop takes it.
    if (m_starting)
        return;
    m_starting = true;
    const std::weak_ptr<int> alive = m_alive;
    const auto leave = qScopeGuard([this, alive] {
        if (!alive.expired())
            m_starting = false;
    });
    while (m_running < m_maxRunning && !m_waiting.empty()) {
        Request request = std::move(m_waiting.front());
        m_waiting.pop_front();
        ++m_running;
        auto call = std::make_shared<Call>();
        call->onReply = std::move(request.onReply);
        try {
            m_exchange(request.body, m_server, &m_context, [this, alive, call](const ExchangeReply& reply) {
                if (alive.expired() || std::exchange(call->answered, true))
                    return;
                if (call->starting)
                    call->early = reply;
                else
                    answered(*call, reply);
            });
        } catch (...) {
            // An exchange that could not even start failed on the way; its
            // request must still get an answer, or what waits on it stalls.
            if (!std::exchange(call->answered, true))
                call->early = ExchangeReply{"ErrorMsg=" + GetLangString(NoReplyMessage), true};
        }
        if (alive.expired())
            return;
        call->starting = false;
        if (call->early)
            answered(*call, *call->early);
        if (alive.expired())
            return;
    }
}

void ExchangeQueue::answered(Call& call, const ExchangeReply& reply)
{
    --m_running;
    const std::weak_ptr<int> alive = m_alive;
    const ReplyHandler onReply = std::move(call.onReply);
    // A handler that throws must not stall the requests behind it.
    auto resume = qScopeGuard([this, alive] {
        if (!alive.expired())
            QMetaObject::invokeMethod(
                &m_context, [this] { startWaiting(); }, Qt::QueuedConnection);
    });
    if (onReply)
        onReply(reply);
    resume.dismiss();
    if (!alive.expired())
        startWaiting();
}

} // namespace corvessa
