#include "server/console/sessions.h"

#include <sodium.h>

namespace corvessa::server {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

QByteArray hashOf(const QByteArray& token)
{
    QByteArray digest(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), size_t(digest.size()),
        reinterpret_cast<const unsigned char*>(token.constData()), size_t(token.size()), nullptr, 0);
    return digest;
}

// Account names compare folding A to Z, as the store keeps them.
QString accountKey(const QString& account)
{
    QString key = account;
    for (QChar& c : key)
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + 32);
    return key;
}

} // namespace

QByteArray RandomToken()
{
    if (sodium_init() < 0)
        qFatal("libsodium cannot start");
    QByteArray bytes(32, '\0');
    randombytes_buf(bytes.data(), size_t(bytes.size()));
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

bool SameSecret(const QByteArray& a, const QByteArray& b)
{
    return a.size() == b.size() && !a.isEmpty() && sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

SessionStore::SessionStore(Options options, ConsoleClock clock)
    : m_options(options)
    , m_clock(std::move(clock))
{
}

TimePoint SessionStore::now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

void SessionStore::dropExpired(TimePoint at)
{
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (at - it->used >= m_options.idle || at - it->opened >= m_options.lifetime)
            it = m_sessions.erase(it);
        else
            ++it;
    }
}

QByteArray SessionStore::open(const QString& admin, ConsoleSession* session)
{
    QByteArray token = RandomToken();
    const TimePoint at = now();
    const std::lock_guard lock(m_mutex);
    dropExpired(at);
    Entry entry{ConsoleSession{admin, RandomToken()}, at, at};
    if (session)
        *session = entry.session;
    m_sessions.insert(hashOf(token), entry);
    return token;
}

std::optional<ConsoleSession> SessionStore::find(const QByteArray& token)
{
    if (token.isEmpty())
        return std::nullopt;
    const TimePoint at = now();
    const std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(hashOf(token));
    if (it == m_sessions.end())
        return std::nullopt;
    if (at - it->used >= m_options.idle || at - it->opened >= m_options.lifetime) {
        m_sessions.erase(it);
        return std::nullopt;
    }
    it->used = at;
    return it->session;
}

bool SessionStore::isOpen(const QByteArray& token)
{
    const TimePoint at = now();
    const std::lock_guard lock(m_mutex);
    const auto it = m_sessions.constFind(hashOf(token));
    return it != m_sessions.cend() && at - it->used < m_options.idle && at - it->opened < m_options.lifetime;
}

void SessionStore::close(const QByteArray& token)
{
    const std::lock_guard lock(m_mutex);
    m_sessions.remove(hashOf(token));
}

int SessionStore::count()
{
    const std::lock_guard lock(m_mutex);
    dropExpired(now());
    return int(m_sessions.size());
}

SignInThrottle::SignInThrottle(Options options, ConsoleClock clock)
    : m_options(options)
    , m_clock(std::move(clock))
{
}

TimePoint SignInThrottle::now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

std::chrono::seconds SignInThrottle::waitFor(QHash<QString, Entry>& entries, const QString& key, TimePoint at)
{
    const auto it = entries.find(key);
    if (it == entries.end())
        return std::chrono::seconds(0);
    if (at - it->last >= m_options.memory) {
        entries.erase(it);
        return std::chrono::seconds(0);
    }
    if (it->lockedUntil <= at)
        return std::chrono::seconds(0);
    // Rounded up: "wait 0 s" must never be said while still locked.
    return std::chrono::ceil<std::chrono::seconds>(it->lockedUntil - at);
}

void SignInThrottle::fail(QHash<QString, Entry>& entries, const QString& key, TimePoint at)
{
    if (!entries.contains(key) && entries.size() >= m_options.maxEntries) {
        auto stalest = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->last < stalest->last)
                stalest = it;
        entries.erase(stalest);
    }
    Entry& entry = entries[key];
    if (entry.failures > 0 && at - entry.last >= m_options.memory)
        entry = Entry{};
    ++entry.failures;
    entry.last = at;
    const int beyond = entry.failures - m_options.freeFailures;
    if (beyond > 0) {
        auto pause = m_options.firstPause;
        for (int i = 1; i < beyond && pause < m_options.longestPause; ++i)
            pause *= 2;
        entry.lockedUntil = at + std::min(pause, m_options.longestPause);
    }
}

std::chrono::seconds SignInThrottle::wait(const QString& address, const QString& account)
{
    const TimePoint at = now();
    const std::lock_guard lock(m_mutex);
    return std::max(waitFor(m_addresses, address, at), waitFor(m_accounts, accountKey(account), at));
}

void SignInThrottle::failed(const QString& address, const QString& account)
{
    const TimePoint at = now();
    const std::lock_guard lock(m_mutex);
    fail(m_addresses, address, at);
    if (!account.isEmpty())
        fail(m_accounts, accountKey(account), at);
}

void SignInThrottle::succeeded(const QString& address, const QString& account)
{
    const std::lock_guard lock(m_mutex);
    m_addresses.remove(address);
    m_accounts.remove(accountKey(account));
}

} // namespace corvessa::server
