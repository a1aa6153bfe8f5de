/*
 * Hands out open stores as move-only leases and caps how many exist at once at the pool's size.
 * acquire counts each lease in m_out, reusing an idle store or opening a new one outside the lock.
 * A lease's destructor or move-assignment gives its store back through release, which parks it in
 * the idle list and wakes one waiter. The mutex guards the idle list and the count together.
 */
#include "server/console/storepool.h"

namespace corvessa::server {

StorePool::StorePool(StorageKind kind, QString target, int size)
    : m_kind(kind)
    , m_target(std::move(target))
    , m_size(std::max(1, size))
{
}

StorePool::~StorePool() = default;

StorePool::Lease::Lease(StorePool* pool, std::unique_ptr<Storage> store)
    : m_pool(pool)
    , m_store(std::move(store))
{
}

StorePool::Lease::Lease(Lease&& other) noexcept
    : m_pool(std::exchange(other.m_pool, nullptr))
    , m_store(std::move(other.m_store))
{
}

StorePool::Lease& StorePool::Lease::operator=(Lease&& other) noexcept
{
    if (this != &other) {
        // The store being replaced goes back to the pool first, so its slot in m_out is freed
        // rather than leaked.
        if (m_pool && m_store)
            m_pool->release(std::move(m_store));
        m_pool = std::exchange(other.m_pool, nullptr);
        m_store = std::move(other.m_store);
    }
    return *this;
}

StorePool::Lease::~Lease()
{
    if (m_pool && m_store)
        m_pool->release(std::move(m_store));
}

StorePool::Lease StorePool::acquire(QString* error, std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_mutex);
    // Wakes when a store is idle or fewer than size are out; on timeout the caller gets an empty
    // lease and the error.
    if (!m_freed.wait_for(lock, wait, [this] { return !m_idle.empty() || m_out < m_size; })) {
        *error = QStringLiteral("every connection to the store is busy");
        return {};
    }
    ++m_out;
    if (!m_idle.empty()) {
        std::unique_ptr<Storage> store = std::move(m_idle.back());
        m_idle.pop_back();
        return Lease(this, std::move(store));
    }
    lock.unlock();
    // Opened outside the lock: a slow database holds up only this request.
    std::unique_ptr<Storage> store = MakeStorage(m_kind);
    if (!store->open(m_target)) {
        *error = store->lastError();
        const std::lock_guard relock(m_mutex);
        --m_out;
        m_freed.notify_one();
        return {};
    }
    // An edit waits this long for a lock the report server holds.
    store->setBusyTimeout(2000);
    return Lease(this, std::move(store));
}

void StorePool::release(std::unique_ptr<Storage> store)
{
    const std::lock_guard lock(m_mutex);
    --m_out;
    m_idle.push_back(std::move(store));
    m_freed.notify_one();
}

} // namespace corvessa::server
