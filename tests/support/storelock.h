#pragma once

#include <QString>

#include "server/storage.h"

struct sqlite3;
struct pg_conn;

namespace corvessa::test {

// Another connection holding the lock a report's insert needs (of an SQLite
// file, or of PostgreSQL's reports, registrations and users), until released.
class StoreWriteLock {
public:
    StoreWriteLock(server::StorageKind kind, const QString& target);
    StoreWriteLock(const StoreWriteLock&) = delete;
    StoreWriteLock& operator=(const StoreWriteLock&) = delete;
    ~StoreWriteLock();
    bool held() const
    {
        return m_held;
    }
    void release();

private:
    sqlite3* m_sqlite = nullptr;
    pg_conn* m_pg = nullptr;
    bool m_held = false;
};

} // namespace corvessa::test
