#include "tests/support/eventloop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace corvessa::test {

bool ProcessUntil(const std::function<bool()>& condition, int milliseconds)
{
    if (condition())
        return true;
    QEventLoop loop;
    QDeadlineTimer deadline(milliseconds);
    QTimer tick;
    // A condition may run events itself (a request and its answer): the
    // next tick then fires inside it, and must not ask again meanwhile. The
    // answer is the one it gave, not a further call's.
    bool held = false;
    bool asking = false;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (asking)
            return;
        asking = true;
        held = condition();
        asking = false;
        if (held || deadline.hasExpired())
            loop.quit();
    });
    tick.start(5);
    loop.exec();
    return held;
}

void QuietPeriod(std::chrono::milliseconds period)
{
    QEventLoop loop;
    QTimer end;
    end.setSingleShot(true);
    end.setTimerType(Qt::PreciseTimer);
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
    end.start(period);
    loop.exec();
}

void TakeQuitRequest()
{
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
}

} // namespace corvessa::test
