/*
 * Runs a throwaway PostgreSQL cluster for tests. start finds the server programs, prepares the
 * data and socket folders in a temporary directory and runs initdb once. startServer then launches
 * postgres on a port picked free and reads its log until the ready line. When run as root,
 * prepareChild makes initdb and the server drop to an unprivileged account before exec. restart
 * reuses the port and options of the last start, and createDatabase issues CREATE DATABASE through
 * libpq and returns a URI built by uri.
 */
#include "tests/support/privatepostgres.h"

#include <csignal>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>

namespace corvessa::test {
namespace {

// The superuser that initdb creates; uri and conninfo connect as it without a password, because
// initdb sets -A trust.
constexpr char SuperUser[] = "corvessa";

// Debian keeps the server programs out of PATH, one folder per version.
QString findBinDir()
{
    // A folder given in the environment wins unchecked. Otherwise the result is the
    // highest-versioned folder holding both programs, then initdb's folder on PATH, else empty,
    // which start reports.
    QString given = qEnvironmentVariable("CORVESSA_PG_BINDIR");
    if (!given.isEmpty())
        return given;
    QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QStringList found = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Numeric order, so 16 comes before 9; names that are not numbers count as 0 and sort last.
    std::sort(found.begin(), found.end(), [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    for (const QString& version : found) {
        QString bin = versions.filePath(version + QStringLiteral("/bin"));
        if (QFile::exists(bin + QStringLiteral("/initdb")) && QFile::exists(bin + QStringLiteral("/postgres")))
            return bin;
    }
    const QString initdb = QStandardPaths::findExecutable(QStringLiteral("initdb"));
    return initdb.isEmpty() ? QString() : QFileInfo(initdb).absolutePath();
}

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

PrivatePostgres::PrivatePostgres()
    : m_binDir(findBinDir())
{
    m_server.setProcessChannelMode(QProcess::MergedChannels);
}

PrivatePostgres::~PrivatePostgres()
{
    stop();
}

// The values are copied into the lambda because it runs in the child after fork and before exec;
// exit code 126 from a failed user change shows up as initdb or postgres failing.
void PrivatePostgres::prepareChild(QProcess& process) const
{
    const bool drop = m_dropPrivileges;
    const uid_t uid = m_uid;
    const gid_t gid = m_gid;
    process.setChildProcessModifier([drop, uid, gid] {
        // setgroups drops root's supplementary groups, and setgid must precede setuid, since once
        // unprivileged the process can no longer change its group.
        if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        // Set after the change of user, which clears it: a test that dies
        // does not leave its database server running.
        ::prctl(PR_SET_PDEATHSIG, SIGINT);
    });
}

bool PrivatePostgres::start(const Options& options)
{
    m_error.clear();
    m_options = options;
    if (m_binDir.isEmpty()) {
        m_error = QStringLiteral("no PostgreSQL server programs (initdb, postgres) found: install Debian's "
                                 "postgresql package (scripts/setup.sh does) or set CORVESSA_PG_BINDIR");
        return false;
    }
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder: %1").arg(m_dir.errorString());
        return false;
    }
    if (::geteuid() == 0) {
        // The passwd record is static storage, so the ids are copied out at once.
        const passwd* account = ::getpwnam("postgres");
        if (!account)
            account = ::getpwnam("nobody");
        if (!account) {
            m_error = QStringLiteral("running as root, and neither a postgres nor a nobody account exists");
            return false;
        }
        m_dropPrivileges = true;
        m_uid = account->pw_uid;
        m_gid = account->pw_gid;
    }
    // The cluster's owner must reach its folders inside ours.
    QFile::setPermissions(m_dir.path(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther);
    // Both folders are owner-only, as PostgreSQL requires of its data folder, and are handed to
    // the dropped account when running as root.
    for (const char* folder : {"data", "socket"}) {
        const QString path = m_dir.filePath(QString::fromLatin1(folder));
        if (!QDir().mkpath(path)
            || (m_dropPrivileges && ::chown(QFile::encodeName(path).constData(), m_uid, m_gid) != 0)
            || !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            m_error = QStringLiteral("cannot prepare %1").arg(path);
            return false;
        }
    }
    if (!runInitdb())
        return false;
    // A port picked free may be taken before the server binds it: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (startServer(freePort()))
            return true;
        // Only a bind error in postgres's log leads to another port; anything else returns with
        // that error.
        if (!m_error.contains(QStringLiteral("could not bind")) && !m_error.contains(QStringLiteral("in use")))
            return false;
    }
    return false;
}

bool PrivatePostgres::runInitdb()
{
    QProcess initdb;
    initdb.setProcessChannelMode(QProcess::MergedChannels);
    prepareChild(initdb);
    initdb.start(m_binDir + QStringLiteral("/initdb"),
        {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-U"),
            QString::fromLatin1(SuperUser), QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-E"),
            QStringLiteral("UTF8"), QStringLiteral("--locale=C"), QStringLiteral("--no-sync")});
    if (!initdb.waitForFinished(120000) || initdb.exitStatus() != QProcess::NormalExit || initdb.exitCode() != 0) {
        m_error = QStringLiteral("initdb failed (exit %1): %2")
                      .arg(initdb.exitCode())
                      .arg(QString::fromLocal8Bit(initdb.readAll()) + initdb.errorString());
        // Kills a hung initdb so that the QProcess is not destroyed while still running.
        initdb.kill();
        initdb.waitForFinished();
        return false;
    }
    return true;
}

bool PrivatePostgres::restart()
{
    stop();
    // The same port is reused, so clients holding the old URI or conninfo find the server again.
    return startServer(m_port);
}

bool PrivatePostgres::startServer(quint16 port)
{
    const Options& options = m_options;
    m_port = port;
    QStringList arguments{QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-k"),
        m_dir.filePath(QStringLiteral("socket")), QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
        QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-N"), QString::number(options.maxConnections)};
    // With fsync and full-page writes off, a crash can lose data, which a throwaway cluster
    // accepts for speed.
    if (!options.durable)
        arguments << QStringLiteral("-c") << QStringLiteral("fsync=off") << QStringLiteral("-c")
                  << QStringLiteral("full_page_writes=off");
    prepareChild(m_server);
    m_server.start(m_binDir + QStringLiteral("/postgres"), arguments);
    QByteArray log;
    const QDeadlineTimer deadline(60000);
    // The server says when it takes connections; wait for that line.
    while (!log.contains("ready to accept connections")) {
        if (m_server.state() == QProcess::NotRunning || deadline.hasExpired()) {
            log += m_server.readAll();
            m_error = QStringLiteral("postgres did not start: %1%2")
                          .arg(QString::fromLocal8Bit(log), m_server.errorString());
            stop();
            return false;
        }
        // Waits at most what is left of the minute; readAll takes whatever has arrived.
        if (m_server.waitForReadyRead(int(deadline.remainingTime())))
            log += m_server.readAll();
    }
    // Later log lines are read and dropped as they come, so the pipe never fills.
    QObject::connect(&m_server, &QProcess::readyRead, &m_server, [this] { m_server.readAll(); });
    return true;
}

void PrivatePostgres::stop()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    QObject::disconnect(&m_server, &QProcess::readyRead, nullptr, nullptr);
    // Fast shutdown: open sessions are ended, the cluster closes cleanly.
    ::kill(pid_t(m_server.processId()), SIGINT);
    if (!m_server.waitForFinished(30000)) {
        m_server.kill();
        m_server.waitForFinished(10000);
    }
}

QString PrivatePostgres::uri(const QString& database) const
{
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3")
        .arg(QString::fromLatin1(SuperUser))
        .arg(m_port)
        .arg(database);
}

QString PrivatePostgres::conninfo(const QString& database) const
{
    return QStringLiteral("host=127.0.0.1 port=%1 user=%2 dbname=%3")
        .arg(m_port)
        .arg(QString::fromLatin1(SuperUser), database);
}

QString PrivatePostgres::createDatabase(const QString& name)
{
    // The name goes into the SQL unquoted, so only plain identifiers pass: tests_1 does, while
    // my-db and 1abc do not.
    if (!QRegularExpression(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$")).match(name).hasMatch()) {
        m_error = QStringLiteral("not a plain database name: %1").arg(name);
        return QString();
    }
    PGconn* conn = PQconnectdb(conninfo(QStringLiteral("postgres")).toUtf8().constData());
    // No query is sent when the connection failed, and PQerrorMessage then holds the reason;
    // template0 gives an empty database, untouched by anything added to template1.
    PGresult* result = PQstatus(conn) == CONNECTION_OK
        ? PQexec(conn, QByteArray("CREATE DATABASE " + name.toLatin1() + " TEMPLATE template0").constData())
        : nullptr;
    const bool created = result && PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!created)
        m_error = QStringLiteral("cannot create database %1: %2").arg(name, QString::fromUtf8(PQerrorMessage(conn)));
    // PQclear accepts null, and PQfinish must run even when the connection failed.
    PQclear(result);
    PQfinish(conn);
    return created ? uri(name) : QString();
}

} // namespace corvessa::test
