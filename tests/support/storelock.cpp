/*
 * Opens a connection of its own and takes a write lock when constructed. release rolls back and
 * closes, and the destructor calls it, so the lock ends with the object.
 */
#include "tests/support/storelock.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <QFile>

namespace corvessa::test {

StoreWriteLock::StoreWriteLock(server::StorageKind kind, const QString& target)
{
    if (kind == server::StorageKind::Sqlite) {
        // BEGIN IMMEDIATE takes the write lock at once, so other connections cannot start writing.
        m_held = sqlite3_open(QFile::encodeName(target).constData(), &m_sqlite) == SQLITE_OK
            && sqlite3_exec(m_sqlite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        return;
    }
    m_pg = PQconnectdb(target.toUtf8().constData());
    // Reads pass, every write waits.
    PGresult* result = PQexec(m_pg, "BEGIN; LOCK TABLE reports, registrations, users IN EXCLUSIVE MODE");
    m_held = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
}

StoreWriteLock::~StoreWriteLock()
{
    release();
}

void StoreWriteLock::release()
{
    if (m_sqlite) {
        sqlite3_exec(m_sqlite, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_sqlite);
    }
    if (m_pg) {
        PQclear(PQexec(m_pg, "ROLLBACK"));
        PQfinish(m_pg);
    }
    // Clearing these makes a second release, such as an explicit one followed by the destructor,
    // do nothing.
    m_sqlite = nullptr;
    m_pg = nullptr;
    m_held = false;
}

} // namespace corvessa::test
