// Reading people and computers from a real slapd: paging past its size
// limit, both ways of TLS, and the refusals that must leave nothing read.
#include <gtest/gtest.h>

#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include "server/directory/ldapdirectory.h"
#include "tests/support/privateldap.h"

using namespace corvessa::server::directory;
using corvessa::test::PrivateLdap;
using corvessa::test::SeedLdif;

namespace {

constexpr int People = 5000;
constexpr int Departments = 40;

class LdapDirectoryTest : public ::testing::Test {
protected:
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
        EXPECT_TRUE(listing.computers.isEmpty());
    }
}

TEST_F(LdapDirectoryTest, PagesOfAnySizeGiveTheSameList)
{
    QList<QString> first;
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
        std::sort(logins.begin(), logins.end());
        ASSERT_EQ(logins.size(), People);
        if (first.isEmpty())
            first = logins;
        EXPECT_EQ(logins, first);
    }
    EXPECT_FALSE(first.isEmpty());
}

TEST_F(LdapDirectoryTest, ComputersComeWithTheirUsers)
{
    DirectorySettings s = settings();
    s.computerBase = QStringLiteral("ou=computers,") + PrivateLdap::base();
    s.computerFilter = QStringLiteral("(objectClass=device)");
    s.computerUserAttribute = QStringLiteral("owner");
    DirectoryListing listing;
    QString why;
    ASSERT_TRUE(ReadLdapDirectory(s, PrivateLdap::adminPassword(), listing, &why)) << qPrintable(why);
    std::sort(listing.computers.begin(), listing.computers.end(),
        [](const DirectoryComputer& a, const DirectoryComputer& b) { return a.name < b.name; });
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
        listing.people.append(DirectoryPerson{});
        QString why;
        EXPECT_FALSE(ReadLdapDirectory(s, password, listing, &why));
        EXPECT_TRUE(why.contains(QLatin1String(c.says))) << qPrintable(why);
        EXPECT_TRUE(listing.people.isEmpty());
    }
}

TEST(DirectorySettingsTest, PresetsAndKeysMakeTheSettings)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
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
    EXPECT_EQ(openldap->attributes.login, QStringLiteral("uid"));
    EXPECT_EQ(openldap->attributes.department, QStringLiteral("ou"));
    EXPECT_TRUE(openldap->startTls);
    EXPECT_EQ(openldap->pageSize, 250);
    EXPECT_EQ(openldap->intervalMinutes, 15);
    EXPECT_EQ(openldap->caFile, QStringLiteral("/etc/ca.pem"));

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
    file.write("s3cret pass\r\nsecond line\n");
    file.close();
    QString why;
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    const std::optional<QByteArray> password = ReadPasswordFile(path, &why);
    ASSERT_TRUE(password) << qPrintable(why);
    EXPECT_EQ(*password, QByteArray("s3cret pass"));

    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    EXPECT_FALSE(ReadPasswordFile(path, &why));
    EXPECT_TRUE(why.contains(QLatin1String("may be read by others"))) << qPrintable(why);
    EXPECT_FALSE(ReadPasswordFile(dir.filePath(QStringLiteral("none")), &why));
    EXPECT_TRUE(why.contains(QLatin1String("cannot read"))) << qPrintable(why);
}

} // namespace
