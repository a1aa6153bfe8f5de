#pragma once

#include <memory>

#include <QEventLoop>

#include "net/serverexchange.h"

namespace corvessa::test {

// One exchange run to its end before the constructor returns, in an event
// loop of the test's own. When no loop can run (the application is ending)
// it gives up at once, unfinished, with the outcome Failed.
class ExchangeToEnd {
public:
    ExchangeToEnd(
        const QByteArray& body, const QByteArray& serverHost, const ExchangeSettings& settings = ExchangeSettings())
        : m_exchange(std::make_unique<ServerExchange>(body, serverHost, settings))
    {
        QEventLoop loop;
        QObject::connect(m_exchange.get(), &ServerExchange::finished, &loop, &QEventLoop::quit);
        m_exchange->start();
        while (!m_exchange->isFinished())
            if (loop.exec() != 0)
                break;
        ReplyText = m_exchange->ReplyText;
    }

    QByteArray ReplyText;
    ServerExchange::Outcome outcome() const
    {
        return m_exchange->outcome();
    }
    bool transportFailed() const
    {
        return m_exchange->transportFailed();
    }
    bool finished() const
    {
        return m_exchange->isFinished();
    }

private:
    std::unique_ptr<ServerExchange> m_exchange;
};

} // namespace corvessa::test
