#pragma once

#include <QtGlobal>

#include <vector>

#include "common/timer.h"

namespace corvessa::test {

// Timers on a clock the test moves. advance() fires every timer as often as
// it would have fired in that time, earliest first, and never waits.
class FakeTimers {
public:
    FakeTimers() = default;
    ~FakeTimers();
    FakeTimers(const FakeTimers&) = delete;
    FakeTimers& operator=(const FakeTimers&) = delete;

    // Hands out timers that run on this clock; they must not outlive it.
    TimerFactory factory();
    // Moves the clock `ms` milliseconds on.
    void advance(qint64 ms);
    // Milliseconds since the clock was made.
    qint64 now() const
    {
        return m_now;
    }
    // When the next timer fires, or -1 when none runs.
    qint64 nextDue() const;

private:
    class FakeTimer;
    FakeTimer* earliest(qint64 until) const;

    qint64 m_now = 0;
    std::vector<FakeTimer*> m_timers;
};

} // namespace corvessa::test
