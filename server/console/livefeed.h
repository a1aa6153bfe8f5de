#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <QByteArray>
#include <QList>

namespace corvessa::server {

class StorePool;

// New reports for the console's live pages. One thread looks for reports
// stored since the last look: at once when this server stored one (wake()),
// and every second while someone listens, which also finds those another
// server on the same database stored. Each listener keeps its own place.
class LiveFeed {
public:
    explicit LiveFeed(StorePool& stores, std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~LiveFeed();
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;

    // Thread-safe; cheap enough to call for every report stored.
    void wake();
    // Ends every wait; next() then answers false.
    void stop();

    // Where a new listener starts: after the newest report known now.
    qint64 subscribe();
    void unsubscribe();
    // Waits up to `timeout` for reports after `seen`; true with their JSON
    // (possibly none, at the timeout) and `seen` moved on, false once stopped
    // or once `cancelled` is set (checked at each interrupt()).
    bool next(qint64& seen, QList<QByteArray>& reports, std::chrono::milliseconds timeout,
        const std::atomic<bool>* cancelled = nullptr);
    // Wakes every next() to look at its `cancelled` flag.
    void interrupt();

private:
    void run();
    void look();

    StorePool& m_stores;
    std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::condition_variable m_wakeLooker;
    std::condition_variable m_news;
    // The latest reports as JSON, oldest first, with their ids.
    std::deque<std::pair<qint64, QByteArray>> m_recent;
    qint64 m_newest = -1; // -1: not looked yet
    // Looks begun and ended: a new listener waits for a look begun after it came.
    quint64 m_looksBegun = 0;
    quint64 m_looksEnded = 0;
    int m_listeners = 0;
    bool m_woken = false;
    // Set under the mutex like the rest, and atomic too: the thread that
    // stops the feed is often one whose locks ThreadSanitizer cannot see
    // (it has run uninstrumented Qt code), and this flag ends every wait.
    std::atomic<bool> m_stopped = false;
    std::thread m_looker;
};

} // namespace corvessa::server
