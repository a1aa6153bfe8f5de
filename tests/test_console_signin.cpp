// Signing in to the console while someone guesses: a guesser is slowed per
// address and per account and address; the account's own pause holds only
// browsers without a known-device cookie, so the owner's browser still gets
// in. Over HTTP on both stores, and the throttle and the cookie alone.
#include <atomic>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <QFile>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include "server/console/consoleservice.h"
#include "server/console/sessions.h"
#include "server/passwords.h"
#include "tests/support/consolefixture.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::test;
using namespace std::chrono_literals;
using Status = Storage::Status;

// Redirect targets of a throttled sign-in; the retry value is the pause in seconds: 10 s for a
// first pause and 20 s once it has doubled. The reply also carries a Retry-After header with the
// same number.
constexpr char Throttled10[] = "/console/signin?error=throttled&retry=10";
constexpr char Throttled20[] = "/console/signin?error=throttled&retry=20";
// Where a successful sign-in sends the browser; tests compare the Location header against it.
constexpr char SignedIn[] = "/console/overview";
// The answer to a wrong password, including the failure that itself starts a pause: the fourth
// guess is still refused, and only the next attempt is throttled.
constexpr char Refused[] = "/console/signin?error=credentials";
// The fixture's "now", 2026-12-13 12:00 UTC, in seconds since the epoch.
constexpr qint64 FixtureNow = 1797163200;
// 90 × 24 × 3600 = 7776000 seconds. This is both the Max-Age the known-device cookie carries and
// the span added to FixtureNow for its expiry.
constexpr qint64 NinetyDays = 90 * 24 * 3600;

// Each call yields a separate loopback address, so the throttle counts each as its own client;
// loopback(3) gives 127.0.0.3.
QHostAddress loopback(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

// An empty device sends no Cookie header at all, rather than an empty cookie value.
HttpHeaders withDevice(const QByteArray& device)
{
    return device.isEmpty() ? HttpHeaders{} : HttpHeaders{{"Cookie", "corvessa_device=" + device}};
}

// What the console logs while it lives. Qt's message handler is one for the
// process, so one capture at a time. The lines go through a file, not memory
// shared under a lock: once a test has started its PostgreSQL cluster with
// QProcess, ThreadSanitizer no longer sees the main thread's locks.
class LogCapture {
public:
    // The descriptor is stored before the handler is installed, so the first message captured
    // already finds somewhere to go. The previous handler is kept so the destructor can put it
    // back.
    LogCapture()
    {
        m_file.open();
        // The temporary file is reopened by path as a raw descriptor. O_APPEND puts every write at
        // the end whatever thread makes it. O_CLOEXEC keeps the descriptor out of processes
        // started later.
        s_fd = ::open(QFile::encodeName(m_file.fileName()).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        // The handler is restored before the descriptor is dropped. The exchange to -1 makes a
        // late call to handle write nothing, and lets exactly one caller close the descriptor.
        qInstallMessageHandler(m_previous);
        const int fd = s_fd.exchange(-1);
        if (fd >= 0)
            ::close(fd);
    }
    // Reads the file afresh by name, so it sees every line written so far. If the file cannot be
    // opened, the result is empty.
    QStringList lines()
    {
        QFile file(m_file.fileName());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList all = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        // The trailing newline of the last line splits off an empty string, which is removed here.
        all.removeAll(QString());
        return all;
    }

private:
    // Message type and context are ignored: every message of every level is captured. The result
    // of write is discarded, so a failed write loses only that line.
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        // One write a line: whole lines even from several threads at once.
        const QByteArray line = message.toUtf8() + '\n';
        if (const int fd = s_fd.load(); fd >= 0)
            (void)!::write(fd, line.constData(), size_t(line.size()));
    }
    // Static because a Qt message handler is a plain function with no object. A value of -1 means
    // nothing is capturing.
    static inline std::atomic<int> s_fd = -1;
    QtMessageHandler m_previous = nullptr;
    QTemporaryFile m_file;
};

// Each test runs once per storage kind; see the instantiation that lists SQLite and PostgreSQL.
class ConsoleSignInTest : public ConsoleFixture {
protected:
    // 3 free failures per account and per account and address, 6 per
    // address, then pauses of 10 s, 20 s, ...
    void startThrottled()
    {
        ConsoleOptions options;
        options.throttle.freeFailures = 3;
        // With six free failures per address, the seventh failure from one address pauses it for
        // every name, as the many-names case relies on.
        options.throttle.freeFailuresPerAddress = 6;
        options.throttle.firstPause = 10s;
        start(options);
    }
    // Defaults to the right password, so a call naming only device and address is a genuine
    // sign-in. Its outcome then depends on the throttle alone.
    Reply signInWith(const QByteArray& device, const QHostAddress& from, const QString& password = AdminPassword,
        const QString& name = QStringLiteral("admin"))
    {
        return signIn(name, password, from, withDevice(device));
    }
    // The owner's browser signs in once and keeps its known-device cookie.
    QByteArray knownDevice(const QHostAddress& from, const QString& name = QStringLiteral("admin"),
        const QString& password = AdminPassword)
    {
        // Signs in without any cookie. The successful reply sets corvessa_device; if it is
        // missing, the result is empty, which callers assert against.
        const Reply reply = signIn(name, password, from);
        EXPECT_EQ(reply.header("location"), SignedIn);
        return reply.cookie("corvessa_device").value_or(QByteArray());
    }
    // Wrong passwords from `from` until the account is held for 20 s (10 s
    // after the 4th failure, 20 s after the 5th).
    void guessUntilLocked(const QHostAddress& from)
    {
        // Three of these failures are free and the fourth starts the 10 s pause, both for the
        // account at this address and for the account.
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(
                signIn(QStringLiteral("admin"), QStringLiteral("guess %1").arg(i), from).header("location"), Refused);
        // Waits out the 10 s pause on the fixture's manual clock. Otherwise the fifth guess would
        // be answered with the throttled redirect and never counted as a failure.
        clock.at += 10s;
        ASSERT_EQ(signIn(QStringLiteral("admin"), QStringLiteral("guess 4"), from).header("location"), Refused);
    }
    // The stored password hash is the key known-device tokens are checked against, so tests build
    // and verify tokens with it. The lookup uses the stored spelling "Admin".
    QByteArray adminHash()
    {
        Admin admin;
        EXPECT_EQ(db->findAdmin(QStringLiteral("Admin"), admin), Status::Ok);
        return admin.passwordHash;
    }
};

// One row of a table: an address by its last octet, whether the owner's cookie is sent, and the
// expected redirect.
struct Attempt {
    const char* name;
    int from; // 127.0.0.N
    bool ownersCookie;
    const char* location;
};

TEST_P(ConsoleSignInTest, AGuesserAtTheAccountLimitDoesNotLockOutTheOwnersKnownDevice)
{
    startThrottled();
    // Taken before any guessing and from its own address, so the owner's address starts with a
    // clean count.
    const QByteArray device = knownDevice(loopback(3));
    ASSERT_FALSE(device.isEmpty());
    // guessUntilLocked asserts inside a void helper, where a failed ASSERT only leaves the helper.
    // This stops the test too.
    ASSERT_NO_FATAL_FAILURE(guessUntilLocked(loopback(2)));

    // In this order: the owner signing in must not lift the pause for the others.
    const Attempt attempts[] = {
        {"the owner's known device signs in at once", 3, true, SignedIn},
        {"an unknown device elsewhere is slowed, as before", 4, false, Throttled20},
        {"the guesser is slowed", 2, false, Throttled20},
        {"the guesser holding the owner's cookie is still slowed at its address", 2, true, Throttled20},
        {"the owner's browser from another address signs in at once", 5, true, SignedIn},
        {"the owner at the same address without the cookie is slowed", 3, false, Throttled20},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.name);
        const Reply reply = signInWith(a.ownersCookie ? device : QByteArray(), loopback(a.from));
        EXPECT_EQ(reply.header("location"), a.location);
        // A signed-in row must yield a session that actually works. Every other row must carry a
        // 20 s Retry-After and no session cookie.
        if (QByteArray(a.location) == SignedIn) {
            const Browser browser{reply.cookie("corvessa_session").value_or(QByteArray()), {}};
            EXPECT_EQ(get("/console/api/session", browser.headers()).status, 200);
        } else {
            EXPECT_EQ(reply.header("retry-after"), "20");
            EXPECT_FALSE(reply.cookie("corvessa_session").has_value());
        }
    }
    // The 20 s pause began at the fifth guess. Twenty more seconds on the clock lifts it, so even
    // an unknown device gets in.
    clock.at += 20s;
    EXPECT_EQ(signInWith({}, loopback(4)).header("location"), SignedIn) << "the pause ends for everyone";
}

TEST_P(ConsoleSignInTest, TheKnownDeviceCookieIsStrictNamesItsAccountAndOutlivesSignOut)
{
    start();
    // The name is typed in upper case; the cookie still carries the stored spelling "Admin",
    // because names fold A to Z.
    const Reply in = signIn(QStringLiteral("ADMIN"), AdminPassword);
    ASSERT_EQ(in.header("location"), SignedIn);
    QByteArray line;
    for (const QByteArray& cookie : in.cookies())
        if (cookie.startsWith("corvessa_device="))
            line = cookie;
    // Max-Age equals NinetyDays, and the path keeps the cookie to the console's own pages.
    EXPECT_TRUE(line.endsWith("; Path=/console/; HttpOnly; SameSite=Strict; Max-Age=7776000")) << line.constData();
    const QByteArray value = in.cookie("corvessa_device").value_or(QByteArray());
    // The token has three dot-separated parts: the stored name in unpadded base64url, the expiry
    // in seconds, and a 43-character base64url MAC (32 bytes).
    const QList<QByteArray> parts = value.split('.');
    ASSERT_EQ(parts.size(), 3) << value.constData();
    EXPECT_EQ(QByteArray::fromBase64(parts[0], QByteArray::Base64UrlEncoding), "Admin") << "the stored name";
    EXPECT_EQ(parts[1].toLongLong(), FixtureNow + NinetyDays);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(QString::fromLatin1(parts[2])).hasMatch());
    // The library check accepts the token with the stored hash as key at the fixture's now.
    EXPECT_TRUE(IsKnownDevice(value, QStringLiteral("Admin"), adminHash(), FixtureNow));

    const Browser browser{in.cookie("corvessa_session").value_or(QByteArray()), {}};
    // Sign-out is a POST that needs the CSRF token, which is read from the overview page's meta
    // tag.
    const QRegularExpression meta(QStringLiteral("name=\"csrf-token\" content=\"([A-Za-z0-9_-]{43})\""));
    const QByteArray csrf
        = meta.match(QString::fromUtf8(get("/console/overview", browser.headers()).body)).captured(1).toLatin1();
    const Reply out = Request(
        port, "POST", "/console/signout", browser.headers("application/x-www-form-urlencoded"), "csrf=" + csrf);
    EXPECT_EQ(out.header("location"), "/console/signin?signedout=1");
    EXPECT_FALSE(out.cookie("corvessa_device").has_value()) << "signing out keeps the browser known";
    // A wrong password with a valid device cookie is refused like any other failure.
    const Reply failed = signInWith(value, QHostAddress::LocalHost, QStringLiteral("wrong"));
    EXPECT_EQ(failed.header("location"), Refused);
    EXPECT_FALSE(failed.cookie("corvessa_device").has_value()) << "a failure neither renews nor drops it";
}

TEST_P(ConsoleSignInTest, OnlyAGenuineUnexpiredCookieOfTheAccountIsSpared)
{
    // A second account with the same password, so knownDevice can sign it in with the default
    // password. It is added before start so the server sees it.
    Admin other{-1, QStringLiteral("Other"), HashPassword(AdminPassword), QStringLiteral("2026-12-01T00:00:00Z"),
        QStringLiteral("2026-12-01T00:00:00Z")};
    ASSERT_EQ(db->addAdmin(other), Status::Ok);
    startThrottled();
    const QByteArray genuine = knownDevice(loopback(3));
    const QByteArray others = knownDevice(loopback(3), QStringLiteral("Other"));
    ASSERT_NO_FATAL_FAILURE(guessUntilLocked(loopback(2)));
    const QByteArray hash = adminHash();

    // The second-to-last character is changed because, in 43 characters encoding 32 bytes, the
    // last character's lowest two bits carry no data. Swapping A and B there could decode to the
    // same MAC.
    QByteArray tampered = genuine;
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
    QByteArray prolonged = genuine;
    prolonged.replace('.' + QByteArray::number(FixtureNow + NinetyDays) + '.',
        '.' + QByteArray::number(FixtureNow + 10 * NinetyDays) + '.');
    // Proves the replace found the expiry, so the case really tests a moved expiry.
    ASSERT_NE(prolonged, genuine);
    struct Case {
        const char* name;
        QByteArray cookie;
        const char* location;
    };
    // Every case is refused except the last two. Each of those holds a token for Admin, keyed by
    // the current hash and not yet expired.
    const Case cases[] = {
        {"none", {}, Throttled20},
        {"not a token", "x", Throttled20},
        {"dots only", "..", Throttled20},
        {"its MAC changed", tampered, Throttled20},
        {"its expiry moved on", prolonged, Throttled20},
        {"another account's", others, Throttled20},
        {"expired a second ago", KnownDeviceToken(QStringLiteral("Admin"), hash, FixtureNow - 1), Throttled20},
        {"made with another key",
            KnownDeviceToken(QStringLiteral("Admin"), HashPassword(AdminPassword), FixtureNow + 60), Throttled20},
        {"longer than any token", QByteArray(2000, 'A'), Throttled20},
        {"valid a minute more", KnownDeviceToken(QStringLiteral("Admin"), hash, FixtureNow + 60), SignedIn},
        {"the one this server gave", genuine, SignedIn},
    };
    // Each case comes from a fresh address, so no per-address or account-at-address count applies.
    // Only the account's pause for unknown devices decides, and the cookie alone decides whether
    // it applies.
    int from = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signInWith(c.cookie, loopback(from++)).header("location"), c.location);
    }

    // A new password voids every cookie of the account.
    const QString fresh = QStringLiteral("a brand new password");
    // The new hash is the new key, so every token made with the old hash stops verifying.
    ASSERT_EQ(
        db->setAdminPassword(QStringLiteral("Admin"), HashPassword(fresh), QStringLiteral("2026-12-13T12:00:00Z")),
        Status::Ok);
    // The right new password with the old cookie is still throttled: the account's 20 s pause for
    // unknown devices has not run out.
    EXPECT_EQ(signInWith(genuine, loopback(from++), fresh).header("location"), Throttled20);
}

TEST_P(ConsoleSignInTest, AKnownDeviceIsStillSlowedAtItsOwnAddress)
{
    startThrottled();
    // The device is obtained at address 3 and then guesses from that same address.
    const QByteArray device = knownDevice(loopback(3));
    // The known device guesses: its own account and address pause it; its
    // failures count for the account too.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(signInWith(device, loopback(3), QStringLiteral("guess %1").arg(i)).header("location"), Refused);
    // Four failures exceed the three free ones, both for the account at address 3 and for the
    // account. Address 3's six free failures are not used up.
    const Attempt attempts[] = {
        {"the same account from the same address waits", 3, true, Throttled10},
        {"an unknown device elsewhere waits for the account", 4, false, Throttled10},
        {"the cookie elsewhere is spared the account's pause", 5, true, SignedIn},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(signInWith(a.ownersCookie ? device : QByteArray(), loopback(a.from)).header("location"), a.location);
    }

    // One address trying many names is paused for every name, known device or not.
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(signInWith(device, loopback(6), AdminPassword, QStringLiteral("name%1").arg(i)).header("location"),
            Refused);
    // Seven different names from address 6, one failure each, exceed that address's six free
    // failures but no account's three. The pause that results holds even admin with its cookie and
    // the right password.
    EXPECT_EQ(signInWith(device, loopback(6)).header("location"), Throttled10);
}

TEST_P(ConsoleSignInTest, EveryPauseIsLoggedWithTheAddress)
{
    // Created before the server starts, so everything the server logs goes through the capture.
    LogCapture log;
    startThrottled();
    for (int i = 0; i < 3; ++i)
        signIn(QStringLiteral("admin"), QStringLiteral("guess"), loopback(2));
    EXPECT_TRUE(log.lines().filter(QStringLiteral("console sign-in")).isEmpty()) << "free failures log nothing";
    // The fourth failure starts two pauses and logs one line for each: the account at the address
    // first, then the account for unknown devices.
    signIn(QStringLiteral("admin"), QStringLiteral("guess"), loopback(2));
    const QStringList lines = log.lines().filter(QStringLiteral("console sign-in"));
    EXPECT_EQ(lines,
        (QStringList{
            QStringLiteral(
                "console sign-in: account \"admin\" from address 127.0.0.2 paused for 10 s after 4 failures"),
            QStringLiteral("console sign-in: account \"admin\" paused for unknown devices for 10 s after 4 failures, "
                           "the last from address 127.0.0.2"),
        }));

    // A name that would forge a log line stays on one.
    for (int i = 0; i < 4; ++i)
        signIn(QStringLiteral("evil\nconsole sign-in: forged"), QStringLiteral("guess"), loopback(8));
    // An address trying many names.
    for (int i = 0; i < 7; ++i)
        signIn(QStringLiteral("name%1").arg(i), QStringLiteral("guess"), loopback(7));
    // Five lines in all. The first admin guesses give 2; the forged name's four failures from one
    // address give another 2 (account at address and account); the seven names give 1 for the
    // address.
    const QStringList all = log.lines().filter(QStringLiteral("console sign-in"));
    const QString joined = all.join(QLatin1Char('|'));
    // The newline inside the typed name appears as '?', so the forged text cannot begin a line of
    // its own.
    EXPECT_TRUE(all.contains(QStringLiteral("console sign-in: account \"evil?console sign-in: forged\" from address "
                                            "127.0.0.8 paused for 10 s after 4 failures")))
        << joined.toStdString();
    EXPECT_TRUE(all.contains(
        QStringLiteral("console sign-in: address 127.0.0.7 paused for 10 s after 7 failures, whatever the account")))
        << joined.toStdString();
    EXPECT_EQ(all.size(), 5) << joined.toStdString();
    for (const QString& line : all)
        EXPECT_FALSE(line.contains(QLatin1Char('\n'))) << line.toStdString();
}

TEST_P(ConsoleSignInTest, UnderTlsTheKnownDeviceCookieIsSecure)
{
    QString cert;
    QString key;
    ASSERT_NO_FATAL_FAILURE(MakeCertificate(dir, cert, key));
    HttpOptions tls;
    tls.tlsCertificateFile = cert;
    tls.tlsKeyFile = key;
    start({}, tls);

    QSslSocket first;
    // Passing a QSslSocket makes the request go over TLS.
    const Reply form = Request(port, "GET", "/console/signin", {}, {}, QHostAddress::LocalHost, &first);
    const QByteArray token = form.cookie("corvessa_signin").value_or(QByteArray());
    ASSERT_EQ(token.size(), 43);
    QSslSocket second;
    // The csrf field repeats the corvessa_signin cookie value; the server is expected to check one
    // against the other.
    const Reply in = Request(port, "POST", "/console/signin",
        {{"Cookie", "corvessa_signin=" + token}, {"Content-Type", "application/x-www-form-urlencoded"}},
        FormEncode(
            {{"name", QStringLiteral("admin")}, {"password", AdminPassword}, {"csrf", QString::fromLatin1(token)}}),
        QHostAddress::LocalHost, &second);
    ASSERT_EQ(in.header("location"), SignedIn);
    bool seen = false;
    for (const QByteArray& cookie : in.cookies()) {
        if (!cookie.startsWith("corvessa_device="))
            continue;
        seen = true;
        EXPECT_TRUE(cookie.contains("; HttpOnly; SameSite=Strict; Secure")) << cookie.constData();
    }
    // Without this check, a reply lacking the cookie would pass the loop unchecked.
    EXPECT_TRUE(seen);
}

// Every TEST_P of the suite runs against both stores; StoreName names the instances.
INSTANTIATE_TEST_SUITE_P(
    Stores, ConsoleSignInTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres), StoreName);

// ---- the throttle alone -----------------------------------------------------

// One step of a history: a failure, a sign-in or time passing.
struct Step {
    // device is read only for Succeed steps and later only for Later steps; Fail steps use just
    // the address and account.
    enum Kind { Fail, Succeed, Later } kind;
    QString address;
    QString account;
    SignInDevice device = SignInDevice::Unknown;
    std::chrono::seconds later{0};
};

Step fail(const char* address, const char* account)
{
    return {Step::Fail, QString::fromLatin1(address), QString::fromLatin1(account)};
}

std::vector<Step> failTimes(int times, const char* address, const char* account)
{
    // The same failure repeated, all from one address for one account.
    return std::vector<Step>(size_t(times), fail(address, account));
}

Step succeed(const char* address, const char* account, SignInDevice device)
{
    return {Step::Succeed, QString::fromLatin1(address), QString::fromLatin1(account), device};
}

Step later(std::chrono::seconds seconds)
{
    return {Step::Later, {}, {}, SignInDevice::Unknown, seconds};
}

// The first vector is taken by value, so appending to it leaves the caller's vectors unchanged.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Small numbers give short histories. With two free failures, the third through sixth failures
// pause for 1, 2, 4 and 8 s, and later ones stay at the longest, 8 s.
SignInThrottle::Options smallThrottle()
{
    SignInThrottle::Options options;
    options.freeFailures = 2;
    options.freeFailuresPerAddress = 4;
    options.firstPause = 1s;
    options.longestPause = 8s;
    // An hour with nothing new forgets every count, as the case with later(1h) shows.
    options.memory = 1h;
    return options;
}

TEST(KnownDeviceThrottleTest, WhoWaitsAfterWhichFailures)
{
    constexpr auto Known = SignInDevice::Known;
    constexpr auto Unknown = SignInDevice::Unknown;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* address;
        const char* account;
        SignInDevice device;
        long wait;
    };
    // One failure past the two free ones, which gives a 1 s pause.
    const std::vector<Step> guessed = failTimes(3, "A", "admin");
    // One failure from each of three addresses. No address and no account-at-address count goes
    // past its free failures, but the account's count of 3 does, so only its unknown devices wait.
    const std::vector<Step> spread{fail("A", "admin"), fail("B", "admin"), fail("C", "admin")};
    const Case cases[] = {
        {"free failures make nobody wait", failTimes(2, "A", "admin"), "A", "admin", Unknown, 0},
        {"the guesser waits", guessed, "A", "admin", Unknown, 1},
        {"a known device at the guesser's address waits too", guessed, "A", "admin", Known, 1},
        {"an unknown device elsewhere waits for the account", guessed, "B", "admin", Unknown, 1},
        {"accounts fold A to Z", guessed, "B", "ADMIN", Unknown, 1},
        {"a known device elsewhere does not wait", guessed, "B", "admin", Known, 0},
        {"another account from the guesser's address is free below the address's limit", guessed, "A", "other", Unknown,
            0},
        {"beyond its own limit the address waits for every account",
            {fail("A", "a1"), fail("A", "a2"), fail("A", "a3"), fail("A", "a4"), fail("A", "a5")}, "A", "other", Known,
            1},
        {"a failure without a name counts for the address", failTimes(5, "A", ""), "A", "admin", Known, 1},
        {"many addresses guessing one account hold its unknown devices", spread, "D", "admin", Unknown, 1},
        {"but not its known devices", spread, "D", "admin", Known, 0},
        {"pauses double up to the longest", failTimes(9, "A", "admin"), "B", "admin", Unknown, 8},
        {"an hour later all is forgotten", failTimes(9, "A", "admin") + std::vector<Step>{later(1h)}, "A", "admin",
            Unknown, 0},
        {"the owner's known device signing in leaves the account's pause",
            guessed + std::vector<Step>{succeed("B", "admin", Known)}, "C", "admin", Unknown, 1},
        {"an unknown device signing in after the pause starts the account's count anew",
            guessed + std::vector<Step>{later(1s), succeed("B", "admin", Unknown), fail("C", "admin")}, "D", "admin",
            Unknown, 0},
        {"signing in starts the address's own count anew",
            guessed + std::vector<Step>{later(1s), succeed("A", "admin", Known), fail("A", "admin")}, "A", "admin",
            Known, 0},
        {"without a sign-in the count goes on", guessed + std::vector<Step>{later(1s), fail("A", "admin")}, "A",
            "admin", Known, 2},
    };
    // A fresh clock and throttle for each case, so no history leaks from one case into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        SignInThrottle throttle(smallThrottle(), clock.function());
        for (const Step& step : c.steps) {
            if (step.kind == Step::Fail)
                throttle.failed(step.address, step.account);
            else if (step.kind == Step::Succeed)
                throttle.succeeded(step.address, step.account, step.device);
            else
                clock.at += step.later;
        }
        EXPECT_EQ(
            throttle.wait(QString::fromLatin1(c.address), QString::fromLatin1(c.account), c.device).count(), c.wait);
    }
}

TEST(KnownDeviceThrottleTest, EachFailureNamesThePausesItBegan)
{
    ManualClock clock;
    SignInThrottle::Options options = smallThrottle();
    // Lowered to 3, so the fourth failure also starts a pause for the address itself.
    options.freeFailuresPerAddress = 3;
    SignInThrottle throttle(options, clock.function());
    using Scope = SignInLock::Scope;
    struct Expected {
        Scope scope;
        const char* account;
        int failures;
        long pause;
    };
    // One entry per failure. The first two are free and begin nothing. Where several pauses begin
    // at once they come in the order address, account at address, account. The address pause names
    // no account.
    const std::vector<std::vector<Expected>> expected{
        {},
        {},
        {{Scope::AccountAtAddress, "Admin", 3, 1}, {Scope::Account, "Admin", 3, 1}},
        {{Scope::Address, "", 4, 1}, {Scope::AccountAtAddress, "Admin", 4, 2}, {Scope::Account, "Admin", 4, 2}},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i + 1);
        // failed returns only the pauses this very failure began.
        const QList<SignInLock> locks = throttle.failed(QStringLiteral("10.0.0.1"), QStringLiteral("Admin"));
        ASSERT_EQ(size_t(locks.size()), expected[i].size());
        for (size_t k = 0; k < expected[i].size(); ++k) {
            EXPECT_EQ(locks[qsizetype(k)].scope, expected[i][k].scope);
            EXPECT_EQ(locks[qsizetype(k)].address, QStringLiteral("10.0.0.1"));
            EXPECT_EQ(locks[qsizetype(k)].account, QString::fromLatin1(expected[i][k].account));
            EXPECT_EQ(locks[qsizetype(k)].failures, expected[i][k].failures);
            EXPECT_EQ(locks[qsizetype(k)].pause.count(), expected[i][k].pause);
            // Every pause's text names the address, even the account's, which names the address of
            // its last failure.
            EXPECT_TRUE(locks[qsizetype(k)].text().contains(QStringLiteral("address 10.0.0.1")));
        }
    }

    // A typed name reaches the log on one line, and not at any length.
    const SignInLock lock{Scope::Account, QStringLiteral("::1"),
        QStringLiteral("a\r\nb\u2028c\u202e") + QString(200, QLatin1Char('x')), 6, 4s};
    // CR, LF, U+2028 and U+202E each become '?'. The 207-character name is cut to its first 64
    // characters (seven replaced ones and 57 x) and followed by "...".
    EXPECT_EQ(lock.text(),
        QStringLiteral("console sign-in: account \"a??b?c?") + QString(57, QLatin1Char('x'))
            + QStringLiteral("...\" paused for unknown devices for 4 s after 6 failures, the last from address ::1"));
}

TEST(KnownDeviceTokenTest, OnlyTheTokenMadeForTheAccountAndKeyHoldsUntilItsExpiry)
{
    const QByteArray key = HashPassword(QStringLiteral("first password"));
    // Two hashes of the same password serve as different keys, standing for the key after a
    // password change.
    const QByteArray otherKey = HashPassword(QStringLiteral("first password"));
    const QString name = QStringLiteral("Adèle.Rossi");
    const QByteArray token = KnownDeviceToken(name, key, 1000);
    // Name part, the expiry 1000, then a 43-character MAC.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]+\\.1000\\.[A-Za-z0-9_-]{43}$"))
                    .match(QString::fromLatin1(token))
                    .hasMatch())
        << token.constData();
    QByteArray flipped = token;
    // The fifth character from the end lies inside the MAC, so the text changes while the name and
    // expiry stay the same.
    flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'a' ? 'b' : 'a';
    QByteArray later = token;
    later.replace(".1000.", ".9999.");
    QByteArray notANumber = token;
    notANumber.replace(".1000.", ".1e9.");
    struct Case {
        const char* name;
        QByteArray token;
        QString account;
        QByteArray key;
        qint64 now;
        bool known;
    };
    // The expiry is exclusive: valid at 999, no longer at 1000. The account name is compared
    // exactly, with no case folding.
    const Case cases[] = {
        {"the token as made", token, name, key, 999, true},
        {"at its expiry", token, name, key, 1000, false},
        {"another account", token, QStringLiteral("Adèle.Bianchi"), key, 999, false},
        {"the name in other case", token, name.toUpper(), key, 999, false},
        {"another key (a new password)", token, name, otherKey, 999, false},
        {"no key", token, name, QByteArray(), 999, false},
        {"a changed MAC", flipped, name, key, 999, false},
        {"a later expiry under the old MAC", later, name, key, 999, false},
        {"empty", QByteArray(), name, key, 999, false},
        {"two parts", token.left(token.lastIndexOf('.')), name, key, 999, false},
        {"four parts", token + ".x", name, key, 999, false},
        {"an expiry that is no number", notANumber, name, key, 999, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsKnownDevice(c.token, c.account, c.key, c.now), c.known);
    }
}

} // namespace
