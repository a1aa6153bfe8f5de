#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>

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
    // As people are made where they are named: id, computer, names, mark.
    User(qint64 id_ = -1, const QString& host_ = {}, const QString& name_ = {}, const QString& lastName_ = {},
        bool enrolled_ = false)
        : id(id_)
        , host(host_)
        , name(name_)
        , lastName(lastName_)
        , enrolled(enrolled_)
    {
    }
    qint64 id = -1;
    QString host; // empty: no computer (a person from the directory, or whose computer went to another)
    QString name;
    QString lastName;
    // Made by the server for a computer it did not know (--enrol-unknown),
    // until an administrator edits it.
    bool enrolled = false;
    // Of people read from the directory: the login names them there (A to Z
    // folded, unique). Empty for people added here.
    QString login;
    QString mail;
    // When the directory stopped listing the person (ISO 8601, UTC); empty
    // while listed. People who left keep their reports.
    QString leftAt;
    bool operator==(const User&) const = default;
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

// What a console account may do: an administrator everything, an auditor
// read every page and export and change nothing.
enum class AdminRole { Administrator, Auditor };
// "administrator", "auditor": as stored and as the command line and the
// console name them.
QString AdminRoleName(AdminRole role);
std::optional<AdminRole> AdminRoleFrom(const QString& name);

// A person who may sign in to the console. The name compares folding A to
// Z only, as hosts do.
struct Admin {
    qint64 id = -1;
    QString name;
    QByteArray passwordHash; // libsodium's hash string, never the password
    QString created; // ISO 8601, UTC
    QString changed; // when the password was last set
    AdminRole role = AdminRole::Administrator;
};

struct StoredReport : Report {
    qint64 id = 0;
    QString userName;
    QString userLastName;
};

// What the console asks of the reports. Empty texts filter nothing; the
// texts match anywhere, ignoring case; the time bounds compare with the
// ISO 8601 UTC time the report was received.
struct ReportFilter {
    QString receivedFrom; // inclusive
    QString receivedBefore; // exclusive
    QString user; // name or last name
    QString computer;
    QString printer;
    QString document;
    std::optional<bool> color;
    // Exact matches, as a drill-down page asks: one person, the people of
    // one department now (0: of none), one printer, one computer (A to Z
    // folded).
    std::optional<qint64> userId;
    std::optional<qint64> departmentId;
    QString printerIs;
    QString computerIs;
};

enum class ReportOrder { Received, User, Computer, Printer, Pages, Document };

// The console's lists read each text cut to this many characters and one
// more, which tells that it was longer: a name of a megabyte an agent sent
// is kept whole in the store but never read whole for a list.
constexpr int ListedTextLength = 1024;

struct ReportPageQuery {
    ReportFilter filter;
    ReportOrder order = ReportOrder::Received;
    bool descending = true;
    qint64 offset = 0;
    int limit = 50;
    // 0 reads whole texts.
    int textLength = ListedTextLength;
};

struct ReportTotals {
    qint64 reports = 0;
    qint64 pages = 0;
    qint64 colorPages = 0;
};

struct PageCount {
    QString name;
    qint64 pages = 0;
    // Of top users: the person's id when the name is one person's alone.
    qint64 id = -1;
};

struct Person : User {
    qint64 reports = 0;
};

// A workstation seen through its registrations and client notices, named
// as it named itself (A to Z folded).
struct Agent {
    QString host;
    QString ip; // of its latest message
    QString clientType;
    QString peer;
    std::optional<int> version; // of its latest registration
    QString firstSeen;
    QString lastSeen;
    qint64 registrations = 0;
    qint64 notices = 0;
};

enum class AgentOrder { Host, Ip, Peer, Version, ClientType, FirstSeen, LastSeen, Registrations, Notices };

// A page of the agents. The search matches anywhere in the name, address,
// connecting address and client type of the latest message, or in the
// version as shown (402 is "4.02"), ignoring case as the reports' filters do.
struct AgentQuery {
    QString search;
    AgentOrder order = AgentOrder::LastSeen;
    bool descending = true;
    qint64 offset = 0;
    int limit = 50;
    int textLength = ListedTextLength; // 0 reads whole texts
};

// A row of a query's result.
class SqlRow {
public:
    virtual ~SqlRow() = default;
    virtual QString text(int column) const = 0;
    virtual qint64 integer(int column) const = 0;
    virtual bool isNull(int column) const = 0;
};

using SqlValue = std::variant<qint64, QString>;

class Storage {
public:
    enum class Status {
        Ok,
        NotFound,
        // The row exists already: a host that has a user, a report received before.
        Duplicate,
        // Other rows refer to it: reports billed to a user.
        InUse,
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
    Status findUserByHost(const QString& host, User& user);
    Status findUserById(qint64 id, User& user);
    // Duplicate when the host already has a user; `user.id` receives the new id.
    Status addUser(User& user);
    Status users(QList<User>& result);

    Status addRegistration(const Registration& registration);
    Status addClientNotice(const ClientNotice& notice);
    // All of them in one transaction (one synced commit instead of one
    // each, which is what a reconnect storm of thousands of agents needs):
    // every row is stored, or none.
    virtual Status addArrivals(const QList<Registration>& registrations, const QList<ClientNotice>& notices) = 0;
    // Checks the user and stores the report in one transaction: NotFound for
    // an unknown user id, Duplicate for a report stored before (same host,
    // printer, job id, start date and start time), which is left unchanged.
    virtual Status addReport(const Report& report) = 0;
    // Every report, in the order stored.
    Status reports(QList<StoredReport>& result);
    Status registrations(QList<Registration>& result);

    // Duplicate when the name is taken; `admin.id` receives the new id.
    Status addAdmin(Admin& admin);
    // NotFound when no administrator has the name.
    Status setAdminPassword(const QString& name, const QByteArray& passwordHash, const QString& changed);
    Status findAdmin(const QString& name, Admin& admin);
    // Every account, by name; their password hashes left out.
    Status admins(QList<Admin>& result);
    // NotFound when no account has the name; InUse when the change would
    // leave no administrator (the last one can be neither demoted nor removed).
    Status setAdminRole(const QString& name, AdminRole role);
    Status removeAdmin(const QString& name);
    Status clientNotices(QList<ClientNotice>& result);

    // The console's queries, written once for both stores (storage.cpp).
    Status findReports(const ReportPageQuery& query, QList<StoredReport>& result);
    // One report, its texts read up to `textLength` characters and one more
    // (0: whole); NotFound when there is none with the id.
    Status findReport(qint64 id, int textLength, StoredReport& report);
    Status totalReports(const ReportFilter& filter, ReportTotals& totals);
    // Reports with an id above `afterId`, in id order, at most `limit`: the
    // live pages follow what was stored with it.
    Status reportsAfter(const ReportFilter& filter, qint64 afterId, int limit, QList<StoredReport>& result,
        int textLength = ListedTextLength);
    // The filtered view in the order received, `limit` reports after
    // `cursor`, which moves to the last one: an export reads it all in such
    // slices, each as quick as the first.
    struct ExportCursor {
        QString received;
        qint64 id = 0;
    };
    Status exportSlice(const ReportFilter& filter, ExportCursor& cursor, int limit, QList<StoredReport>& result);
    // The users (name and last name) and printers with the most pages; the
    // names read up to ListedTextLength characters and one more.
    Status topUsers(const ReportFilter& filter, int limit, QList<PageCount>& result);
    Status topPrinters(const ReportFilter& filter, int limit, QList<PageCount>& result);
    // The filtered view's reports and pages summed per printer, kind and
    // person, each printer's name whole (prices are per printer).
    struct UsageRow {
        QString printer;
        bool color = false;
        qint64 userId = -1;
        qint64 reports = 0;
        qint64 pages = 0;
    };
    Status sumUsage(const ReportFilter& filter, const std::function<void(const UsageRow&)>& row);
    // The documents with the most pages in the filtered view, names read up
    // to ListedTextLength characters and one more.
    Status topDocuments(const ReportFilter& filter, int limit, QList<PageCount>& result);
    // Texts read up to `textLength` characters and one more (0: whole).
    Status people(QList<Person>& result, int textLength = 0);
    // Names the person and their computer (an empty host: none). NotFound,
    // or Duplicate when the host is another user's. Clears `enrolled`.
    Status updateUser(const User& user);
    // NotFound, or InUse while reports are billed to the user.
    Status removeUser(qint64 id);
    Status agents(QList<Agent>& result);
    // A page of them, each text read up to the query's length and one more,
    // and how many the search finds in all.
    Status findAgents(const AgentQuery& query, QList<Agent>& result, qint64& total);

    // Runs `work` (queries of this store) in one transaction: all of it is
    // stored, or nothing when it returns other than Ok or the store fails.
    // Called within another's work, the work joins that transaction.
    virtual Status inTransaction(const std::function<Status()>& work) = 0;

    enum class Dialect { Sqlite, Postgres };
    virtual Dialect dialect() const = 0;
    // Runs one statement whose parameters are written $1, $2, ...; `row`
    // sees each result row and may stop the walk by returning false.
    // `changed` receives the rows an INSERT, UPDATE or DELETE touched.
    // A failure's lastError() says "cannot `what`: " and why.
    // An INSERT ... RETURNING id that may insert nothing (ON CONFLICT DO
    // NOTHING): `id` receives the new row's, or Duplicate when none was made.
    Status insertNew(const QByteArray& sql, const QList<SqlValue>& parameters, const char* what, qint64& id);
    virtual Status query(const QByteArray& sql, const QList<SqlValue>& parameters,
        const std::function<bool(const SqlRow&)>& row = {}, qint64* changed = nullptr, const char* what = "run a query")
        = 0;

private:
    // One user found by `condition` on its $1.
    Status findUser(const QByteArray& condition, const SqlValue& key, User& user);
    // A new role for the account, or its removal (nullopt).
    Status changeAdmin(const QString& name, const std::optional<AdminRole>& role);

protected:
    // addArrivals' rows, inside the transaction the store has begun: the
    // first failure is returned (the store's own failure path ends the
    // transaction).
    Status insertArrivals(const QList<Registration>& registrations, const QList<ClientNotice>& notices);
};

// SQL: `column` equals `value` with A to Z folded, as the store's unique
// indexes of names compare (and so read them).
QByteArray SameFolded(Storage::Dialect dialect, const QByteArray& column, const QByteArray& value);
// The same fold in memory (a to z made upper case): keys of names that the
// store takes for one.
QString FoldedName(const QString& text);

// A user's name and last name as one text. A part that holds a
// direction control (a right-to-left override, say) is isolated, so it
// cannot turn the other part around when shown.
QString FullName(const QString& name, const QString& lastName);

// Reports are also counted per quarter of an hour of their receipt (UTC),
// so totals over whole quarters never read the reports themselves: the
// quarter of "2026-12-13T10:17:45.123Z" is "2026-12-13T10:15".
QString QuarterOf(const QString& received);
// Whether an ISO 8601 UTC time (as the store writes them) begins a quarter.
bool BeginsQuarter(const QString& time);

enum class StorageKind { Sqlite, Postgres };

// A PostgreSQL connection URI ("postgresql://..." or "postgres://...");
// anything else names an SQLite file.
StorageKind StorageKindOf(const QString& target);

// An unopened store of that kind.
std::unique_ptr<Storage> MakeStorage(StorageKind kind);

} // namespace corvessa::server
