/*
 * Timers on a clock the test drives by hand. Each FakeTimer enters the clock's list when made and
 * leaves it when destroyed; start() sets its due time from the clock's current time. advance()
 * repeatedly fires the earliest active timer due within the window, moving the clock to that
 * timer's due time first.
 */
#include "tests/support/faketimers.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvessa::test {

class FakeTimers::FakeTimer final : public Timer {
public:
    FakeTimer(FakeTimers& clock, std::function<void()> onTimeout)
        : m_clock(clock)
        , m_onTimeout(std::move(onTimeout))
    {
        m_clock.m_timers.push_back(this);
    }
    ~FakeTimer() override
    {
        // The clock's destructor asserts this list is empty, so every timer must be destroyed
        // before the clock.
        std::erase(m_clock.m_timers, this);
    }

    void start(int ms) override
    {
        // A negative interval counts as zero: due at the current time.
        m_interval = std::max(ms, 0);
        m_due = m_clock.m_now + m_interval;
        m_active = true;
    }
    void stop() override
    {
        m_active = false;
    }
    bool isActive() const override
    {
        return m_active;
    }

    FakeTimers& m_clock;
    std::function<void()> m_onTimeout;
    qint64 m_interval = 0;
    qint64 m_due = 0;
    bool m_active = false;
};

FakeTimers::~FakeTimers()
{
    Q_ASSERT(m_timers.empty());
}

TimerFactory FakeTimers::factory()
{
    return [this](std::function<void()> onTimeout) -> std::unique_ptr<Timer> {
        return std::make_unique<FakeTimer>(*this, std::move(onTimeout));
    };
}

FakeTimers::FakeTimer* FakeTimers::earliest(qint64 until) const
{
    FakeTimer* found = nullptr;
    for (FakeTimer* timer : m_timers)
        if (timer->m_active && timer->m_due <= until && (!found || timer->m_due < found->m_due))
            found = timer;
    return found;
}

void FakeTimers::advance(qint64 ms)
{
    const qint64 until = m_now + ms;
    while (FakeTimer* timer = earliest(until)) {
        m_now = timer->m_due;
        // Rearmed before it fires, as a repeating timer is: the handler may
        // start it anew or stop it.
        timer->m_due += std::max<qint64>(timer->m_interval, 1);
        // A copy, so the call keeps its callable should the handler destroy the timer.
        const std::function<void()> fire = timer->m_onTimeout;
        fire();
    }
    m_now = until;
}

qint64 FakeTimers::nextDue() const
{
    const FakeTimer* timer = earliest(std::numeric_limits<qint64>::max());
    return timer ? timer->m_due : -1;
}

} // namespace corvessa::test
