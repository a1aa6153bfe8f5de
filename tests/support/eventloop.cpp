#include "tests/support/eventloop.h"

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
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (condition() || deadline.hasExpired())
            loop.quit();
    });
    tick.start(5);
    loop.exec();
    return condition();
}

} // namespace corvessa::test
