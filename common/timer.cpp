/*
 * Puts a QTimer behind the Timer interface so its callback runs from the event loop;
 * MakeEventLoopTimer builds it and ties the callback to a context object.
 */
#include "common/timer.h"

#include <QTimer>

namespace corvessa {

namespace {

class EventLoopTimer final : public Timer {
public:
    EventLoopTimer(QObject* context, std::function<void()> onTimeout)
    {
        // With context as receiver, the connection goes when context is destroyed.
        QObject::connect(&m_timer, &QTimer::timeout, context, std::move(onTimeout));
    }

    void start(int ms) override
    {
        m_timer.start(ms);
    }
    void stop() override
    {
        m_timer.stop();
    }
    bool isActive() const override
    {
        return m_timer.isActive();
    }

private:
    QTimer m_timer;
};

} // namespace

std::unique_ptr<Timer> MakeEventLoopTimer(QObject* context, std::function<void()> onTimeout)
{
    return std::make_unique<EventLoopTimer>(context, std::move(onTimeout));
}

} // namespace corvessa
