#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <QString>

#include "server/storage.h"

namespace corvessa::server {

// Connections to the store for the console's threads: each request takes
// one for itself, and at most `size` are open at once (the others wait).
class StorePool {
public:
    StorePool(StorageKind kind, QString target, int size);
    ~StorePool();
    StorePool(const StorePool&) = delete;
    StorePool& operator=(const StorePool&) = delete;

    class Lease {
    public:
        Lease() = default;
        Lease(StorePool* pool, std::unique_ptr<Storage> store);
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        explicit operator bool() const
        {
            return m_store != nullptr;
        }
        Storage* operator->() const
        {
            return m_store.get();
        }
        Storage& operator*() const
        {
            return *m_store;
        }

    private:
        StorePool* m_pool = nullptr;
        std::unique_ptr<Storage> m_store;
    };

    // An open store, waiting up to `wait` for one to be free; an empty lease
    // with `error` set when none can be had.
    Lease acquire(QString* error, std::chrono::milliseconds wait = std::chrono::seconds(10));

private:
    void release(std::unique_ptr<Storage> store);

    StorageKind m_kind;
    QString m_target;
    int m_size;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::vector<std::unique_ptr<Storage>> m_idle;
    int m_out = 0;
};

} // namespace corvessa::server
