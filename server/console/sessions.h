#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// Who is signed in to the console, and how often a sign-in may fail. Both
// are kept in memory only: a restart signs everyone out. Safe to use from
// several connection threads at once.
namespace corvessa::server {

using ConsoleClock = std::function<std::chrono::steady_clock::time_point()>;

// 32 random bytes, URL-safe base64 without padding (43 characters).
QByteArray RandomToken();
// Compares in a time that does not depend on where the two differ.
bool SameSecret(const QByteArray& a, const QByteArray& b);

struct ConsoleSession {
    QString admin;
    QByteArray csrf;
};

class SessionStore {
public:
    struct Options {
        // Unused this long, a session ends; used or not, it ends after the lifetime.
        std::chrono::seconds idle{std::chrono::minutes(30)};
        std::chrono::seconds lifetime{std::chrono::hours(12)};
    };
    explicit SessionStore(Options options, ConsoleClock clock = {});

    // A new session's token (for the cookie); its CSRF token in `session`.
    QByteArray open(const QString& admin, ConsoleSession* session = nullptr);
    // The session of a token, refreshed; nothing when unknown or expired.
    std::optional<ConsoleSession> find(const QByteArray& token);
    // Whether the token's session is still open, without refreshing it: an
    // open live page alone does not keep a session alive.
    bool isOpen(const QByteArray& token);
    void close(const QByteArray& token);
    int count();

private:
    struct Entry {
        ConsoleSession session;
        std::chrono::steady_clock::time_point opened;
        std::chrono::steady_clock::time_point used;
    };
    std::chrono::steady_clock::time_point now() const;
    void dropExpired(std::chrono::steady_clock::time_point at);

    Options m_options;
    ConsoleClock m_clock;
    std::mutex m_mutex;
    // Keyed by a hash of the token, so a look-up leaks nothing of it through timing.
    QHash<QByteArray, Entry> m_sessions;
};

// A browser that signed in before carries a known-device token: the account
// it signed in to, an expiry (seconds since the epoch) and a MAC keyed from
// that account's password hash. The key needs no storage of its own, holds
// across restarts and servers sharing a store, and a new password voids every
// token of the account.
QByteArray KnownDeviceToken(const QString& account, const QByteArray& passwordHash, qint64 expires);
// Whether `token` is one KnownDeviceToken made for exactly this account and
// hash that has not expired at `now`; the MAC is checked in constant time.
bool IsKnownDevice(const QByteArray& token, const QString& account, const QByteArray& passwordHash, qint64 now);

enum class SignInDevice { Unknown, Known };

// A pause a failure just began, for the log.
struct SignInLock {
    enum class Scope { Address, AccountAtAddress, Account };
    Scope scope = Scope::Address;
    QString address; // of the failure that began it
    QString account; // as typed; empty for Scope::Address
    int failures = 0;
    std::chrono::seconds pause{0};
    QString text() const;
};

// Failed sign-ins slow down further tries: a few failures are free, then
// each one doubles the pause. Counted per account and address (the one
// guessing), per address whatever the account (one guessing many accounts),
// and per account whatever the address (many guessing one); the account's
// pause holds only unknown devices, so a guesser cannot lock the owner out.
class SignInThrottle {
public:
    struct Options {
        // Per account and address, and per account.
        int freeFailures = 5;
        // Per address: several people may sign in from behind one address.
        int freeFailuresPerAddress = 20;
        std::chrono::seconds firstPause{1};
        std::chrono::seconds longestPause{std::chrono::minutes(15)};
        // Failures older than this are forgotten.
        std::chrono::seconds memory{std::chrono::hours(1)};
        // Beyond this many addresses, accounts or pairs of them, the stalest are forgotten.
        int maxEntries = 10000;
    };
    explicit SignInThrottle(Options options, ConsoleClock clock = {});

    // How long this address and account must still wait; zero: try now.
    std::chrono::seconds wait(
        const QString& address, const QString& account, SignInDevice device = SignInDevice::Unknown);
    // The pauses this failure began.
    QList<SignInLock> failed(const QString& address, const QString& account);
    // A known device leaves the account's count alone: it never faced it, and
    // the owner signing in must not give a guesser fresh free tries.
    void succeeded(const QString& address, const QString& account, SignInDevice device = SignInDevice::Unknown);

private:
    struct Entry {
        int failures = 0;
        std::chrono::steady_clock::time_point last;
        std::chrono::steady_clock::time_point lockedUntil;
    };
    std::chrono::steady_clock::time_point now() const;
    std::chrono::seconds waitFor(
        QHash<QString, Entry>& entries, const QString& key, std::chrono::steady_clock::time_point at);
    // The pause this failure began, zero for none.
    std::chrono::seconds fail(QHash<QString, Entry>& entries, const QString& key, int freeFailures,
        std::chrono::steady_clock::time_point at, int* failures);

    Options m_options;
    ConsoleClock m_clock;
    std::mutex m_mutex;
    QHash<QString, Entry> m_addresses;
    QHash<QString, Entry> m_accounts;
    // Keyed by address, a line break, then the account.
    QHash<QString, Entry> m_pairs;
};

} // namespace corvessa::server
