#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <QByteArray>

namespace corvessa::test {

// A loopback server that misbehaves on purpose. It runs on threads of its
// own, so it keeps pushing (or keeps still) while the code under test waits
// in its event loop, and it counts what it pushed. Its waits sleep in
// poll(); the destructor wakes and joins every thread.
class HostilePeer {
public:
    enum class Behaviour {
        Silent, // keeps the connection open and never writes
        Drip, // one byte every dripIntervalMs, for ever
        Flood, // as fast as the connection takes it, for ever
    };
    struct Plan {
        // Wait for one whole request frame first; false: never read at all.
        bool readRequest = true;
        // Sent once, before the behaviour starts.
        QByteArray first;
        Behaviour then = Behaviour::Silent;
        // What a drip or a flood sends, repeated.
        QByteArray stream = "x";
    };
    // Chooses a connection's plan by its place in the order of arrival (1, 2...).
    using Chooser = std::function<Plan(int connection)>;

    explicit HostilePeer(const Plan& plan);
    explicit HostilePeer(Chooser choose);
    ~HostilePeer();
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    // An IPv4 loopback address; port 0 picks a free one.
    bool listen(const char* address = "127.0.0.1", quint16 port = 0);
    quint16 port() const
    {
        return m_port;
    }

    // Drips and floods start only once released (call before listen), so a
    // test can take its baseline while the connection is up.
    void holdBack();
    void release();

    qint64 bytesPushed() const
    {
        return m_pushed.load();
    }
    int connections() const
    {
        return m_connections.load();
    }
    // Connections the client closed or reset.
    int closedByClient() const
    {
        return m_closedByClient.load();
    }
    // Whole request frames read so far.
    int requestsRead() const
    {
        return m_requests.load();
    }
    // Connections that got the whole of their plan's `first`.
    int firstsSent() const
    {
        return m_firstsSent.load();
    }

    int dripIntervalMs = 1000;

private:
    void acceptLoop();
    void serve(int fd, int connection);
    bool readRequest(int fd, QByteArray& body);
    bool sendAll(int fd, const char* data, qsizetype size);
    bool waitForRelease();
    bool stopped() const;
    // Sleeps until `fd` has `events`, the peer stops, or `timeoutMs` passes;
    // true only for the first.
    bool waitFor(int fd, short events, int timeoutMs, short* got = nullptr);

    Chooser m_choose;
    int m_listenFd = -1;
    int m_stopFd = -1; // an eventfd: readable once the peer stops
    int m_releaseFd = -1; // readable once released
    quint16 m_port = 0;
    std::atomic<qint64> m_pushed{0};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_closedByClient{0};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_firstsSent{0};
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds;
};

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when unreadable.
qint64 StatusKiB(qint64 pid, const char* field);
// Starts the peak resident set (VmHWM) of a process anew from its current size.
bool ResetPeakResident(qint64 pid);

} // namespace corvessa::test
