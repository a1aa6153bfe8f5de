// Reading people and computers from a real slapd: paging past its size
// limit, both ways of TLS, and the refusals that must leave nothing read.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include "server/audit/auditlog.h"
#include "server/directory/directoryschedule.h"
#include "server/directory/directorysync.h"
#include "server/directory/ldapdirectory.h"
#include "server/passwords.h"
#include "server/storage.h"
#include "tests/support/consolefixture.h"
#include "tests/support/privateldap.h"
#include "tests/support/serverprocess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace corvessa::server;
using namespace corvessa::server::directory;
using corvessa::test::PrivateLdap;
using corvessa::test::SeedLdif;

namespace {

// Seeded counts; the listing tests compare exact sizes against them.
constexpr int People = 5000;
constexpr int Departments = 40;

class LdapDirectoryTest : public ::testing::Test {
protected:
    // One slapd serves the whole suite. A failure to start or seed is stored in s_error instead of
    // being asserted here. SetUp then fails every test with that text, so no test runs against a
    // server that is not ready.
    static void SetUpTestSuite()
    {
        s_ldap = new PrivateLdap;
        if (!s_ldap->start()) {
            s_error = s_ldap->error();
            return;
        }
        QByteArray seed = SeedLdif(People, Departments);
        // Two computers whose owner the directory records.
        seed += QStringLiteral(R"(
dn: cn=PC-0001,ou=computers,%1
objectClass: device
cn: PC-0001
owner: uid=person1,ou=people,%1

dn: cn=PC-0002,ou=computers,%1
objectClass: device
cn: PC-0002
)")
                    .arg(PrivateLdap::base())
                    .toUtf8();
        // The people and the two computers are added in one call; an error here is also only
        // stored for SetUp to report.
        if (!s_ldap->add(seed))
            s_error = s_ldap->error();
    }
    static void TearDownTestSuite()
    {
        delete s_ldap;
        s_ldap = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_error.isEmpty()) << qPrintable(s_error);
    }

    // The baseline each test copies and changes: LDAPS with the test CA, a bind as the admin, and
    // a search of people only, with no computer search. The password is not part of it; callers
    // pass it, or a password file, separately.
    static DirectorySettings settings()
    {
        DirectorySettings s;
        s.uri = s_ldap->ldapsUri();
        s.caFile = s_ldap->caFile();
        s.bindDn = PrivateLdap::adminDn();
        s.base = QStringLiteral("ou=people,") + PrivateLdap::base();
        s.filter = QStringLiteral("(objectClass=inetOrgPerson)");
        s.timeoutSeconds = 20;
        return s;
    }

    static PrivateLdap* s_ldap;
    static QString s_error;
};

PrivateLdap* LdapDirectoryTest::s_ldap = nullptr;
QString LdapDirectoryTest::s_error;

TEST_F(LdapDirectoryTest, EveryPersonComesBackPastTheSizeLimitOverLdapsAndStartTls)
{
    for (const bool startTls : {false, true}) {
        SCOPED_TRACE(startTls ? "StartTLS" : "LDAPS");
        DirectorySettings s = settings();
        if (startTls) {
            s.uri = s_ldap->ldapUri();
            s.startTls = true;
        }
        DirectoryListing listing;
        QString why;
        ASSERT_TRUE(ReadLdapDirectory(s, PrivateLdap::adminPassword(), listing, &why)) << qPrintable(why);
        // Exactly People entries, together with the distinct logins below, show that no page was
        // dropped or read twice.
        ASSERT_EQ(listing.people.size(), People);
        QSet<QString> logins;
        QSet<QString> departments;
        for (const DirectoryPerson& p : std::as_const(listing.people)) {
            logins.insert(p.login);
            departments.insert(p.department);
        }
        EXPECT_EQ(logins.size(), People);
        EXPECT_EQ(departments.size(), Departments);
        const auto found = std::find_if(listing.people.cbegin(), listing.people.cend(),
            [](const DirectoryPerson& p) { return p.login == QLatin1String("person1234"); });
        ASSERT_NE(found, listing.people.cend());
        EXPECT_EQ(*found,
            (DirectoryPerson{QStringLiteral("uid=person1234,ou=people,dc=example,dc=test"),
                QStringLiteral("person1234"), QStringLiteral("Given1234"), QStringLiteral("Surname1234"),
                QStringLiteral("person1234@example.test"), QStringLiteral("Department 34")}));
        // These settings set no computer base, and no computers come back.
        EXPECT_TRUE(listing.computers.isEmpty());
    }
}

TEST_F(LdapDirectoryTest, PagesOfAnySizeGiveTheSameList)
{
    QList<QString> first;
    // 333 does not divide 5000, which leaves a short last page, and 7000 asks for more than the
    // whole listing in one page.
    for (const int pageSize : {1000, 333, 7000}) {
        SCOPED_TRACE(pageSize);
        DirectorySettings s = settings();
        s.pageSize = pageSize;
        DirectoryListing listing;
        QString why;
        const bool read = ReadLdapDirectory(s, PrivateLdap::adminPassword(), listing, &why);
        // A page larger than the server allows may be refused; never cut.
        if (!read) {
            EXPECT_TRUE(listing.people.isEmpty());
            EXPECT_FALSE(why.isEmpty());
            continue;
        }
        QList<QString> logins;
        for (const DirectoryPerson& p : std::as_const(listing.people))
            logins.append(p.login);
        // The logins are sorted before comparing, since only the set has to match, not the order
        // of the pages.
        std::sort(logins.begin(), logins.end());
        ASSERT_EQ(logins.size(), People);
        if (first.isEmpty())
            first = logins;
        EXPECT_EQ(logins, first);
    }
    // At least one page size has to succeed, or the loop proved nothing.
    EXPECT_FALSE(first.isEmpty());
}

TEST_F(LdapDirectoryTest, ComputersComeWithTheirUsers)
{
    DirectorySettings s = settings();
    s.computerBase = QStringLiteral("ou=computers,") + PrivateLdap::base();
    s.computerFilter = QStringLiteral("(objectClass=device)");
    // The owner attribute holds the DN of the computer's user, and that DN is what comes back for
    // PC-0001.
    s.computerUserAttribute = QStringLiteral("owner");
    DirectoryListing listing;
    QString why;
    ASSERT_TRUE(ReadLdapDirectory(s, PrivateLdap::adminPassword(), listing, &why)) << qPrintable(why);
    // The list is sorted by name, because the order the directory returns is not part of the
    // check.
    std::sort(listing.computers.begin(), listing.computers.end(),
        [](const DirectoryComputer& a, const DirectoryComputer& b) { return a.name < b.name; });
    // PC-0002 has no owner and comes back with an empty user instead of being dropped.
    EXPECT_EQ(listing.computers,
        (QList<DirectoryComputer>{
            {QStringLiteral("PC-0001"), QStringLiteral("uid=person1,ou=people,dc=example,dc=test")},
            {QStringLiteral("PC-0002"), QString()}}));
}

TEST_F(LdapDirectoryTest, RefusalsSayWhyAndReadNothing)
{
    struct Case {
        const char* name;
        std::function<void(DirectorySettings&, QByteArray&)> change;
        const char* says;
    };
    const QList<Case> cases{
        {"wrong password", [](DirectorySettings&, QByteArray& password) { password = "wrong"; },
            "refused the bind DN or its password"},
        {"unknown bind DN",
            [](DirectorySettings& s, QByteArray&) { s.bindDn = QStringLiteral("cn=nobody,dc=example,dc=test"); },
            "refused the bind DN or its password"},
        {"certificate not trusted (system CAs)", [](DirectorySettings& s, QByteArray&) { s.caFile.clear(); },
            "certificate is not trusted"},
        {"certificate not trusted with StartTLS",
            [](DirectorySettings& s, QByteArray&) {
                s.caFile.clear();
                s.uri = s_ldap->ldapUri();
                s.startTls = true;
            },
            "certificate is not trusted"},
        {"in clear", [](DirectorySettings& s, QByteArray&) { s.uri = s_ldap->ldapUri(); }, "must be ldaps://"},
        {"no such base",
            [](DirectorySettings& s, QByteArray&) { s.base = QStringLiteral("ou=nowhere,dc=example,dc=test"); },
            "search under \"ou=nowhere,dc=example,dc=test\""},
        {"bad filter", [](DirectorySettings& s, QByteArray&) { s.filter = QStringLiteral("(uid="); }, "search"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectorySettings s = settings();
        QByteArray password = PrivateLdap::adminPassword();
        c.change(s, password);
        DirectoryListing listing;
        // A dummy person goes in first, so an empty list afterwards shows that a failed read
        // clears the listing, not merely that it added nothing.
        listing.people.append(DirectoryPerson{});
        QString why;
        EXPECT_FALSE(ReadLdapDirectory(s, password, listing, &why));
        EXPECT_TRUE(why.contains(QLatin1String(c.says))) << qPrintable(why);
        EXPECT_TRUE(listing.people.isEmpty());
    }
}

// Passes a connection on to a port and cuts both ways once `cutAfter`
// bytes came back: a directory that stops in the middle of an answer.
class CuttingRelay {
public:
    // The listener binds the target's address with port 0, so the system picks a free port, which
    // getsockname reads back. Any setup failure returns early with no thread and port() still 0,
    // which the test checks.
    CuttingRelay(const QString& address, quint16 port, qint64 cutAfter)
        : m_cutAfter(cutAfter)
    {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        inet_pton(AF_INET, address.toLatin1().constData(), &at.sin_addr);
        m_target = at;
        m_target.sin_port = htons(port);
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0
            || listen(m_listener, 4) != 0 || pipe(m_wake) != 0)
            return;
        socklen_t length = sizeof at;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&at), &length);
        m_port = ntohs(at.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~CuttingRelay()
    {
        // The byte on the wake pipe makes the poll in wait() or relay() return, so the thread can
        // be joined; the descriptors are closed only after the join.
        if (m_thread.joinable()) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t written = write(m_wake[1], &byte, 1);
            m_thread.join();
        }
        for (const int fd : {m_listener, m_wake[0], m_wake[1]})
            if (fd >= 0)
                close(fd);
    }
    quint16 port() const
    {
        return m_port;
    }
    bool cut() const
    {
        return m_cut;
    }

private:
    // Waits for `fd` or the wake-up; false on the wake-up.
    bool wait(int fd)
    {
        pollfd fds[] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // Blocks with no timeout; the wake-up wins even when fd is ready at the same moment.
        return poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN);
    }
    void run()
    {
        // Connections are handled one at a time: each is relayed to its end, and both sockets are
        // closed before the next accept.
        while (wait(m_listener)) {
            const int client = accept(m_listener, nullptr, nullptr);
            const int server = socket(AF_INET, SOCK_STREAM, 0);
            if (client >= 0 && server >= 0
                && connect(server, reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) == 0)
                relay(client, server);
            for (const int fd : {client, server})
                if (fd >= 0)
                    close(fd);
        }
    }
    void relay(int client, int server)
    {
        // back counts only the bytes coming from the server, summed over the whole connection.
        qint64 back = 0;
        char buffer[16384];
        for (;;) {
            pollfd fds[] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(fds, 3, -1) <= 0 || (fds[2].revents & POLLIN))
                return;
            for (int side = 0; side < 2; ++side) {
                if (!fds[side].revents)
                    continue;
                const ssize_t got = read(fds[side].fd, buffer, sizeof buffer);
                // End of file or an error on either side ends the relay, and run() then closes
                // both sockets.
                if (got <= 0)
                    return;
                // The chunk that reaches cutAfter is not forwarded. With 400 * 1024 = 409600, the
                // client gets every chunk before the one that crosses the limit, and then both
                // sockets close.
                if (side == 1 && (back += got) >= m_cutAfter) {
                    m_cut = true;
                    return;
                }
                // A short write also ends the relay, since the rest of the chunk is never retried.
                if (write(side == 0 ? server : client, buffer, size_t(got)) != got)
                    return;
            }
        }
    }

    qint64 m_cutAfter;
    sockaddr_in m_target{};
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    quint16 m_port = 0;
    // Atomic because the relay thread sets it while the test thread reads it.
    std::atomic<bool> m_cut = false;
    std::thread m_thread;
};

// The directory into a store: all of it, then what changed, and nothing
// when the directory cannot be read whole.
class DirectoryToStoreTest : public LdapDirectoryTest {
protected:
    // Each test gets its own SQLite file in a fresh temporary folder, plus a password file that
    // the sync can read.
    void SetUp() override
    {
        LdapDirectoryTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        m_store = MakeStorage(StorageKind::Sqlite);
        ASSERT_TRUE(m_store->open(m_dir.filePath(QStringLiteral("server.db")))) << qPrintable(m_store->lastError());
        m_settings = settings();
        m_settings.passwordFile = passwordFile(PrivateLdap::adminPassword());
    }
    QString passwordFile(const QByteArray& password)
    {
        // The number makes each call create a new file, and earlier ones stay where they are.
        const QString path = m_dir.filePath(QStringLiteral("password-%1").arg(++m_files));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(password + '\n');
        file.close();
        // Owner read and write only; the sync refuses a file that others may read, as the third
        // failure case below shows.
        EXPECT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        return path;
    }
    bool sync(const DirectorySettings& s, SyncOutcome& outcome, QString* why)
    {
        // The request carries the label "(directory schedule)", an empty second field, the URI as
        // source and the current UTC time; Apply mode writes to the store.
        const SyncRequest request{QStringLiteral("(directory schedule)"), {}, s.uri, QDateTime::currentDateTimeUtc()};
        return SyncFromDirectory(*m_store, s, request, SyncMode::Apply, outcome, why);
    }
    // What the store holds of its people and the audit log.
    QString state()
    {
        QList<User> users;
        EXPECT_EQ(m_store->users(users), Storage::Status::Ok);
        // One line per user with id, login, names, mail and departure time, then the audit total,
        // so any changed user or new audit entry makes the text differ.
        QString text;
        for (const User& user : users)
            text += QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                        .arg(user.id)
                        .arg(user.login, user.name, user.lastName, user.mail, user.leftAt);
        QList<audit::AuditEntry> entries;
        qint64 total = 0;
        EXPECT_EQ(audit::ReadAudit(*m_store, {}, entries, total), Storage::Status::Ok);
        return text + QString::number(total);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Storage> m_store;
    DirectorySettings m_settings;
    int m_files = 0;
};

TEST_F(DirectoryToStoreTest, AFirstSyncTakesEveryoneAndTheNextFollowsRenamesMovesAndDepartures)
{
    SyncOutcome outcome;
    QString why;
    ASSERT_TRUE(sync(m_settings, outcome, &why)) << qPrintable(why);
    const int listed = outcome.added;
    // Greater-or-equal checks, so they hold even if the seed brings entries beyond the two counts.
    EXPECT_GE(listed, People);
    EXPECT_GE(outcome.departmentsAdded, Departments);
    EXPECT_EQ(outcome.changed + outcome.left, 0);

    ASSERT_TRUE(s_ldap->modify(QStringLiteral(R"(dn: uid=person10,ou=people,%1
changetype: modify
replace: givenName
givenName: Renamed

dn: uid=person11,ou=people,%1
changetype: modify
replace: departmentNumber
departmentNumber: Department Moved

dn: uid=person12,ou=people,%1
changetype: delete

dn: uid=newcomer,ou=people,%1
changetype: add
objectClass: inetOrgPerson
uid: newcomer
cn: New Comer
givenName: New
sn: Comer
)")
                                   .arg(PrivateLdap::base())
                                   .toUtf8()))
        << qPrintable(s_ldap->error());
    ASSERT_TRUE(sync(m_settings, outcome, &why)) << qPrintable(why);
    // The change set gives the newcomer as added, person10 renamed and person11 moved as two
    // changes, person12 as left, and Department Moved as the one new department. Every other
    // listed person is unchanged, hence listed - 3.
    EXPECT_EQ(outcome.added, 1);
    EXPECT_EQ(outcome.changed, 2);
    EXPECT_EQ(outcome.left, 1);
    EXPECT_EQ(outcome.departmentsAdded, 1);
    EXPECT_EQ(outcome.unchanged, listed - 3);
    QList<User> users;
    ASSERT_EQ(m_store->users(users), Storage::Status::Ok);
    QHash<QString, User> byLogin;
    for (const User& user : users)
        byLogin.insert(user.login, user);
    // The deleted person stays in the store with a departure time instead of being removed.
    EXPECT_FALSE(byLogin.value(QStringLiteral("person12")).leftAt.isEmpty());
    EXPECT_EQ(byLogin.value(QStringLiteral("person10")).name, QStringLiteral("Renamed"));
    EXPECT_EQ(byLogin.value(QStringLiteral("newcomer")).lastName, QStringLiteral("Comer"));
    // Nothing more to do.
    ASSERT_TRUE(sync(m_settings, outcome, &why)) << qPrintable(why);
    EXPECT_TRUE(outcome.changesNothing());
}

TEST_F(DirectoryToStoreTest, AWrongPasswordOrAnUntrustedCertificateChangesNothing)
{
    SyncOutcome outcome;
    QString why;
    // The first sync brings the store up to date, and the sn change after it gives a good sync one
    // thing to do.
    ASSERT_TRUE(sync(m_settings, outcome, &why)) << qPrintable(why);
    ASSERT_TRUE(s_ldap->modify(QStringLiteral("dn: uid=person20,ou=people,%1\nchangetype: modify\nreplace: sn\n"
                                              "sn: Changed\n")
                                   .arg(PrivateLdap::base())
                                   .toUtf8()))
        << qPrintable(s_ldap->error());
    // before includes the audit total, so a failing sync must write neither users nor audit
    // entries.
    const QString before = state();
    struct Case {
        const char* name;
        std::function<void(DirectorySettings&)> change;
        const char* says;
    };
    const QList<Case> cases{
        {"wrong password", [this](DirectorySettings& s) { s.passwordFile = passwordFile("wrong"); },
            "refused the bind DN or its password"},
        {"certificate not trusted", [](DirectorySettings& s) { s.caFile.clear(); }, "certificate is not trusted"},
        {"password file others may read",
            [this](DirectorySettings& s) {
                s.passwordFile = passwordFile(PrivateLdap::adminPassword());
                // Group read on top of owner read is enough for the file to be refused.
                QFile::setPermissions(s.passwordFile, QFile::ReadOwner | QFile::ReadGroup);
            },
            "may be read by others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectorySettings s = m_settings;
        c.change(s);
        EXPECT_FALSE(sync(s, outcome, &why));
        EXPECT_TRUE(why.contains(QLatin1String(c.says))) << qPrintable(why);
        EXPECT_EQ(state(), before);
    }
    // The change was there to make.
    ASSERT_TRUE(sync(m_settings, outcome, &why)) << qPrintable(why);
    // Exactly the one pending change is applied, so none of the failures applied it.
    EXPECT_EQ(outcome.changed, 1);
}

TEST_F(DirectoryToStoreTest, ADirectoryThatStopsHalfwayChangesNothing)
{
    SyncOutcome outcome;
    QString why;
    ASSERT_TRUE(sync(m_settings, outcome, &why)) << qPrintable(why);
    // Deleting person30 leaves one departure for a good sync to record.
    ASSERT_TRUE(s_ldap->modify(
        QStringLiteral("dn: uid=person30,ou=people,%1\nchangetype: delete\n").arg(PrivateLdap::base()).toUtf8()))
        << qPrintable(s_ldap->error());
    const QString before = state();
    // Cut some pages into the answer, after the bind and the first pages.
    CuttingRelay relay(s_ldap->address(), s_ldap->ldapsPort(), 400 * 1024);
    ASSERT_NE(relay.port(), 0);
    DirectorySettings cut = m_settings;
    // The URI points at the relay, which forwards to the LDAPS port, and a page size of 100 turns
    // the answer into many small pages.
    cut.uri = QStringLiteral("ldaps://%1:%2").arg(s_ldap->address()).arg(relay.port());
    cut.pageSize = 100;
    EXPECT_FALSE(sync(cut, outcome, &why));
    // The relay did cut, so the failure came from the stopped answer and not from the connection
    // setup.
    EXPECT_TRUE(relay.cut());
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(state(), before);
    ASSERT_TRUE(sync(m_settings, outcome, &why)) << qPrintable(why);
    // The departure was still waiting, so the partial read applied nothing.
    EXPECT_EQ(outcome.left, 1);
}

TEST_F(DirectoryToStoreTest, TheCommandLineShowsADryRunAndSyncsAndServeSyncsAsItStarts)
{
    const QString ini = m_dir.filePath(QStringLiteral("directory.ini"));
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The INI repeats the fixture's settings, so the command line reads the same directory with
    // the same password file.
    file.write(QStringLiteral("[directory]\nuri=%1\nca_file=%2\nbind_dn=%3\npassword_file=%4\nbase=%5\n"
                              "filter=(objectClass=inetOrgPerson)\npreset=openldap\n")
                   .arg(m_settings.uri, m_settings.caFile, m_settings.bindDn, m_settings.passwordFile, m_settings.base)
                   .toUtf8());
    file.close();
    const QString db = m_dir.filePath(QStringLiteral("cli.db"));
    const QStringList sync{
        QStringLiteral("directory-sync"), QStringLiteral("--db"), db, QStringLiteral("--directory"), ini};
    corvessa::test::CliResult run = corvessa::test::runServerCli(
        QStringLiteral(CORVESSA_SERVER_PATH), sync + QStringList{QStringLiteral("--dry-run")});
    ASSERT_EQ(run.exitCode, 0) << run.err.constData();
    // A dry run opens with its summary and lists each addition with its names, login, mail and
    // department.
    EXPECT_TRUE(run.out.startsWith("A dry run, nothing changed. It would do: added ")) << run.out.left(200).data();
    EXPECT_TRUE(run.out.contains("\nadded person7: Given7 Surname7 (person7) <person7@example.test>, Department 7\n"));
    run = corvessa::test::runServerCli(
        QStringLiteral(CORVESSA_SERVER_PATH), {QStringLiteral("list-users"), QStringLiteral("--db"), db});
    EXPECT_EQ(run.out.count('\n'), 1) << run.out.left(200).data(); // the header alone

    run = corvessa::test::runServerCli(QStringLiteral(CORVESSA_SERVER_PATH), sync);
    ASSERT_EQ(run.exitCode, 0) << run.err.constData();
    EXPECT_TRUE(run.out.startsWith("Synced: added ")) << run.out.data();
    run = corvessa::test::runServerCli(QStringLiteral(CORVESSA_SERVER_PATH), sync);
    // A second real sync right after the first finds nothing to change.
    EXPECT_TRUE(run.out.startsWith("Nothing to change: added 0, changed 0, left 0")) << run.out.data();

    // A directory that cannot be read: said, nothing changed, and a failure.
    DirectorySettings wrong = m_settings;
    // With the password file gone, the sync exits with 1 and says it changed nothing.
    QFile::remove(m_settings.passwordFile);
    run = corvessa::test::runServerCli(QStringLiteral(CORVESSA_SERVER_PATH), sync);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains("the directory sync changed nothing: cannot read the directory's password file"))
        << run.err.constData();
    m_settings.passwordFile = passwordFile(PrivateLdap::adminPassword());
    // A new file is made and renamed to the old path, so the INI, which still names that path,
    // works again for the server start.
    ASSERT_TRUE(QFile::rename(m_settings.passwordFile, wrong.passwordFile));

    // The server syncs once it listens, and says what it did.
    const QString served = m_dir.filePath(QStringLiteral("served.db"));
    corvessa::test::ServerProcess server{QStringLiteral(CORVESSA_SERVER_PATH)};
    ASSERT_TRUE(server.start(served, {QStringLiteral("--directory"), ini}));
    QByteArray said;
    // The start's report is read from standard error until the sync summary appears, each wait
    // lasting at most 20 seconds.
    server.process.setReadChannel(QProcess::StandardError);
    while (!said.contains("directory sync: added") && server.process.waitForReadyRead(20000))
        said += server.process.readAllStandardError();
    EXPECT_TRUE(said.contains("directory sync: added ")) << said.constData();
    // A settings file that cannot be used stops the start.
    run = corvessa::test::runServerCli(QStringLiteral(CORVESSA_SERVER_PATH),
        {QStringLiteral("serve"), QStringLiteral("--db"), served, QStringLiteral("--listen"),
            corvessa::test::testAddress() + QStringLiteral(":0"), QStringLiteral("--directory"),
            m_dir.filePath(QStringLiteral("missing.ini"))});
    // A missing settings file stops serve with exit code 2 and a message that names the option.
    EXPECT_EQ(run.exitCode, 2) << run.err.constData();
    EXPECT_TRUE(run.err.contains("--directory")) << run.err.constData();
}

// The directory's card of the console: a dry run and a sync started by an
// administrator, and an auditor who may only look.
class DirectoryConsoleTest : public corvessa::test::ConsoleFixture {
protected:
    static void SetUpTestSuite()
    {
        // A directory of 50 people in 5 departments is enough for the console checks.
        s_ldap = new PrivateLdap;
        if (!s_ldap->start() || !s_ldap->add(SeedLdif(50, 5)))
            s_error = s_ldap->error();
    }
    static void TearDownTestSuite()
    {
        delete s_ldap;
        s_ldap = nullptr;
    }
    // The directory's state once no sync runs (20 s at most).
    QJsonObject settled(const corvessa::test::Browser& browser)
    {
        QJsonObject state;
        // 400 polls, 50 ms apart. If a sync is still running at the end, the last state read is
        // returned anyway.
        for (int i = 0; i < 400; ++i) {
            const corvessa::test::Reply reply = get("/console/api/directory", browser.headers());
            EXPECT_EQ(reply.status, 200) << reply.body.constData();
            state = reply.json();
            if (!state.value(QStringLiteral("running")).toBool())
                break;
            QThread::msleep(50);
        }
        return state;
    }
    corvessa::test::Reply start(const corvessa::test::Browser& browser, const QByteArray& body)
    {
        return corvessa::test::Request(
            port, "POST", "/console/api/directory/sync", browser.headers("application/json"), body);
    }
    using ConsoleFixture::start;

    static PrivateLdap* s_ldap;
    static QString s_error;
};

PrivateLdap* DirectoryConsoleTest::s_ldap = nullptr;
QString DirectoryConsoleTest::s_error;

TEST_P(DirectoryConsoleTest, AnAdministratorTriesAndRunsASyncAndAnAuditorOnlyLooks)
{
    ASSERT_TRUE(s_error.isEmpty()) << qPrintable(s_error);
    DirectorySettings s;
    s.uri = s_ldap->ldapsUri();
    s.caFile = s_ldap->caFile();
    s.bindDn = PrivateLdap::adminDn();
    s.base = QStringLiteral("ou=people,") + PrivateLdap::base();
    s.filter = QStringLiteral("(objectClass=inetOrgPerson)");
    s.passwordFile = dir.filePath(QStringLiteral("directory.password"));
    QFile password(s.passwordFile);
    ASSERT_TRUE(password.open(QIODevice::WriteOnly));
    password.write(PrivateLdap::adminPassword());
    password.close();
    ASSERT_TRUE(QFile::setPermissions(s.passwordFile, QFile::ReadOwner | QFile::WriteOwner));
    // The schedule gets these settings, the store kind under test and the fixture's target; its
    // last argument is a callback that does nothing.
    DirectorySchedule schedule(s, GetParam(), target, [](const QString&) {});
    ConsoleOptions options;
    options.directory = &schedule;
    start(options);
    const corvessa::test::Browser admin = signedIn();

    QJsonObject state = settled(admin);
    EXPECT_TRUE(state.value(QStringLiteral("configured")).toBool());
    EXPECT_EQ(state.value(QStringLiteral("source")).toString(), s.uri);
    // No sync has run yet, so there is no last result.
    EXPECT_FALSE(state.contains(QStringLiteral("last")));
    // A dryRun that is not a boolean is refused with 400.
    EXPECT_EQ(start(admin, R"({"dryRun": "yes"})").status, 400);

    // 202 means the sync was accepted, so settled() waits until it no longer runs before reading
    // the result.
    ASSERT_EQ(start(admin, R"({"dryRun": true})").status, 202);
    QJsonObject last = settled(admin).value(QStringLiteral("last")).toObject();
    EXPECT_EQ(last.value(QStringLiteral("mode")).toString(), QStringLiteral("dry-run"));
    EXPECT_TRUE(last.value(QStringLiteral("ok")).toBool()) << qPrintable(last.value(QStringLiteral("why")).toString());
    EXPECT_EQ(last.value(QStringLiteral("counts")).toObject().value(QStringLiteral("added")).toInt(), 50);
    EXPECT_EQ(last.value(QStringLiteral("changes")).toArray().size(), 50);
    QList<User> users;
    ASSERT_EQ(db->users(users), Storage::Status::Ok);
    // The dry run reports 50 additions and 50 changes but leaves the store with no users.
    EXPECT_TRUE(users.isEmpty());

    ASSERT_EQ(start(admin, "{}").status, 202);
    last = settled(admin).value(QStringLiteral("last")).toObject();
    EXPECT_EQ(last.value(QStringLiteral("mode")).toString(), QStringLiteral("sync"));
    EXPECT_EQ(last.value(QStringLiteral("actor")).toString(), QStringLiteral("Admin"));
    ASSERT_EQ(db->users(users), Storage::Status::Ok);
    EXPECT_EQ(users.size(), 50);
    QList<audit::AuditEntry> entries;
    qint64 total = 0;
    audit::AuditQuery query;
    query.action = QStringLiteral("directory.sync");
    // After both a dry run and a sync there is exactly one directory.sync entry, with actor,
    // address and details.
    ASSERT_EQ(audit::ReadAudit(*db, query, entries, total), Storage::Status::Ok);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].actor, QStringLiteral("Admin"));
    EXPECT_EQ(entries[0].address, QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(entries[0].hasDetails);

    // An auditor sees how it went and may start nothing.
    const QString stamp = QStringLiteral("2026-12-13T12:00:00.000Z");
    Admin olga{
        -1, QStringLiteral("Olga"), HashPassword(corvessa::test::AdminPassword), stamp, stamp, AdminRole::Auditor};
    // Olga is added to the store directly as an auditor, with the fixture's admin password.
    ASSERT_EQ(db->addAdmin(olga), Storage::Status::Ok);
    const corvessa::test::Browser auditor = signedIn(QStringLiteral("Olga"));
    EXPECT_EQ(settled(auditor).value(QStringLiteral("last")).toObject().value(QStringLiteral("mode")).toString(),
        QStringLiteral("sync"));
    // The auditor's start is refused with 403, and the last result stays the sync's.
    EXPECT_EQ(start(auditor, R"({"dryRun": true})").status, 403);
    EXPECT_EQ(settled(auditor).value(QStringLiteral("last")).toObject().value(QStringLiteral("mode")).toString(),
        QStringLiteral("sync"));
}

TEST_P(DirectoryConsoleTest, WithoutADirectoryThereIsNothingToStart)
{
    start();
    const corvessa::test::Browser admin = signedIn();
    const corvessa::test::Reply state = get("/console/api/directory", admin.headers());
    ASSERT_EQ(state.status, 200);
    // toBool(true) makes a missing key fail the check, so configured must be present and false.
    EXPECT_FALSE(state.json().value(QStringLiteral("configured")).toBool(true));
    const corvessa::test::Reply refused = start(admin, "{}");
    // With no schedule, the start is refused with 404, and the body points to the --directory
    // option.
    EXPECT_EQ(refused.status, 404);
    EXPECT_TRUE(refused.body.contains("--directory")) << refused.body.constData();
}

INSTANTIATE_TEST_SUITE_P(
    Sqlite, DirectoryConsoleTest, ::testing::Values(StorageKind::Sqlite), corvessa::test::StoreName);

TEST(DirectorySettingsTest, PresetsAndKeysMakeTheSettings)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Each call overwrites the same INI file and reads it back.
    const auto read = [&dir](const QByteArray& text, QString* why) {
        const QString path = dir.filePath(QStringLiteral("directory.ini"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        return ReadDirectorySettings(path, why);
    };
    QString why;
    const auto ad = read("[directory]\npreset=ad\nuri=ldaps://dc1.example.com\nbase=\"dc=example,dc=com\"\n"
                         "bind_dn=\"CN=Corvessa,OU=Services,DC=example,DC=com\"\npassword_file=/etc/pw\n",
        &why);
    ASSERT_TRUE(ad) << qPrintable(why);
    // The ad preset gives the Active Directory attribute set, with sAMAccountName as the login.
    // The quotes around base and bind DN are removed, and with no values given, the page size is
    // 500 and the interval 60.
    EXPECT_EQ(ad->attributes, ActiveDirectoryAttributes());
    EXPECT_EQ(ad->attributes.login, QStringLiteral("sAMAccountName"));
    EXPECT_EQ(ad->base, QStringLiteral("dc=example,dc=com"));
    EXPECT_EQ(ad->bindDn, QStringLiteral("CN=Corvessa,OU=Services,DC=example,DC=com"));
    EXPECT_EQ(ad->pageSize, 500);
    EXPECT_EQ(ad->intervalMinutes, 60);

    const auto openldap = read("[directory]\nuri=ldap://ldap.example.org\nstart_tls=true\nbase=\"ou=people,dc=example,"
                               "dc=org\"\ndepartment=ou\npage_size=250\ninterval_minutes=15\nca_file=/etc/ca.pem\n",
        &why);
    ASSERT_TRUE(openldap) << qPrintable(why);
    // Without a preset the login attribute is uid, and department=ou sets the department
    // attribute.
    EXPECT_EQ(openldap->attributes.login, QStringLiteral("uid"));
    EXPECT_EQ(openldap->attributes.department, QStringLiteral("ou"));
    EXPECT_TRUE(openldap->startTls);
    EXPECT_EQ(openldap->pageSize, 250);
    EXPECT_EQ(openldap->intervalMinutes, 15);
    EXPECT_EQ(openldap->caFile, QStringLiteral("/etc/ca.pem"));
    EXPECT_EQ(openldap->base, QStringLiteral("ou=people,dc=example,dc=org"));

    // DNs unquoted, as administrators write them: their commas are kept.
    const auto unquoted = read("[directory]\nuri=ldaps://x\nbase=ou=people,dc=example,dc=org\n"
                               "bind_dn=cn=reader,ou=services,dc=example,dc=org\n",
        &why);
    ASSERT_TRUE(unquoted) << qPrintable(why);
    EXPECT_EQ(unquoted->base, QStringLiteral("ou=people,dc=example,dc=org"));
    EXPECT_EQ(unquoted->bindDn, QStringLiteral("cn=reader,ou=services,dc=example,dc=org"));

    // Each refused file gives part of the expected reason: a missing uri or base, an unknown
    // preset, a zero page size, or a timeout that is not a number.
    const QList<std::pair<QByteArray, const char*>> refused{
        {"[directory]\nbase=dc=x\n", "lack uri"},
        {"[directory]\nuri=ldaps://x\n", "lack base"},
        {"[directory]\npreset=novell\nuri=ldaps://x\nbase=dc=x\n", "preset must be"},
        {"[directory]\nuri=ldaps://x\nbase=dc=x\npage_size=0\n", "page_size must be a number from 1"},
        {"[directory]\nuri=ldaps://x\nbase=dc=x\ntimeout=soon\n", "timeout must be a number"},
    };
    for (const auto& [text, says] : refused) {
        SCOPED_TRACE(text.constData());
        why.clear();
        EXPECT_FALSE(read(text, &why));
        EXPECT_TRUE(why.contains(QLatin1String(says))) << qPrintable(why);
    }
    EXPECT_FALSE(ReadDirectorySettings(dir.filePath(QStringLiteral("missing.ini")), &why));
    EXPECT_TRUE(why.contains(QLatin1String("cannot read"))) << qPrintable(why);
}

TEST(DirectorySettingsTest, ThePasswordFileMustBeTheOwnersAlone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("password"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Only the first line is the password, with its CR LF removed; the inner blank stays.
    file.write("s3cret pass\r\nsecond line\n");
    file.close();
    QString why;
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    const std::optional<QByteArray> password = ReadPasswordFile(path, &why);
    ASSERT_TRUE(password) << qPrintable(why);
    EXPECT_EQ(*password, QByteArray("s3cret pass"));

    // Read access for others is refused, even with the owner's bits unchanged.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    EXPECT_FALSE(ReadPasswordFile(path, &why));
    EXPECT_TRUE(why.contains(QLatin1String("may be read by others"))) << qPrintable(why);
    // A missing file is reported as a read failure.
    EXPECT_FALSE(ReadPasswordFile(dir.filePath(QStringLiteral("none")), &why));
    EXPECT_TRUE(why.contains(QLatin1String("cannot read"))) << qPrintable(why);
}

} // namespace
