#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QTimeZone>

#include "server/audit/auditlog.h"
#include "server/console/sessions.h"
#include "server/httpserver.h"
#include "server/storage.h"

namespace corvessa::server::accounting {
class MoneyConsole;
}
namespace corvessa::server::directory {
class DirectoryConsole;
class DirectorySchedule;
} // namespace corvessa::server::directory

namespace corvessa::server {

class AccountsConsole;
class AuditConsole;
class LiveFeed;
class StorePool;

struct ConsoleOptions {
    StorageKind kind = StorageKind::Sqlite;
    QString target;
    // Days, weeks and months begin in this zone.
    QTimeZone zone = QTimeZone::systemTimeZone();
    std::function<QDateTime()> now;
    ConsoleClock clock;
    SessionStore::Options sessions;
    SignInThrottle::Options throttle;
    int stores = 4;
    // Each check of a password takes 64 MiB for a moment: this many at once.
    int concurrentPasswordChecks = 2;
    std::chrono::milliseconds liveInterval{1000};
    // A live stream says something this often, so proxies and the idle timeout keep it.
    std::chrono::milliseconds heartbeat{15000};
    // Live streams one session keeps open; a further one ends the oldest.
    int liveStreamsPerSession = 4;
    // The directory's schedule, when the server has one: its sync is shown and started here.
    directory::DirectorySchedule* directory = nullptr;
};

// The administrators' console under /console/ on an HTTP server: the pages
// (signed in only), their assets, the sign-in and sign-out, and the data
// the pages fetch (JSON, the CSV export and the live stream of reports).
class ConsoleService {
public:
    explicit ConsoleService(ConsoleOptions options);
    ~ConsoleService();
    ConsoleService(const ConsoleService&) = delete;
    ConsoleService& operator=(const ConsoleService&) = delete;

    // Routes "/" and "/console/" to this service; it ends its live streams
    // when the server stops.
    void install(HttpServer& server);
    // This server stored a report: live pages hear of it at once.
    void reportStored();
    void stop();
    SessionStore& sessions()
    {
        return m_sessions;
    }

private:
    class PasswordChecks;
    HttpResponse handle(const HttpRequest& request);
    HttpResponse page(const HttpRequest& request, const QByteArray& file);
    HttpResponse signInPage(const HttpRequest& request);
    HttpResponse signIn(const HttpRequest& request);
    HttpResponse signOut(const HttpRequest& request);
    HttpResponse api(const HttpRequest& request, const ConsoleSession& session, const QByteArray& token);
    HttpResponse people(const HttpRequest& request, const QByteArray& rest, const ConsoleSession& session);
    // An audit entry of a change the session asks for.
    static audit::AuditEntry change(const char* action, const ConsoleSession& session, const HttpRequest& request);
    // Appends an entry on a store of the pool; false when it could not.
    bool record(audit::AuditEntry entry);
    // A 403 for an account that may not change anything, or none.
    std::optional<HttpResponse> refuseUnlessAdministrator(const ConsoleSession& session);
    // The session's account's role as the store has it now; nullopt when the
    // account is gone, or (with `trouble` set) when the store failed.
    std::optional<AdminRole> currentRole(const ConsoleSession& session, QString& trouble);
    QDateTime now() const;
    void admitLiveStream(const QByteArray& token, const std::shared_ptr<HttpBodySource>& stream);

    ConsoleOptions m_options;
    SessionStore m_sessions;
    SignInThrottle m_throttle;
    std::unique_ptr<StorePool> m_stores;
    std::unique_ptr<LiveFeed> m_live;
    std::unique_ptr<PasswordChecks> m_checks;
    std::unique_ptr<accounting::MoneyConsole> m_money;
    std::unique_ptr<AuditConsole> m_audit;
    std::unique_ptr<AccountsConsole> m_accounts;
    std::unique_ptr<directory::DirectoryConsole> m_directory;
    // Checked against when the name is unknown, so that takes as long as a wrong password.
    QByteArray m_decoyHash;
    std::mutex m_streamsMutex;
    // Each session's open live streams (by a hash of its token), oldest first.
    QHash<QByteArray, std::deque<std::weak_ptr<HttpBodySource>>> m_streams;
};

} // namespace corvessa::server
