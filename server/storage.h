#pragma once

#include <memory>

#include <QList>
#include <QString>

// What the server keeps: users mapped to computers, registrations, client
// notices and job reports. Texts are held as UTF-8, decoded from the wire's
// Windows-1252 by the caller. Every write is committed before the call
// returns, so whatever a caller acknowledges after a successful write
// survives a crash. Two stores share these rules: an SQLite file (the
// embedded default) and a PostgreSQL database that several servers may use
// at once.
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

// A person who may sign in to the console. The name compares folding A to
// Z only, as hosts do.
struct Admin {
    qint64 id = -1;
    QString name;
    QByteArray passwordHash; // libsodium's hash string, never the password
    QString created; // ISO 8601, UTC
    QString changed; // when the password was last set
};

struct StoredReport : Report {
    qint64 id = 0;
    QString userName;
    QString userLastName;
};

class Storage {
public:
    enum class Status {
        Ok,
        NotFound,
        // The row exists already: a host that has a user, a report received before.
        Duplicate,
        Failed,
    };

    virtual ~Storage() = default;

    // Opens (creating the schema when missing) the store `target` names: a
    // file for SQLite, a connection string for PostgreSQL. False with
    // lastError() set when it cannot be used.
    virtual bool open(const QString& target) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // How long a write waits for a lock another connection holds before it fails.
    virtual void setBusyTimeout(int milliseconds) = 0;
    virtual QString lastError() const = 0;
    // Whether the last failure lies in the values themselves (a text the
    // store cannot hold, a value beyond its limits): sending them again
    // cannot help. Otherwise (a lock, a lost connection, a full disk) it
    // may pass.
    virtual bool lastFailureIsPermanent() const = 0;

    // The host comparison ignores the case of A to Z only.
    virtual Status findUserByHost(const QString& host, User& user) = 0;
    virtual Status findUserById(qint64 id, User& user) = 0;
    // Duplicate when the host already has a user; `user.id` receives the new id.
    virtual Status addUser(User& user) = 0;
    virtual Status users(QList<User>& result) = 0;

    virtual Status addRegistration(const Registration& registration) = 0;
    virtual Status addClientNotice(const ClientNotice& notice) = 0;
    // Checks the user and stores the report in one transaction: NotFound for
    // an unknown user id, Duplicate for a report stored before (same host,
    // printer, job id, start date and start time), which is left unchanged.
    virtual Status addReport(const Report& report) = 0;
    virtual Status reports(QList<StoredReport>& result) = 0;
    virtual Status registrations(QList<Registration>& result) = 0;

    // Duplicate when the name is taken; `admin.id` receives the new id.
    virtual Status addAdmin(Admin& admin) = 0;
    // NotFound when no administrator has the name.
    virtual Status setAdminPassword(const QString& name, const QByteArray& passwordHash, const QString& changed) = 0;
    virtual Status findAdmin(const QString& name, Admin& admin) = 0;
    virtual Status clientNotices(QList<ClientNotice>& result) = 0;
};

enum class StorageKind { Sqlite, Postgres };

// A PostgreSQL connection URI ("postgresql://..." or "postgres://...");
// anything else names an SQLite file.
StorageKind StorageKindOf(const QString& target);

// An unopened store of that kind.
std::unique_ptr<Storage> MakeStorage(StorageKind kind);

} // namespace corvessa::server
