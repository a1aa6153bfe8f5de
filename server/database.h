/*
 * Declares a Storage backend that holds one SQLite connection as a raw handle, and isOpen only
 * tests whether that handle is set. A failed call leaves its message and a permanence flag behind
 * for callers to read afterwards. Copying is deleted, so no two objects share one handle.
 */
#pragma once

#include <QList>
#include <QString>

#include "server/storage.h"

// Forward-declared so that files including this header do not need SQLite's own header.
struct sqlite3;

namespace corvessa::server {

// The store in one SQLite file, the embedded default. WAL lets the command
// line read while the server writes; every commit is synced.
class Database : public Storage {
public:
    Database() = default;
    ~Database() override;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool open(const QString& path) override;
    void close() override;
    bool isOpen() const override
    {
        return m_db != nullptr;
    }
    void setBusyTimeout(int milliseconds) override;
    QString lastError() const override
    {
        return m_error;
    }
    bool lastFailureIsPermanent() const override
    {
        return m_permanent;
    }

    Status addArrivals(const QList<Registration>& registrations, const QList<ClientNotice>& notices) override;
    Status addReport(const Report& report) override;
    Status inTransaction(const std::function<Status()>& work) override;
    Dialect dialect() const override
    {
        return Dialect::Sqlite;
    }
    // Only the SQL and its parameters are required: the row callback, the changed-row count and
    // the label all have defaults.
    Status query(const QByteArray& sql, const QList<SqlValue>& parameters,
        const std::function<bool(const SqlRow&)>& row = {}, qint64* changed = nullptr,
        const char* what = "run a query") override;

private:
    bool exec(const char* sql);
    bool countExistingReports();
    bool hasColumn(const char* table, const char* column);
    bool rebuildUsers();
    bool useWriteAheadLog();
    Status fail(const char* what);

    sqlite3* m_db = nullptr;
    QString m_error;
    // Read through lastFailureIsPermanent after a call fails. It starts false.
    bool m_permanent = false;
};

} // namespace corvessa::server
