#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "server/storage.h"

struct pg_conn;
struct pg_result;

namespace corvessa::server {

// The store in a PostgreSQL database through libpq, for sites whose
// reports outgrow one file: several server processes may share it. The
// schema is the SQLite one; hosts compare with A to Z folded, as there.
class PostgresDatabase : public Storage {
public:
    PostgresDatabase() = default;
    ~PostgresDatabase() override;
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    // `target` is a connection URI (postgresql://...) or a keyword/value
    // connection string ("host=... dbname=...").
    bool open(const QString& target) override;
    void close() override;
    bool isOpen() const override
    {
        return m_conn != nullptr;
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
        return Dialect::Postgres;
    }
    Status query(const QByteArray& sql, const QList<SqlValue>& parameters,
        const std::function<bool(const SqlRow&)>& row = {}, qint64* changed = nullptr,
        const char* what = "run a query") override;

    class Params;

private:
    // A usable connection, re-established when the last one broke.
    bool connected();
    bool applySessionSettings();
    bool setUpSchema();
    bool indexDocumentTrigrams();
    // Runs a statement; null with lastError() set when it failed.
    pg_result* run(const char* sql, const Params& params, const char* what);
    bool runPlain(const char* sql, const char* what);
    Status fail(const char* what, pg_result* result);

    pg_conn* m_conn = nullptr;
    QString m_error;
    bool m_permanent = false;
    int m_busyTimeout = 5000;
};

} // namespace corvessa::server
