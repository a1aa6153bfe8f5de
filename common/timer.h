#pragma once

#include <functional>
#include <memory>

class QObject;

namespace corvessa {

// A repeating timer as the code that waits sees it. The running agent uses a
// QTimer; tests hand in one that runs on a clock they move themselves, so
// that a back-off of minutes is checked without waiting for it.
class Timer {
public:
    Timer() = default;
    virtual ~Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Fires every `ms` milliseconds from now; a running timer starts over.
    virtual void start(int ms) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// Makes a timer that calls `onTimeout` from the event loop.
using TimerFactory = std::function<std::unique_ptr<Timer>(std::function<void()> onTimeout)>;

// A QTimer in the calling thread's event loop; `context` owns its lifetime
// as far as Qt is concerned (the timer never fires after it is gone).
std::unique_ptr<Timer> MakeEventLoopTimer(QObject* context, std::function<void()> onTimeout);

} // namespace corvessa
