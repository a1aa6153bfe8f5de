/*
 * A one-way stop flag on a non-blocking eventfd: any thread may set it, and waiters poll it
 * directly or watch descriptor() in their own loop. Nothing reads the counter, so once set it
 * stays set.
 */
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/spooler.h"

namespace corvessa {

StopSignal::StopSignal()
    : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

StopSignal::~StopSignal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void StopSignal::signal()
{
    // The counter only grows: the descriptor stays readable for good.
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
}

bool StopSignal::isSignalled() const
{
    return waitFor(std::chrono::milliseconds(0));
}

bool StopSignal::waitFor(std::chrono::milliseconds timeout) const
{
    pollfd fd{m_fd, POLLIN, 0};
    // A negative timeout waits forever; longer ones are capped at 2^30 ms so the int handed to
    // poll cannot overflow.
    const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
    for (;;) {
        const int ready = ::poll(&fd, 1, ms);
        if (ready >= 0)
            return ready > 0 && (fd.revents & POLLIN);
        if (errno != EINTR)
            return false;
    }
}

int StopSignal::descriptor() const
{
    return m_fd;
}

} // namespace corvessa
