#pragma once

#include <QList>
#include <QString>

#include "server/storage.h"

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

    Status findUserByHost(const QString& host, User& user) override;
    Status findUserById(qint64 id, User& user) override;
    Status addUser(User& user) override;
    Status users(QList<User>& result) override;

    Status addRegistration(const Registration& registration) override;
    Status addClientNotice(const ClientNotice& notice) override;
    Status addArrivals(const QList<Registration>& registrations, const QList<ClientNotice>& notices) override;
    Status addReport(const Report& report) override;
    Status addAdmin(Admin& admin) override;
    Status setAdminPassword(const QString& name, const QByteArray& passwordHash, const QString& changed) override;
    Status findAdmin(const QString& name, Admin& admin) override;
    Status registrations(QList<Registration>& result) override;
    Status clientNotices(QList<ClientNotice>& result) override;
    Dialect dialect() const override
    {
        return Dialect::Sqlite;
    }
    Status query(const QByteArray& sql, const QList<SqlValue>& parameters,
        const std::function<bool(const SqlRow&)>& row = {}, qint64* changed = nullptr) override;

private:
    bool exec(const char* sql);
    bool countExistingReports();
    Status fail(const char* what);
    // One user by the key the statement's ?1 stands for.
    template <typename Key> Status findUser(const char* sql, const Key& key, User& user);

    sqlite3* m_db = nullptr;
    QString m_error;
    bool m_permanent = false;
};

} // namespace corvessa::server
