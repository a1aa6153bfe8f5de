/*
 * Keeps the console's sign-in state in memory: SessionStore maps a hash of each session token to
 * its session and ends idle or too old ones, and SignInThrottle counts failed sign-ins by address,
 * by address and account together, and by account, pausing a key once its free failures are spent.
 * Known-device tokens are signed with a key derived from the account's password hash and checked
 * by rebuilding them. Each class guards its tables with its own mutex; the helpers taking a table
 * expect that mutex held.
 */
#include "server/console/sessions.h"

#include <sodium.h>

namespace corvessa::server {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Unkeyed generic hash: the table holds only digests, so the tokens themselves are never kept.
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
    // Only ASCII letters fold: "ADMIN" and "admin" share a key, "É" and "é" do not.
    QString key = account;
    for (QChar& c : key)
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + 32);
    return key;
}

QString pairKey(const QString& address, const QString& account)
{
    return address + QLatin1Char('\n') + accountKey(account);
}

// A name typed by anyone, fit for one line of the log.
QString loggable(const QString& name)
{
    // A 70-character name logs as its first 64 followed by ..."; controls and line separators
    // become '?', so a name cannot start a false log line.
    constexpr int Longest = 64;
    QString line = name.left(Longest);
    for (QChar& c : line)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format
            || c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            c = QLatin1Char('?');
    return QLatin1Char('"') + line + (name.size() > Longest ? QStringLiteral("...\"") : QStringLiteral("\""));
}

// Mixed into the key derivation so this key serves no other use of the same password hash.
constexpr char DeviceContext[] = "corvessa known device 1\n";
// Beyond this a cookie is no token of ours; the account names are short.
constexpr int LongestDeviceToken = 1024;

QByteArray deviceKey(const QByteArray& passwordHash)
{
    // The key follows the password hash: a new password voids every known-device token made before
    // it.
    const QByteArray input = QByteArray(DeviceContext) + passwordHash;
    QByteArray key(crypto_auth_KEYBYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(key.data()), size_t(key.size()),
        reinterpret_cast<const unsigned char*>(input.constData()), size_t(input.size()), nullptr, 0);
    return key;
}

QByteArray deviceMac(const QByteArray& signedPart, const QByteArray& passwordHash)
{
    const QByteArray key = deviceKey(passwordHash);
    QByteArray mac(crypto_auth_BYTES, '\0');
    crypto_auth(reinterpret_cast<unsigned char*>(mac.data()),
        reinterpret_cast<const unsigned char*>(signedPart.constData()), size_t(signedPart.size()),
        reinterpret_cast<const unsigned char*>(key.constData()));
    return mac;
}

constexpr auto Base64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

} // namespace

QByteArray RandomToken()
{
    if (sodium_init() < 0)
        qFatal("libsodium cannot start");
    // 32 random bytes become 43 URL-safe characters without padding.
    QByteArray bytes(32, '\0');
    randombytes_buf(bytes.data(), size_t(bytes.size()));
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

bool SameSecret(const QByteArray& a, const QByteArray& b)
{
    // Compares in constant time; lengths differ openly, and two empty values never match.
    return a.size() == b.size() && !a.isEmpty() && sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QByteArray KnownDeviceToken(const QString& account, const QByteArray& passwordHash, qint64 expires)
{
    if (sodium_init() < 0)
        qFatal("libsodium cannot start");
    // The account is base64url-encoded, so it holds no '.', and the token splits into exactly
    // three parts: account, expiry, MAC.
    const QByteArray signedPart = account.toUtf8().toBase64(Base64Url) + '.' + QByteArray::number(expires);
    return signedPart + '.' + deviceMac(signedPart, passwordHash).toBase64(Base64Url);
}

bool IsKnownDevice(const QByteArray& token, const QString& account, const QByteArray& passwordHash, qint64 now)
{
    if (token.size() > LongestDeviceToken || passwordHash.isEmpty())
        return false;
    const QList<QByteArray> parts = token.split('.');
    bool number = false;
    const qint64 expires = parts.size() == 3 ? parts[1].toLongLong(&number) : 0;
    // Needs exactly three parts and a numeric expiry later than now: with now 100 an expiry of 100
    // is refused.
    if (!number || expires <= now)
        return false;
    // The token this server would have made: any other account, expiry or MAC differs from it.
    return SameSecret(token, KnownDeviceToken(account, passwordHash, expires));
}

QString SignInLock::text() const
{
    const QString pauseText = QStringLiteral("%1 s after %2 failures").arg(pause.count()).arg(failures);
    switch (scope) {
    case Scope::Address:
        return QStringLiteral("console sign-in: address %1 paused for %2, whatever the account")
            .arg(address, pauseText);
    case Scope::AccountAtAddress:
        return QStringLiteral("console sign-in: account %1 from address %2 paused for %3")
            .arg(loggable(account), address, pauseText);
    case Scope::Account:
        return QStringLiteral("console sign-in: account %1 paused for unknown devices for %2, the last from address %3")
            .arg(loggable(account), pauseText, address);
    }
    return {};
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
        // Idle time runs from the last use, lifetime from the opening; reaching either limit ends
        // the session. The caller holds m_mutex.
        if (at - it->used >= m_options.idle || at - it->opened >= m_options.lifetime)
            it = m_sessions.erase(it);
        else
            ++it;
    }
}

QByteArray SessionStore::open(const QString& admin, ConsoleSession* session)
{
    // The token is made before taking the lock; only its hash is stored, so the returned value is
    // the one way back to this session.
    QByteArray token = RandomToken();
    const TimePoint at = now();
    const std::lock_guard lock(m_mutex);
    dropExpired(at);
    // The session gets its own random value, distinct from the returned token.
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
    // An expired session found here is removed at once; a live one has its idle time restarted
    // below.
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
    // Unlike find(), neither erases nor counts as use, so checking does not extend the session.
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
    // An entry with no failure for the memory span is forgotten, as if it had never failed.
    if (at - it->last >= m_options.memory) {
        entries.erase(it);
        return std::chrono::seconds(0);
    }
    if (it->lockedUntil <= at)
        return std::chrono::seconds(0);
    // Rounded up: "wait 0 s" must never be said while still locked.
    return std::chrono::ceil<std::chrono::seconds>(it->lockedUntil - at);
}

std::chrono::seconds SignInThrottle::fail(
    QHash<QString, Entry>& entries, const QString& key, int freeFailures, TimePoint at, int* failures)
{
    // A table at maxEntries drops the entry whose last failure is oldest before a new key is
    // added; a key already present never evicts.
    if (!entries.contains(key) && entries.size() >= m_options.maxEntries) {
        auto stalest = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->last < stalest->last)
                stalest = it;
        entries.erase(stalest);
    }
    Entry& entry = entries[key];
    // Failures older than the memory span start the count again from zero.
    if (entry.failures > 0 && at - entry.last >= m_options.memory)
        entry = Entry{};
    ++entry.failures;
    entry.last = at;
    *failures = entry.failures;
    const int beyond = entry.failures - freeFailures;
    if (beyond <= 0)
        return std::chrono::seconds(0);
    // With freeFailures 5, firstPause 2 s and longestPause 60 s: the 6th failure gives 2 s, the
    // 7th 4 s; the 11th would double to 64 s and is cut to 60 s. The loop stops at the cap, so a
    // long run of failures cannot overflow the pause.
    auto pause = m_options.firstPause;
    for (int i = 1; i < beyond && pause < m_options.longestPause; ++i)
        pause *= 2;
    pause = std::min(pause, m_options.longestPause);
    entry.lockedUntil = at + pause;
    return pause;
}

std::chrono::seconds SignInThrottle::wait(const QString& address, const QString& account, SignInDevice device)
{
    const TimePoint at = now();
    const std::lock_guard lock(m_mutex);
    // The longest pause among the keys that apply wins; the account-wide pause binds only unknown
    // devices, so a known device can still sign in while it holds.
    auto longest = std::max(waitFor(m_addresses, address, at), waitFor(m_pairs, pairKey(address, account), at));
    if (device == SignInDevice::Unknown)
        longest = std::max(longest, waitFor(m_accounts, accountKey(account), at));
    return longest;
}

QList<SignInLock> SignInThrottle::failed(const QString& address, const QString& account)
{
    const TimePoint at = now();
    const std::lock_guard lock(m_mutex);
    QList<SignInLock> locks;
    const auto count = [&](SignInLock::Scope scope, QHash<QString, Entry>& entries, const QString& key, int free) {
        int failures = 0;
        const std::chrono::seconds pause = fail(entries, key, free, at, &failures);
        if (pause.count() > 0)
            locks.append(
                SignInLock{scope, address, scope == SignInLock::Scope::Address ? QString() : account, failures, pause});
    };
    // Each attempt counts against its address, even with no account name; an address-wide lock
    // names no account.
    count(SignInLock::Scope::Address, m_addresses, address, m_options.freeFailuresPerAddress);
    if (!account.isEmpty()) {
        count(SignInLock::Scope::AccountAtAddress, m_pairs, pairKey(address, account), m_options.freeFailures);
        count(SignInLock::Scope::Account, m_accounts, accountKey(account), m_options.freeFailures);
    }
    return locks;
}

void SignInThrottle::succeeded(const QString& address, const QString& account, SignInDevice device)
{
    const std::lock_guard lock(m_mutex);
    m_addresses.remove(address);
    m_pairs.remove(pairKey(address, account));
    // A success from a known device clears only its address and pair entries; the account-wide
    // count stays.
    if (device == SignInDevice::Unknown)
        m_accounts.remove(accountKey(account));
}

} // namespace corvessa::server
