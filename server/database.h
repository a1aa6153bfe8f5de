#pragma once

#include <QList>
#include <QString>

struct sqlite3;

// The server's SQLite file: users mapped to computers, registrations,
// client notices and job reports. Texts are stored as UTF-8, decoded from
// the wire's Windows-1252 by the caller. Every write is one transaction that
// is committed (and synced) before the call returns, so whatever a caller
// acknowledges after a successful write survives a crash.
namespace corvessa::server {

struct User {
    qint64 id = -1;
    QString host;
    QString name;
    QString lastName;
};

struct Registration {
    int version = 0;
    QString hostName;
    QString ip;
    QString clientType;
    QString peer;
    QString received; // ISO 8601, UTC
};

struct ClientNotice {
    QString hostName;
    QString ip;
    QString clientType;
    QString peer;
    QString received;
};

struct Report {
    qint64 userId = -1;
    qint32 jobId = 0;
    qint32 pages = 0;
    QString printer;
    bool color = false;
    QString host;
    QString document;
    QString startDate;
    QString startTime;
    QString peer;
    QString received;
};

struct StoredReport : Report {
    qint64 id = 0;
    QString userName;
    QString userLastName;
};

class Database {
public:
    enum class Status {
        Ok,
        NotFound,
        // The row exists already: a host that has a user, a report received before.
        Duplicate,
        Failed,
    };

    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens or creates the file and its schema. False with lastError() set
    // when the file cannot be used.
    bool open(const QString& path);
    void close();
    bool isOpen() const
    {
        return m_db != nullptr;
    }
    // How long a write waits for another process's lock before it fails.
    void setBusyTimeout(int milliseconds);
    QString lastError() const
    {
        return m_error;
    }

    // The host comparison ignores the case of A to Z only.
    Status findUserByHost(const QString& host, User& user);
    Status findUserById(qint64 id, User& user);
    // Duplicate when the host already has a user; `user.id` receives the new id.
    Status addUser(User& user);
    Status users(QList<User>& result);

    Status addRegistration(const Registration& registration);
    Status addClientNotice(const ClientNotice& notice);
    // Checks the user and stores the report in one transaction: NotFound for
    // an unknown user id, Duplicate for a report stored before (same host,
    // printer, job id, start date and start time), which is left unchanged.
    Status addReport(const Report& report);
    Status reports(QList<StoredReport>& result);
    Status registrations(QList<Registration>& result);
    Status clientNotices(QList<ClientNotice>& result);

private:
    bool exec(const char* sql);
    Status fail(const char* what);
    // One user by the key the statement's ?1 stands for.
    template <typename Key> Status findUser(const char* sql, const Key& key, User& user);

    sqlite3* m_db = nullptr;
    QString m_error;
};

} // namespace corvessa::server
