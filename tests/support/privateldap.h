#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A throwaway OpenLDAP server for tests: slapd with a configuration of its
// own in a temporary folder, LDAPS and StartTLS on a loopback address with
// a certificate made for it, a size limit of 1,000 entries as Active
// Directory has, stopped (and its files removed) at the end.
namespace corvessa::test {

class PrivateLdap {
public:
    PrivateLdap();
    ~PrivateLdap();
    PrivateLdap(const PrivateLdap&) = delete;
    PrivateLdap& operator=(const PrivateLdap&) = delete;

    // False with error() saying what failed, with the tool's own output.
    bool start();
    void stop();
    QString error() const
    {
        return m_error;
    }

    static QString base()
    {
        return QStringLiteral("dc=example,dc=test");
    }
    static QString adminDn()
    {
        return QStringLiteral("cn=admin,dc=example,dc=test");
    }
    static QByteArray adminPassword()
    {
        return QByteArrayLiteral("secret");
    }
    // ldaps://ADDRESS:PORT
    QString ldapsUri() const;
    // ldap://ADDRESS:PORT, for StartTLS
    QString ldapUri() const;
    // Where LDAPS listens, for a test that puts something in between.
    QString address() const
    {
        return m_address;
    }
    quint16 ldapsPort() const
    {
        return m_ldapsPort;
    }
    // The CA that signed the server's certificate (it is its own).
    QString caFile() const;
    QString folder() const
    {
        return m_folder.path();
    }

    // Runs ldapadd or ldapmodify (-c: on past entries that exist) with
    // `ldif` as the administrator. False with error() on failure.
    bool add(const QByteArray& ldif);
    bool modify(const QByteArray& ldif);

private:
    bool startOn(const QString& address);
    bool runTool(const QString& tool, const QStringList& extra, const QByteArray& ldif);

    QTemporaryDir m_folder;
    QProcess m_slapd;
    QString m_address;
    quint16 m_ldapPort = 0;
    quint16 m_ldapsPort = 0;
    QString m_error;
};

// LDIF for the base, the "people" and "computers" units and `count`
// inetOrgPerson entries "person<N>" (uid, givenName, sn, mail,
// departmentNumber "Department <N % departments>").
QByteArray SeedLdif(int count, int departments);

} // namespace corvessa::test
