/*
 * A loopback server that misbehaves on purpose, for tests. listen() binds and starts an accept
 * thread; each accepted connection gets its own thread running serve() with a plan chosen by its
 * arrival number: optionally read one request frame, send `first`, then keep silent, drip or
 * flood. Two eventfds steer the threads: the stop fd, written by the destructor, ends every poll
 * in waitFor(), and the release fd gates drips and floods. Counters are atomics the test thread
 * reads, while the thread and fd lists are guarded by m_mutex.
 */
#include "tests/support/hostilepeer.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>

#include "net/protocol.h"

namespace corvessa::test {
namespace {

// The stream is repeated to at least this size: "x" gives 65536 bytes, a 3-byte stream 65538.
constexpr qsizetype FloodChunk = 64 * 1024;
// A request that does not arrive whole by then is not coming.
constexpr int RequestWaitMs = 10000;

// These errors count as the client having closed the connection.
bool clientGone(int error)
{
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

} // namespace

HostilePeer::HostilePeer(const Plan& plan)
    : m_choose([plan](int) { return plan; })
{
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    // The release counter starts at 1, so connections are released unless holdBack() reads it
    // empty; non-blocking so that read never sleeps.
    m_releaseFd = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
}

HostilePeer::HostilePeer(Chooser choose)
    : m_choose(std::move(choose))
{
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    m_releaseFd = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
}

HostilePeer::~HostilePeer()
{
    const quint64 one = 1;
    // Stop is signalled first, so every waitFor() returns false and each thread's loop ends before
    // it is joined.
    [[maybe_unused]] const ssize_t written = ::write(m_stopFd, &one, sizeof one);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // Swapped out so the joins run without the lock, which the accept thread needs to add a
        // connection's thread.
        threads.swap(m_threads);
    }
    // The accept thread is the first; once it is joined no thread is added.
    for (std::thread& thread : threads)
        thread.join();
    {
        std::lock_guard lock(m_mutex);
        // Threads added by the accept thread between the swap and its end are joined here.
        for (std::thread& thread : m_threads)
            thread.join();
        // Descriptors are closed only after every thread using them has been joined.
        for (const int fd : m_fds)
            ::close(fd);
    }
    // Still -1 when listen() was never called or the socket could not be made.
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    ::close(m_stopFd);
    ::close(m_releaseFd);
}

void HostilePeer::holdBack()
{
    quint64 value = 0;
    // Empties the counter: the fd stays unreadable until release().
    [[maybe_unused]] const ssize_t got = ::read(m_releaseFd, &value, sizeof value);
}

void HostilePeer::release()
{
    const quint64 one = 1;
    // Makes the fd readable; nothing reads it again, so every connection waiting or yet to come
    // passes.
    [[maybe_unused]] const ssize_t written = ::write(m_releaseFd, &one, sizeof one);
}

bool HostilePeer::listen(const char* address, quint16 port)
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return false;
    const int yes = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // inet_pton gives 1 only for a valid address; on any failure the socket stays in m_listenFd
    // for the destructor to close.
    if (::inet_pton(AF_INET, address, &local.sin_addr) != 1
        || ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
        || ::listen(m_listenFd, 16) != 0)
        return false;
    socklen_t length = sizeof local;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&local), &length);
    m_port = ntohs(local.sin_port);
    std::lock_guard lock(m_mutex);
    // The accept thread is always the first in m_threads, which the destructor relies on.
    m_threads.emplace_back([this] { acceptLoop(); });
    return true;
}

bool HostilePeer::waitFor(int fd, short events, int timeoutMs, short* got)
{
    pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {fd, events, 0}};
    // A negative fd polls only the stop fd, and the result is then always false.
    const int count = fd >= 0 ? 2 : 1;
    int ready = 0;
    do
        ready = ::poll(fds, nfds_t(count), timeoutMs);
    while (ready < 0 && errno == EINTR);
    // Timeout, poll error or stop all give false; stop wins even when `fd` is ready too.
    if (ready <= 0 || (fds[0].revents & POLLIN))
        return false;
    if (got)
        *got = fds[1].revents;
    // Any event counts, error and hang-up included, so callers that care inspect `got`.
    return count == 2 && fds[1].revents != 0;
}

void HostilePeer::acceptLoop()
{
    while (waitFor(m_listenFd, POLLIN, -1)) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A failed accept is skipped and the loop waits again.
        if (fd < 0)
            continue;
        // Connections are numbered from 1 in order of arrival.
        const int connection = ++m_connections;
        std::lock_guard lock(m_mutex);
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

bool HostilePeer::readRequest(int fd, QByteArray& body)
{
    FrameStreamReader reader;
    char buffer[4096];
    while (!reader.next(body)) {
        // Each wait for more bytes is limited to RequestWaitMs, not the whole request.
        if (!waitFor(fd, POLLIN, RequestWaitMs))
            return false;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // End of stream or a hard error counts as the client closing; EAGAIN after a wake-up
        // without data is retried.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            ++m_closedByClient;
            return false;
        }
        // A malformed frame ends the connection without counting a request.
        if (got > 0 && reader.feed(QByteArray(buffer, got)) != FrameStreamReader::State::Ok)
            return false;
    }
    ++m_requests;
    return true;
}

bool HostilePeer::sendAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would
        // end the test process.
        const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (sent > 0) {
            // Partial sends are counted and the rest is sent on the next turn.
            m_pushed += sent;
            data += sent;
            size -= sent;
            continue;
        }
        if (sent < 0 && clientGone(errno)) {
            ++m_closedByClient;
            return false;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        short got = 0;
        // With no timeout this sleeps until the socket takes more or the peer stops.
        if (!waitFor(fd, POLLOUT, -1, &got))
            return false;
        if (got & (POLLERR | POLLHUP)) {
            ++m_closedByClient;
            return false;
        }
    }
    return true;
}

bool HostilePeer::stopped() const
{
    pollfd fd = {m_stopFd, POLLIN, 0};
    // A zero timeout checks the stop fd without waiting.
    return ::poll(&fd, 1, 0) == 1;
}

bool HostilePeer::waitForRelease()
{
    return waitFor(m_releaseFd, POLLIN, -1);
}

void HostilePeer::serve(int fd, int connection)
{
    const Plan plan = m_choose(connection);
    QByteArray request;
    // An early return leaves the socket open; the destructor closes it.
    if (plan.readRequest && !readRequest(fd, request))
        return;
    if (!plan.first.isEmpty()) {
        if (!sendAll(fd, plan.first.constData(), plan.first.size()))
            return;
        ++m_firstsSent;
    }
    // Only drips and floods wait for release; a silent connection starts at once.
    if (plan.then != Behaviour::Silent && !waitForRelease())
        return;
    switch (plan.then) {
    case Behaviour::Silent: {
        // Watches only for the client hanging up; what it sent stays unread.
        short got = 0;
        // POLLRDHUP reports the client shutting its side; any event here is counted as the client
        // closing.
        if (waitFor(fd, POLLRDHUP, -1, &got))
            ++m_closedByClient;
        return;
    }
    case Behaviour::Drip:
        for (qsizetype i = 0;; ++i) {
            short got = 0;
            // The timeout paces the drip: a timeout gives false and one more byte is sent, any
            // event on the socket ends the connection.
            if (waitFor(fd, POLLRDHUP, dripIntervalMs, &got)) {
                ++m_closedByClient;
                return;
            }
            if (stopped())
                return;
            // The index wraps through the stream: "ab" sends a, b, a, b and so on.
            if (!sendAll(fd, plan.stream.constData() + i % plan.stream.size(), 1))
                return;
        }
    case Behaviour::Flood: {
        QByteArray chunk;
        while (chunk.size() < FloodChunk)
            chunk += plan.stream;
        // Sends until sendAll fails: the client gone, a send error, or the peer stopping.
        while (sendAll(fd, chunk.constData(), chunk.size())) { }
        return;
    }
    }
}

qint64 StatusKiB(qint64 pid, const char* field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "VmRSS:   1234 kB" gives 1234.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

bool ResetPeakResident(qint64 pid)
{
    // "5" to clear_refs: the peak resident set starts again from the current one.
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    // True only when the whole one-byte request was written.
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace corvessa::test
