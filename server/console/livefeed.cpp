/*
 * One thread looks in the store and keeps, under one mutex, the newest report id and up to 1000
 * recent reports as JSON; listeners read only that. wake() and subscribe() nudge the thread
 * through m_wakeLooker, and each finished look notifies m_news, where subscribe() and next() wait.
 * stop() must come before the thread is joined.
 */
#include "server/console/livefeed.h"

#include <QJsonDocument>

#include "server/console/consoledata.h"
#include "server/console/storepool.h"

namespace corvessa::server {
namespace {

// A listener that fell further behind than this misses the oldest.
constexpr std::size_t RecentLimit = 1000;
constexpr int SliceRows = 500;

} // namespace

LiveFeed::LiveFeed(StorePool& stores, std::chrono::milliseconds interval)
    : m_stores(stores)
    , m_interval(interval)
    , m_looker([this] { run(); })
{
}

LiveFeed::~LiveFeed()
{
    stop();
    m_looker.join();
}

void LiveFeed::wake()
{
    const std::lock_guard lock(m_mutex);
    m_woken = true;
    m_wakeLooker.notify_one();
}

void LiveFeed::stop()
{
    const std::lock_guard lock(m_mutex);
    m_stopped = true;
    m_wakeLooker.notify_all();
    m_news.notify_all();
}

qint64 LiveFeed::subscribe()
{
    std::unique_lock lock(m_mutex);
    ++m_listeners;
    m_woken = true;
    m_wakeLooker.notify_one();
    // With nobody listening nobody looked: what was stored meanwhile is not
    // news to this page, which loaded after it. Start after a fresh look.
    const quint64 fresh = m_looksBegun + 1;
    // Only a look begun after this call counts: with 7 begun and 6 ended, fresh is 8, so a look
    // already running is not enough. After 5 s the caller starts at whatever is known.
    m_news.wait_for(lock, std::chrono::seconds(5), [this, fresh] { return m_looksEnded >= fresh || m_stopped; });
    return std::max<qint64>(0, m_newest);
}

void LiveFeed::unsubscribe()
{
    const std::lock_guard lock(m_mutex);
    --m_listeners;
}

void LiveFeed::interrupt()
{
    const std::lock_guard lock(m_mutex);
    m_news.notify_all();
}

bool LiveFeed::next(
    qint64& seen, QList<QByteArray>& reports, std::chrono::milliseconds timeout, const std::atomic<bool>* cancelled)
{
    reports.clear();
    std::unique_lock lock(m_mutex);
    const auto ended = [this, cancelled] { return m_stopped || (cancelled && cancelled->load()); };
    m_news.wait_for(lock, timeout, [&ended, this, seen] { return ended() || m_newest > seen; });
    if (ended())
        return false;
    for (const auto& [id, json] : m_recent) {
        if (id > seen) {
            reports.append(json);
            seen = id;
        }
    }
    // Reports already dropped from m_recent are skipped, and seen still reaches m_newest, so a
    // slow listener loses the oldest rather than falling further behind.
    seen = std::max(seen, m_newest);
    return true;
}

void LiveFeed::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopped) {
        // Nobody listening: sleep until someone does or a report comes.
        if (m_listeners == 0 && m_newest >= 0)
            m_wakeLooker.wait(lock, [this] { return m_stopped || m_listeners > 0; });
        else
            m_wakeLooker.wait_for(lock, m_interval, [this] { return m_stopped || m_woken; });
        if (m_stopped)
            break;
        m_woken = false;
        ++m_looksBegun;
        // The store is read with the mutex released, so wake(), subscribe() and next() do not wait
        // on it.
        lock.unlock();
        look();
        lock.lock();
        ++m_looksEnded;
        m_news.notify_all();
    }
}

void LiveFeed::look()
{
    QString error;
    StorePool::Lease store = m_stores.acquire(&error);
    if (!store)
        return; // looked at again at the next wake or second
    qint64 newest = 0;
    {
        const std::lock_guard lock(m_mutex);
        newest = m_newest;
    }
    // With no baseline yet only the current highest id is taken: reports stored before any look
    // are not news.
    if (newest < 0) {
        qint64 found = 0;
        if (store->query("SELECT COALESCE(MAX(id), 0) FROM reports", {},
                [&found](const SqlRow& row) {
                    found = row.integer(0);
                    return false;
                })
            != Storage::Status::Ok)
            return;
        const std::lock_guard lock(m_mutex);
        m_newest = found;
        m_news.notify_all();
        return;
    }
    for (;;) {
        QList<StoredReport> rows;
        // A full slice of 500 may leave more: 1200 new reports take slices of 500, 500 and 200,
        // and the short one ends the look.
        if (store->reportsAfter({}, newest, SliceRows, rows) != Storage::Status::Ok || rows.isEmpty())
            return;
        const std::lock_guard lock(m_mutex);
        for (const StoredReport& row : rows) {
            m_recent.emplace_back(row.id, QJsonDocument(ReportJson(row)).toJson(QJsonDocument::Compact));
            if (m_recent.size() > RecentLimit)
                m_recent.pop_front();
        }
        newest = m_newest = rows.last().id;
        m_news.notify_all();
        if (rows.size() < SliceRows)
            return;
    }
}

} // namespace corvessa::server
