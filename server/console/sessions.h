#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QHash>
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

// Failed sign-ins slow down further tries, counted per address and per
// account: a few failures are free, then each one doubles the pause.
class SignInThrottle {
public:
    struct Options {
        int freeFailures = 5;
        std::chrono::seconds firstPause{1};
        std::chrono::seconds longestPause{std::chrono::minutes(15)};
        // Failures older than this are forgotten.
        std::chrono::seconds memory{std::chrono::hours(1)};
        // Beyond this many addresses or accounts, the stalest are forgotten.
        int maxEntries = 10000;
    };
    explicit SignInThrottle(Options options, ConsoleClock clock = {});

    // How long this address and account must still wait; zero: try now.
    std::chrono::seconds wait(const QString& address, const QString& account);
    void failed(const QString& address, const QString& account);
    void succeeded(const QString& address, const QString& account);

private:
    struct Entry {
        int failures = 0;
        std::chrono::steady_clock::time_point last;
        std::chrono::steady_clock::time_point lockedUntil;
    };
    std::chrono::steady_clock::time_point now() const;
    std::chrono::seconds waitFor(
        QHash<QString, Entry>& entries, const QString& key, std::chrono::steady_clock::time_point at);
    void fail(QHash<QString, Entry>& entries, const QString& key, std::chrono::steady_clock::time_point at);

    Options m_options;
    ConsoleClock m_clock;
    std::mutex m_mutex;
    QHash<QString, Entry> m_addresses;
    QHash<QString, Entry> m_accounts;
};

} // namespace corvessa::server
