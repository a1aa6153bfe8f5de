/*
 * Runs a private slapd for tests. start asks LoopbackAddress for an address on each attempt.
 * startOn makes a self-signed certificate with openssl, writes slapd.conf into the temporary
 * folder, launches slapd in the foreground and waits until both the plain and the LDAPS port
 * accept TCP connections. add and modify pipe LDIF into the OpenLDAP client tools over LDAPS as
 * the administrator. Failures return false with the reason in m_error, and start reads that text
 * to decide whether another address is worth trying.
 */
#include "tests/support/privateldap.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QThread>

#include "tests/support/loopback.h"
#include "tests/support/runprogram.h"

namespace corvessa::test {
namespace {

// The same ports serve on every address; concurrent runs differ only by the loopback address start
// chooses.
constexpr quint16 LdapPort = 3890;
constexpr quint16 LdapsPort = 6360;

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // True only when the file opened and every byte was written; a short write counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

PrivateLdap::PrivateLdap() = default;

PrivateLdap::~PrivateLdap()
{
    // Ends slapd if it still runs; the QTemporaryDir member then removes the folder along with the
    // certificate, configuration and database inside it.
    stop();
}

QString PrivateLdap::ldapsUri() const
{
    return QStringLiteral("ldaps://%1:%2").arg(m_address).arg(m_ldapsPort);
}

QString PrivateLdap::ldapUri() const
{
    return QStringLiteral("ldap://%1:%2").arg(m_address).arg(m_ldapPort);
}

QString PrivateLdap::caFile() const
{
    return m_folder.filePath(QStringLiteral("cert.pem"));
}

bool PrivateLdap::start()
{
    if (!m_folder.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    // Started before any test runs, the address cannot come from the test's
    // name: the process's own id keeps apart the cases ctest runs side by
    // side, and another attempt takes another address when one is taken.
    const QByteArray purpose = "ldap/" + QByteArray::number(QCoreApplication::applicationPid());
    // Only the "did not listen" error from startOn's port wait leads to another address; an
    // openssl, configuration or launch failure returns at once with its message kept.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (startOn(LoopbackAddress(purpose, attempt)))
            return true;
        if (!m_error.contains(QLatin1String("did not listen")))
            return false;
    }
    return false;
}

bool PrivateLdap::startOn(const QString& address)
{
    m_address = address;
    m_ldapPort = LdapPort;
    m_ldapsPort = LdapsPort;
    const QString dir = m_folder.path();
    // A certificate for the address, its own CA.
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    // Self-signed, with an unencrypted key (-nodes) so slapd reads it unattended; the IP
    // subjectAltName lets a client verify it against the bare address the URIs use.
    openssl.start(QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
            QStringLiteral("-nodes"), QStringLiteral("-keyout"), dir + QStringLiteral("/key.pem"),
            QStringLiteral("-out"), caFile(), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
            QStringLiteral("/CN=%1").arg(m_address), QStringLiteral("-addext"),
            QStringLiteral("subjectAltName=IP:%1").arg(m_address)});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl failed: %1").arg(QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    // %1 is the temporary folder, so the pid file, key, certificate and database all stay inside
    // it; rootdn and rootpw let the administrator bind before any entry exists.
    const QByteArray config = QStringLiteral(R"(include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile %1/slapd.pid
TLSCertificateFile %1/cert.pem
TLSCertificateKeyFile %1/key.pem
sizelimit size.soft=1000 size.hard=1000 size.pr=1000 size.prtotal=unlimited
database mdb
maxsize 1073741824
suffix "%2"
rootdn "%3"
rootpw %4
directory %1/db
index uid eq
)")
                                  .arg(dir, base(), adminDn(), QString::fromLatin1(adminPassword()))
                                  .toUtf8();
    if (!WriteFile(dir + QStringLiteral("/slapd.conf"), config) || !m_folder.isValid()) {
        m_error = QStringLiteral("cannot write slapd.conf");
        return false;
    }
    QDir().mkpath(dir + QStringLiteral("/db"));
    m_slapd.setProcessChannelMode(QProcess::MergedChannels);
    // In the foreground (-d 0), so that this object owns the process.
    m_slapd.start(QStringLiteral(CORVESSA_SLAPD),
        {QStringLiteral("-d"), QStringLiteral("0"), QStringLiteral("-f"), dir + QStringLiteral("/slapd.conf"),
            QStringLiteral("-h"), QStringLiteral("%1/ %2/").arg(ldapUri(), ldapsUri())});
    // Only the launch is awaited here; a slapd that rejects its configuration exits, and the port
    // loop below reports that.
    if (!m_slapd.waitForStarted(10000)) {
        m_error = QStringLiteral("cannot start slapd: %1").arg(m_slapd.errorString());
        return false;
    }
    // Ready once both ports take connections.
    const QDeadlineTimer deadline(20000);
    // The plain port is probed first, then LDAPS, under one 20-second deadline; each probe waits
    // up to 500 ms and is followed by a 50 ms pause.
    for (const quint16 port : {m_ldapPort, m_ldapsPort}) {
        for (;;) {
            QTcpSocket probe;
            probe.connectToHost(m_address, port);
            if (probe.waitForConnected(500))
                break;
            if (m_slapd.state() != QProcess::Running || deadline.hasExpired()) {
                m_error = QStringLiteral("slapd did not listen on %1:%2: %3")
                              .arg(m_address)
                              .arg(port)
                              .arg(QString::fromLocal8Bit(m_slapd.readAll()));
                // Stops a slapd still running, so that m_slapd can be started again by the next
                // attempt.
                stop();
                return false;
            }
            QThread::msleep(50);
        }
    }
    return true;
}

void PrivateLdap::stop()
{
    // StopProcess does nothing when slapd is not running, so the destructor may call it after a
    // failed start.
    StopProcess(m_slapd);
}

bool PrivateLdap::add(const QByteArray& ldif)
{
    return runTool(QStringLiteral("ldapadd"), {}, ldif);
}

bool PrivateLdap::modify(const QByteArray& ldif)
{
    return runTool(QStringLiteral("ldapmodify"), {}, ldif);
}

bool PrivateLdap::runTool(const QString& tool, const QStringList& extra, const QByteArray& ldif)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Makes the client library trust the server's own certificate, for this child only.
    environment.insert(QStringLiteral("LDAPTLS_CACERT"), caFile());
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(tool,
        QStringList{QStringLiteral("-x"), QStringLiteral("-H"), ldapsUri(), QStringLiteral("-D"), adminDn(),
            QStringLiteral("-w"), QString::fromLatin1(adminPassword())}
            + extra);
    if (!process.waitForStarted(10000)) {
        m_error = QStringLiteral("cannot run %1: %2").arg(tool, process.errorString());
        return false;
    }
    // The LDIF goes to the tool's standard input; closing the channel gives it end of input,
    // without which it would wait until the two-minute timeout.
    process.write(ldif);
    process.closeWriteChannel();
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("%1 failed: %2").arg(tool, QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

// The person number i runs from 0 to count-1; with departments 3, person4 is in Department 1, and
// departments of 0 or less put everyone in Department 0, which avoids a division by zero.
QByteArray SeedLdif(int count, int departments)
{
    QByteArray ldif = QStringLiteral(R"(dn: %1
objectClass: dcObject
objectClass: organization
o: Example
dc: example

dn: ou=people,%1
objectClass: organizationalUnit
ou: people

dn: ou=computers,%1
objectClass: organizationalUnit
ou: computers
)")
                          .arg(PrivateLdap::base())
                          .toUtf8();
    for (int i = 0; i < count; ++i) {
        ldif += QStringLiteral(R"(
dn: uid=person%1,ou=people,%2
objectClass: inetOrgPerson
uid: person%1
cn: Given%1 Surname%1
givenName: Given%1
sn: Surname%1
mail: person%1@example.test
departmentNumber: Department %3
)")
                    .arg(i)
                    .arg(PrivateLdap::base())
                    .arg(departments > 0 ? i % departments : 0)
                    .toUtf8();
    }
    return ldif;
}

} // namespace corvessa::test
