#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

// People (and, where the site records them, computers and their users) read
// from an LDAP directory or Active Directory, whole or not at all.
namespace corvessa::server::directory {

// Which attribute holds what.
struct DirectoryAttributes {
    QString login;
    QString givenName;
    QString surname;
    QString mail;
    QString department;
    bool operator==(const DirectoryAttributes&) const = default;
};

// sAMAccountName, givenName, sn, mail, department.
DirectoryAttributes ActiveDirectoryAttributes();
// RFC 2307 / inetOrgPerson: uid, givenName, sn, mail, departmentNumber.
DirectoryAttributes OpenLdapAttributes();

struct DirectorySettings {
    // ldaps://HOST[:PORT], or ldap://HOST[:PORT] with startTls: never in clear.
    QString uri;
    bool startTls = false;
    // The CA file the server's certificate is checked against; empty: the
    // system's CAs.
    QString caFile;
    QString bindDn;
    // The bind password, in a file only its owner can read.
    QString passwordFile;
    QString base;
    QString filter = QStringLiteral("(objectClass=person)");
    DirectoryAttributes attributes = OpenLdapAttributes();
    // Computers whose user the directory records (empty base: none read).
    QString computerBase;
    QString computerFilter = QStringLiteral("(objectClass=computer)");
    QString computerNameAttribute = QStringLiteral("cn");
    QString computerUserAttribute = QStringLiteral("managedBy");
    // Entries a page asks for (RFC 2696); Active Directory gives at most 1,000.
    int pageSize = 500;
    // For each network operation.
    int timeoutSeconds = 30;
    // Between scheduled syncs.
    int intervalMinutes = 60;
    bool operator==(const DirectorySettings&) const = default;
};

// The settings from an INI file ([directory] group; see docs/directory.md).
// "preset=ad" or "preset=openldap" picks the attributes, which single keys
// can then change. nullopt, and why, for a file that cannot be used.
std::optional<DirectorySettings> ReadDirectorySettings(const QString& path, QString* why);

// The bind password: the file's first line. Refused, with why, unless only
// its owner may read it and the owner is root or whoever runs the server.
std::optional<QByteArray> ReadPasswordFile(const QString& path, QString* why);

struct DirectoryPerson {
    QString dn;
    QString login;
    QString givenName;
    QString surname;
    QString mail;
    QString department;
    bool operator==(const DirectoryPerson&) const = default;
};

struct DirectoryComputer {
    QString name;
    QString userDn; // the DN of the person who uses it
    bool operator==(const DirectoryComputer&) const = default;
};

struct DirectoryListing {
    QList<DirectoryPerson> people;
    QList<DirectoryComputer> computers;
};

// Longest value kept of any attribute; longer ones are cut.
inline constexpr qsizetype MaxDirectoryValue = 256;
// Most entries read; a directory that has more is refused, not cut.
inline constexpr qsizetype MaxDirectoryEntries = 1000000;

// Connects, binds and reads every person (and computer) page by page.
// Blocks for as long as the directory takes. False, with why, when anything
// fails: `listing` then holds nothing.
bool ReadLdapDirectory(
    const DirectorySettings& settings, const QByteArray& password, DirectoryListing& listing, QString* why);

} // namespace corvessa::server::directory
