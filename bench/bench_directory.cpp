// The directory sync on a generated directory: a private slapd with N people
// (one department for every 125), read over LDAPS page by page into an SQLite
// file and into a private PostgreSQL database. For each size and store, the
// first sync's wall time and peak resident memory, measured on the
// `corvessaserver directory-sync` child itself, next to `ldapsearch` reading
// the same entries the same way; then a second sync with nothing changed,
// which must say so and write nothing.
//
// Usage: bench_directory [--people N[,N...]] [--stores sqlite,postgres]
//   --people  directory sizes (default 5000,50000)
//   --stores  which stores (default both)
// The directory is loaded with slapadd before slapd starts: quicker than
// adding 50,000 entries over the network, and nothing of ours to measure.
#include <sqlite3.h>

#include <libpq-fe.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "tests/support/privateldap.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/runprogram.h"

using namespace corvessa;
using Clock = std::chrono::steady_clock;

namespace {

// Paths to the server, ldapsearch and slapadd, taken from macros the build defines.
const QString ServerPath = QStringLiteral(CORVESSA_SERVER_PATH);
const QString LdapsearchPath = QStringLiteral(CORVESSA_LDAPSEARCH);
const QString SlapaddPath = QStringLiteral(CORVESSA_SLAPADD);
// A sync that takes longer than this is stuck, not slow.
constexpr int ChildTimeoutMs = 30 * 60 * 1000;

// Outcome of one RunMeasured call. When the spawn itself fails, ok stays false, both figures stay
// 0 and output holds the error text.
struct ChildRun {
    bool ok = false; // started, ended by itself with status 0
    // Milliseconds from just before posix_spawn to just after wait4 reaps the child, so exec and
    // loading are included.
    double wallMs = 0;
    // The reaped child's own ru_maxrss, never this benchmark's own memory.
    long peakKib = 0;
    QByteArray output; // standard output and error
};

// Runs a program to its end as a child of this process and measures it
// alone: wall time from the spawn to its exit (a pidfd, no polling loop) and
// its own ru_maxrss from wait4(). `outputPath` empty: standard output goes
// into ChildRun::output with standard error.
ChildRun RunMeasured(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
    const QString& logPath, const QString& outputPath = {})
{
    ChildRun run;
    // argv[0] is the program in file-name encoding and the arguments are UTF-8. The byte arrays
    // must outlive posix_spawn, because argv only points into them.
    std::vector<QByteArray> argumentBytes{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        argumentBytes.push_back(argument.toUtf8());
    std::vector<char*> argv;
    argv.reserve(argumentBytes.size() + 1);
    for (QByteArray& bytes : argumentBytes)
        argv.push_back(bytes.data());
    // posix_spawn needs both pointer arrays to end with a null entry.
    argv.push_back(nullptr);
    // The child gets exactly these NAME=value strings as its whole environment, not this
    // process's.
    std::vector<QByteArray> environmentBytes;
    for (const QString& entry : environment.toStringList())
        environmentBytes.push_back(entry.toUtf8());
    std::vector<char*> envp;
    envp.reserve(environmentBytes.size() + 1);
    for (QByteArray& bytes : environmentBytes)
        envp.push_back(bytes.data());
    envp.push_back(nullptr);

    const QByteArray log = QFile::encodeName(logPath);
    // Used only when outputPath is given; otherwise standard output shares the log through dup2
    // below.
    const QByteArray out = QFile::encodeName(outputPath.isEmpty() ? logPath : outputPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard input comes from /dev/null so a child never waits on a terminal. Standard error is
    // truncated into logPath. Standard output is either duplicated onto that same descriptor or
    // opened on outputPath. The open of descriptor 2 is queued before the dup2 onto 1, and this
    // order matters. For example, the warm ldapsearch run writes its entries to entries.ldif,
    // while its messages go to ldapsearch.log.
    if (outputPath.isEmpty())
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // Started before the spawn so the child's startup counts toward its wall time.
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, which is why strerror takes
    // `spawned`.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.output = "cannot start " + argumentBytes[0] + ": " + QByteArray(std::strerror(spawned));
        return run;
    }
    // The pidfd turns readable when the child ends; wait4() then reaps it
    // with its resource usage.
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    bool timedOut = false;
    if (pidfd >= 0) {
        pollfd watched{pidfd, POLLIN, 0};
        int ready = -1;
        // poll is retried after a signal. A result of 0 means ChildTimeoutMs passed with the child
        // still running.
        do
            ready = ::poll(&watched, 1, ChildTimeoutMs);
        while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        // The killed child is still reaped by wait4 below, so it leaves no zombie, and it is
        // reported as not ok.
        if (ready == 0) {
            ::kill(pid, SIGKILL);
            timedOut = true;
        }
    }
    int status = 0;
    rusage usage{};
    // Blocking reap, retried on EINTR, which fills usage with this one child's figures.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) { }
    run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.peakKib = usage.ru_maxrss; // KiB on Linux
    // Read after the exit. When outputPath is /dev/null, this holds standard error only.
    QFile logFile(logPath);
    if (logFile.open(QIODevice::ReadOnly))
        run.output = logFile.readAll();
    if (timedOut)
        run.output += "\n(killed after " + QByteArray::number(ChildTimeoutMs / 1000) + " s)";
    // A child ended by a signal fails WIFEXITED, so only a normal exit with status 0 counts as ok.
    run.ok = !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Enough of a file's identity to see any write: existence, size and nanosecond mtime, compared
// field by field with the defaulted ==.
struct FileState {
    bool exists = false;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    bool operator==(const FileState&) const = default;
};

// A failed stat, such as for a missing file, gives the all-default state, so two absent files
// compare equal. An mtime of 2 s and 5 ns becomes 2000000005.
FileState StateOf(const QString& path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return {true, qint64(info.st_size), qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

QString Describe(const FileState& state)
{
    return state.exists ? QStringLiteral("%1 bytes, mtime %2 ns").arg(state.size).arg(state.mtimeNs)
                        : QStringLiteral("absent");
}

// Opens without SQLITE_OPEN_CREATE, so a missing file fails rather than being made. Returns the
// first column of the first row, or -1 if opening, preparing or stepping fails. sqlite3_close also
// runs after a failed open, since the handle may still be allocated.
qint64 SqliteCount(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    qint64 count = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

// Owns one libpq connection and finishes it in the destructor. Copying is deleted so two objects
// never finish the same connection.
class PgSession {
public:
    // PQconnectdb blocks until connected or failed; failure shows only through ok().
    explicit PgSession(const QString& conninfo)
        : m_conn(PQconnectdb(conninfo.toUtf8().constData()))
    {
    }
    ~PgSession()
    {
        PQfinish(m_conn);
    }
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;

    bool ok() const
    {
        return PQstatus(m_conn) == CONNECTION_OK;
    }
    // The first column of the first row as a number; -1 on failure.
    qint64 number(const char* sql)
    {
        // A SQL NULL reads as 0, while an error or an empty result stays -1. For example, SELECT
        // count(*) gives its number, and a failed query gives -1.
        PGresult* result = PQexec(m_conn, sql);
        qint64 value = -1;
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0)
            value = PQgetisnull(result, 0, 0) ? 0 : QByteArray(PQgetvalue(result, 0, 0)).toLongLong();
        PQclear(result);
        return value;
    }
    // A backend flushes its table counters as it ends, before it leaves
    // pg_stat_activity: once no other client is on the database, every
    // finished sync's rows are counted. Bounded, and asleep in between.
    bool othersGone()
    {
        // At most 500 checks 20 ms apart, about 10 s of sleep, before giving up.
        for (int i = 0; i < 500; ++i) {
            if (number("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                       " AND backend_type = 'client backend' AND pid <> pg_backend_pid()")
                == 0)
                return true;
            QThread::msleep(20);
        }
        return false;
    }
    // Rows inserted, updated and deleted so far, table by table.
    QMap<QString, qint64> rowWrites()
    {
        // Drops the statistics snapshot this session may have cached, so the query below sees the
        // counters as they are now; the value returned is ignored.
        number("SELECT pg_stat_clear_snapshot()");
        QMap<QString, qint64> rows;
        // The counters are cumulative for the database's life, so only the difference between two
        // calls says what happened in between.
        PGresult* result = PQexec(m_conn, "SELECT relname, n_tup_ins + n_tup_upd + n_tup_del FROM pg_stat_user_tables");
        if (PQresultStatus(result) == PGRES_TUPLES_OK)
            for (int i = 0; i < PQntuples(result); ++i)
                rows.insert(
                    QString::fromUtf8(PQgetvalue(result, i, 0)), QByteArray(PQgetvalue(result, i, 1)).toLongLong());
        PQclear(result);
        return rows;
    }

private:
    PGconn* m_conn;
};

// Everything measured for one store at one size. ok becomes true only when the re-sync is found to
// have written nothing.
struct StoreFigures {
    QString store; // "sqlite" or "postgres"
    bool ok = false;
    // The measured one of two dry runs; see MeasureStore.
    ChildRun dryRun; // before the first sync: the read and the plan, nothing written
    ChildRun first;
    ChildRun again;
    qint64 writes = -1; // found by the re-sync's checks; -1: not known
    // Full wording of each difference, printed to standard error; writeShort is the compact form
    // for the table cell.
    QString writeNote;
    QString writeShort; // what was written, for the table
};

// One directory size, with its seed time, its ldapsearch baseline and one entry per store tried.
struct SizeFigures {
    int people = 0;
    // people / 125, at least 1.
    int departments = 0;
    double seedMs = 0;
    ChildRun ldapsearch;
    QList<StoreFigures> stores;
};

// Permissions are set on the open file before any bytes go in. A short write returns false.
bool WriteFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.setPermissions(permissions))
        return false;
    return file.write(bytes) == bytes.size();
}

// A private slapd holding `people` entries, loaded offline: started once to
// lay out its configuration, stopped, slapadd, started again.
bool SeedDirectory(test::PrivateLdap& ldap, const QString& folder, int people, int departments, double& seedMs)
{
    // seedMs covers both slapd starts, the stop, the LDIF write and slapadd.
    const Clock::time_point start = Clock::now();
    if (!ldap.start()) {
        std::fprintf(stderr, "slapd did not start: %s\n", qPrintable(ldap.error()));
        return false;
    }
    // slapd is stopped because slapadd writes the database files directly.
    ldap.stop();
    const QString ldif = folder + QStringLiteral("/seed.ldif");
    if (!WriteFile(ldif, test::SeedLdif(people, departments), QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(ldif));
        return false;
    }
    // Quick mode, reading the configuration the first start left in slapd's folder, with a
    // ten-minute limit.
    const test::ProgramRun load = test::RunProgram(SlapaddPath,
        {QStringLiteral("-q"), QStringLiteral("-f"), ldap.folder() + QStringLiteral("/slapd.conf"),
            QStringLiteral("-l"), ldif},
        {}, 10 * 60 * 1000);
    // Removed whether or not slapadd succeeded.
    QFile::remove(ldif);
    if (!load.finished || load.exitCode != 0) {
        std::fprintf(stderr, "slapadd failed: %s %s\n", qPrintable(load.error), load.output.constData());
        return false;
    }
    if (!ldap.start()) {
        std::fprintf(stderr, "slapd did not start again: %s\n", qPrintable(ldap.error()));
        return false;
    }
    seedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return true;
}

// "added 5000, changed 0, ..." -> 5000; -1 when the line is not there.
int AddedCount(const QByteArray& output)
{
    // \b keeps a longer word ending in "Synced" from matching. Only the first match is used.
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("\\bSynced: added (\\d+),")).match(QString::fromUtf8(output));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

void Complain(const char* what, const QString& store, int people, const ChildRun& run)
{
    std::fprintf(stderr, "%s (%s, %d people) failed:\n%s\n", what, qPrintable(store), people, run.output.constData());
}

// What a store holds that a sync could write: the SQLite file and its log,
// or PostgreSQL's row counters of each table; the audit log's entries.
struct Snapshot {
    // file and wal are set only for SQLite and stay absent for PostgreSQL. audit -1 means the
    // count could not be read. rowWrites is filled only for PostgreSQL.
    FileState file;
    FileState wal;
    qint64 audit = -1;
    QMap<QString, qint64> rowWrites; // table -> rows inserted, updated, deleted
};

// Lists each way `after` differs from `before`, in words.
QStringList Differences(const Snapshot& before, const Snapshot& after)
{
    QStringList found;
    if (before.file != after.file)
        found << QStringLiteral("database file %1 -> %2").arg(Describe(before.file), Describe(after.file));
    if (before.wal != after.wal)
        found << QStringLiteral("-wal file %1 -> %2").arg(Describe(before.wal), Describe(after.wal));
    // An unreadable audit count is reported even when both sides are -1, so "could not count"
    // never passes for "nothing written".
    if (before.audit < 0 || after.audit != before.audit)
        found << QStringLiteral("audit_log %1 -> %2 entries").arg(before.audit).arg(after.audit);
    // Only tables present in `after` are walked, and a table missing from `before` counts from 0.
    // For example, users going from 5000 to 5003 gives "users +3 rows".
    for (auto it = after.rowWrites.cbegin(); it != after.rowWrites.cend(); ++it)
        if (it.value() != before.rowWrites.value(it.key()))
            found << QStringLiteral("%1 +%2 rows").arg(it.key()).arg(it.value() - before.rowWrites.value(it.key()));
    return found;
}

// The audit delta plus every table's counter delta; audit +1 and users +3 give 4. File changes add
// nothing here.
qint64 RowCount(const Snapshot& before, const Snapshot& after)
{
    qint64 rows = after.audit - before.audit;
    for (auto it = after.rowWrites.cbegin(); it != after.rowWrites.cend(); ++it)
        rows += it.value() - before.rowWrites.value(it.key());
    return rows;
}

// One store, SQLite or PostgreSQL, as the benchmark looks into it.
class Store {
public:
    // An SQLite file.
    explicit Store(const QString& file)
        : m_name(QStringLiteral("sqlite"))
        , m_target(file)
    {
    }
    // A PostgreSQL database.
    Store(const QString& uri, const QString& conninfo)
        : m_name(QStringLiteral("postgres"))
        , m_target(uri)
        , m_session(std::make_unique<PgSession>(conninfo))
    {
    }
    // "sqlite" or "postgres", used for log names and messages.
    QString name() const
    {
        return m_name;
    }
    // The value passed to --db: the SQLite file path or the PostgreSQL URI.
    QString target() const
    {
        return m_target;
    }
    // False when the store cannot be looked into.
    bool take(Snapshot& snapshot)
    {
        // Reset first so a failed take never leaves fields from an earlier snapshot.
        snapshot = {};
        if (!m_session) {
            // Counted before the files are looked at: this connection's
            // close may checkpoint the log, as the server's own does.
            snapshot.audit = SqliteCount(m_target, "SELECT COUNT(*) FROM audit_log");
            snapshot.file = StateOf(m_target);
            snapshot.wal = StateOf(m_target + QStringLiteral("-wal"));
            // For SQLite, success rests on the audit count alone; a missing file or table gives
            // -1.
            return snapshot.audit >= 0;
        }
        // PostgreSQL is looked at only once the sync's own backend has left, so its table counters
        // have been flushed.
        if (!m_session->ok() || !m_session->othersGone())
            return false;
        snapshot.audit = m_session->number("SELECT COUNT(*) FROM audit_log");
        snapshot.rowWrites = m_session->rowWrites();
        // An empty map means the statistics query failed or found no tables, and such a snapshot
        // is not used.
        return snapshot.audit >= 0 && !snapshot.rowWrites.isEmpty();
    }

private:
    QString m_name;
    QString m_target;
    // Null for SQLite; take() uses this to choose which store it is looking at.
    std::unique_ptr<PgSession> m_session;
};

// Runs a dry run, then the first sync, then a second sync that must change nothing. It snapshots
// the store around that second sync, and if anything was written it checks whether a read-only
// command writes the same.
StoreFigures MeasureStore(
    Store& store, const QString& folder, const QStringList& sync, const QProcessEnvironment& environment, int people)
{
    StoreFigures f;
    f.store = store.name();
    const QStringList arguments
        = QStringList{QStringLiteral("directory-sync"), QStringLiteral("--db"), store.target()} + sync;
    // Prefix for this store's logs, such as <folder>/postgres-first.log.
    const QString log = folder + QLatin1Char('/') + store.name();
    // The first dry run makes the store's tables; the second is measured.
    const QStringList dry = arguments + QStringList{QStringLiteral("--dry-run")};
    // The second pass runs only if the first succeeded, so dryRun ends up holding either the
    // failed first run or the measured second one.
    for (int i = 0; i < 2 && (i == 0 || f.dryRun.ok); ++i)
        f.dryRun
            = RunMeasured(ServerPath, dry, environment, log + QStringLiteral("-dry.log"), QStringLiteral("/dev/null"));
    if (!f.dryRun.ok) {
        Complain("the dry run", f.store, people, f.dryRun);
        return f;
    }
    // No outputPath here, so standard output lands in the log and in first.output, where
    // AddedCount looks for the summary line.
    f.first = RunMeasured(ServerPath, arguments, environment, log + QStringLiteral("-first.log"));
    // The first sync must add exactly every person. With 5000 people the output must hold "Synced:
    // added 5000,".
    if (!f.first.ok || AddedCount(f.first.output) != people) {
        Complain("the first sync", f.store, people, f.first);
        return f;
    }
    Snapshot before;
    Snapshot after;
    // Taken after the first sync and before the re-sync, so the comparison covers only the
    // re-sync.
    if (!store.take(before)) {
        std::fprintf(stderr, "cannot look into the %s store after the first sync\n", qPrintable(f.store));
        return f;
    }
    f.again = RunMeasured(ServerPath, arguments, environment, log + QStringLiteral("-again.log"));
    // The re-sync must say in its output that it has nothing to change, as well as exit with 0.
    if (!f.again.ok || !f.again.output.contains("Nothing to change")) {
        Complain("the re-sync", f.store, people, f.again);
        return f;
    }
    if (!store.take(after)) {
        std::fprintf(stderr, "cannot look into the %s store after the re-sync\n", qPrintable(f.store));
        return f;
    }
    const QStringList found = Differences(before, after);
    // At least 1 when anything differs, so a change to the file alone still counts as a write. For
    // example, a changed SQLite mtime with an equal audit count gives RowCount 0, so writes
    // becomes 1.
    f.writes = found.isEmpty() ? 0 : qMax<qint64>(1, RowCount(before, after));
    f.writeNote = found.join(QStringLiteral("; "));
    QStringList what;
    if (before.file != after.file || before.wal != after.wal)
        what << QStringLiteral("file changed");
    if (after.audit != before.audit)
        what << QStringLiteral("audit_log +%1").arg(after.audit - before.audit);
    for (auto it = after.rowWrites.cbegin(); it != after.rowWrites.cend(); ++it)
        if (it.value() != before.rowWrites.value(it.key()))
            what << QStringLiteral("%1 +%2").arg(it.key()).arg(it.value() - before.rowWrites.value(it.key()));
    f.writeShort = what.join(QStringLiteral(", "));
    // ok requires that nothing at all differed, not merely that the row counts are zero.
    f.ok = found.isEmpty();
    if (f.ok)
        return f;
    // Whether opening the store alone writes the same: a command that only
    // reads, measured the same way.
    const QStringList listUsers{QStringLiteral("list-users"), QStringLiteral("--db"), store.target()};
    Snapshot beforeRead;
    Snapshot afterRead;
    // If the store cannot be looked into, the note stays as the re-sync left it.
    if (!store.take(beforeRead))
        return f;
    const ChildRun read = RunMeasured(
        ServerPath, listUsers, environment, log + QStringLiteral("-list.log"), QStringLiteral("/dev/null"));
    // The list-users result is added to the note only when that run succeeded and both snapshots
    // were taken.
    if (read.ok && store.take(afterRead)) {
        const QStringList byReading = Differences(beforeRead, afterRead);
        f.writeNote += QStringLiteral(" (list-users, which only reads, wrote %1)")
                           .arg(byReading.isEmpty() ? QStringLiteral("nothing") : byReading.join(QStringLiteral("; ")));
    }
    return f;
}

// Seeds one directory, measures ldapsearch on it, then measures each requested store. Returns
// false if seeding or ldapsearch fails, or if any store fails, but every store is still attempted.
bool MeasureSize(int people, const QStringList& stores, test::PrivatePostgres* postgres, const QString& work,
    const QProcessEnvironment& environment, SizeFigures& figures)
{
    figures.people = people;
    // 5000 people give 40 departments; 100 people give 0, raised to 1.
    figures.departments = qMax(1, people / 125);
    // One folder per size under the work folder, such as <work>/5000.
    const QString folder = work + QStringLiteral("/%1").arg(people);
    QDir().mkpath(folder);
    // The slapd lives only as long as this function's scope, one per size.
    test::PrivateLdap ldap;
    std::printf("seeding %d people in %d departments...\n", people, figures.departments);
    std::fflush(stdout);
    if (!SeedDirectory(ldap, folder, people, figures.departments, figures.seedMs))
        return false;

    const QString passwordFile = folder + QStringLiteral("/directory.password");
    const QString base = QStringLiteral("ou=people,") + test::PrivateLdap::base();
    const QString filter = QStringLiteral("(objectClass=inetOrgPerson)");
    const QString ini = folder + QStringLiteral("/directory.ini");
    // The ini the server reads through --directory. Its base, filter and bind account match the
    // ldapsearch arguments below.
    const QByteArray settings
        = QStringLiteral("[directory]\npreset=openldap\nuri=%1\nca_file=%2\nbind_dn=%3\n"
                         "password_file=%4\nbase=%5\nfilter=%6\n")
              .arg(ldap.ldapsUri(), ldap.caFile(), test::PrivateLdap::adminDn(), passwordFile, base, filter)
              .toUtf8();
    // No line break: ldapsearch -y takes the whole file as the password.
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Both files are readable and writable by the owner only.
    if (!WriteFile(passwordFile, test::PrivateLdap::adminPassword(), owner) || !WriteFile(ini, settings, owner)) {
        std::fprintf(stderr, "cannot write the settings in %s\n", qPrintable(folder));
        return false;
    }

    // The same read: LDAPS, the same account, base, filter, attributes and
    // pages. Run once first so that both find slapd's cache as warm; that
    // run's entries are counted, the measured one's go to /dev/null.
    QProcessEnvironment searchEnvironment = environment;
    // Lets ldapsearch trust the private slapd's certificate.
    searchEnvironment.insert(QStringLiteral("LDAPTLS_CACERT"), ldap.caFile());
    // -LLL gives bare LDIF, -x a simple bind, and -y the password file. pr=500/noprompt pages 500
    // entries at a time without asking. The trailing names are the attributes to return.
    const QStringList search{QStringLiteral("-LLL"), QStringLiteral("-x"), QStringLiteral("-H"), ldap.ldapsUri(),
        QStringLiteral("-D"), test::PrivateLdap::adminDn(), QStringLiteral("-y"), passwordFile, QStringLiteral("-b"),
        base, QStringLiteral("-E"), QStringLiteral("pr=500/noprompt"), filter, QStringLiteral("uid"),
        QStringLiteral("givenName"), QStringLiteral("sn"), QStringLiteral("mail"), QStringLiteral("departmentNumber")};
    const QString searchLog = folder + QStringLiteral("/ldapsearch.log");
    const QString entries = folder + QStringLiteral("/entries.ldif");
    // The warm run's entries are written to a file so they can be counted.
    const ChildRun warm = RunMeasured(LdapsearchPath, search, searchEnvironment, searchLog, entries);
    figures.ldapsearch = RunMeasured(LdapsearchPath, search, searchEnvironment, searchLog, QStringLiteral("/dev/null"));
    if (!warm.ok || !figures.ldapsearch.ok) {
        // Reports whichever run failed, the warm one first.
        Complain("ldapsearch", QStringLiteral("slapd"), people, warm.ok ? figures.ldapsearch : warm);
        return false;
    }
    QFile read(entries);
    // A leading newline is added so the first entry's "dn: " is counted too; three entries give 3.
    // An unopened file gives -1.
    const qsizetype found = read.open(QIODevice::ReadOnly) ? ('\n' + read.readAll()).count("\ndn: ") : -1;
    // Removed before the check, whatever the count.
    QFile::remove(entries);
    if (found != people) {
        std::fprintf(stderr, "ldapsearch found %lld entries, not %d\n", static_cast<long long>(found), people);
        return false;
    }

    const QStringList sync{QStringLiteral("--directory"), ini};
    bool ok = true;
    // SQLite gets a file in the size's folder. PostgreSQL gets a new database per size, such as
    // directory_5000.
    for (const QString& store : stores) {
        std::unique_ptr<Store> target;
        if (store == QLatin1String("sqlite")) {
            target = std::make_unique<Store>(folder + QStringLiteral("/directory.sqlite"));
        } else {
            const QString name = QStringLiteral("directory_%1").arg(people);
            const QString uri = postgres->createDatabase(name);
            // An empty URI means the database could not be made. That store is skipped, ok turns
            // false and the other stores still run.
            if (uri.isEmpty()) {
                std::fprintf(stderr, "%s\n", qPrintable(postgres->error()));
                ok = false;
                continue;
            }
            target = std::make_unique<Store>(uri, postgres->conninfo(name));
        }
        // The figures are kept even when the store failed, so the table still gets a row for it.
        StoreFigures measured = MeasureStore(*target, folder, sync, environment, people);
        ok = ok && measured.ok;
        if (!measured.writeNote.isEmpty())
            std::fprintf(stderr, "the re-sync (%s, %d people) wrote: %s\n", qPrintable(store), people,
                qPrintable(measured.writeNote));
        figures.stores.append(measured);
    }
    return ok;
}

// Returns 0 instead of dividing by zero, for example when ldapsearch's figures are 0.
double Ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

} // namespace

// Parses options, starts PostgreSQL if needed, measures each size in turn, then prints a table,
// notes and a single RESULT line. Exits with 0 only if every size and store passed.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QList<int> sizes{5000, 50000};
    QStringList stores{QStringLiteral("sqlite"), QStringLiteral("postgres")};
    const QStringList args = application.arguments();
    // Each option needs a value after it, and a repeated option keeps its last value. Non-positive
    // or non-numeric sizes are dropped, so "--people 0,abc,100" leaves just 100.
    for (int i = 1; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == QLatin1String("--people") && hasValue) {
            sizes.clear();
            for (const QString& n : args[++i].split(QLatin1Char(','), Qt::SkipEmptyParts))
                if (n.toInt() > 0)
                    sizes.append(n.toInt());
        } else if (args[i] == QLatin1String("--stores") && hasValue) {
            stores = args[++i].split(QLatin1Char(','), Qt::SkipEmptyParts);
        } else {
            std::fprintf(stderr, "usage: bench_directory [--people N[,N...]] [--stores sqlite,postgres]\n");
            return 2;
        }
    }
    // Any store name other than the two known ones ends the run with status 2 before anything
    // starts.
    for (const QString& store : stores)
        if (store != QLatin1String("sqlite") && store != QLatin1String("postgres")) {
            std::fprintf(stderr, "unknown store %s (sqlite, postgres)\n", qPrintable(store));
            return 2;
        }
    // Also reached when every given size was dropped, as with "--people 0".
    if (sizes.isEmpty() || stores.isEmpty()) {
        std::fprintf(stderr, "nothing to measure\n");
        return 2;
    }

    // Everything made under it goes away when it is destroyed at the end of main.
    QTemporaryDir work;
    if (!work.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // The children read their LDAP settings from a home of their own.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString home = work.filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    environment.insert(QStringLiteral("HOME"), home);

    // Every commit synced, as the SQLite file's are.
    test::PrivatePostgres postgres;
    // PostgreSQL is started only when that store was asked for.
    if (stores.contains(QLatin1String("postgres"))) {
        test::PrivatePostgres::Options options;
        options.durable = true;
        if (!postgres.start(options)) {
            std::fprintf(stderr, "PostgreSQL did not start: %s\n", qPrintable(postgres.error()));
            return 1;
        }
    }

    const Clock::time_point begin = Clock::now();
    bool ok = true;
    QList<SizeFigures> all;
    for (const int people : std::as_const(sizes)) {
        SizeFigures figures;
        const Clock::time_point sizeStart = Clock::now();
        // MeasureSize is called before `&& ok`, so a failed earlier size never skips the later
        // ones.
        ok = MeasureSize(people, stores, &postgres, work.path(), environment, figures) && ok;
        std::printf(
            "%d people measured in %.0f s\n", people, std::chrono::duration<double>(Clock::now() - sizeStart).count());
        std::fflush(stdout);
        // Kept even after a failure, so the table shows whatever was measured.
        all.append(figures);
    }
    // Stopped before printing so the report follows the end of all measuring.
    postgres.stop();

    std::printf("\nDirectory sync over LDAPS from a private slapd (slapadd-loaded), %d cores, every commit synced\n",
        QThread::idealThreadCount());
    // Each row is one size and store; "x time" and "x mem" compare the first sync with ldapsearch.
    std::printf("%-6s %-8s | %10s %9s | %10s %9s | %10s %9s | %6s %6s | %10s %9s | %s\n", "people", "store",
        "first sync", "peak RSS", "dry run", "peak RSS", "ldapsearch", "peak RSS", "x time", "x mem", "re-sync",
        "peak RSS", "re-sync writes");
    QStringList sizeNames;
    for (const int people : std::as_const(sizes))
        sizeNames << QString::number(people);
    // One line of space-separated key=value pairs holding the same figures.
    QString result = QStringLiteral("RESULT bench=directory people=%1 stores=%2")
                         .arg(sizeNames.join(QLatin1Char(',')), stores.join(QLatin1Char(',')));
    for (const SizeFigures& size : std::as_const(all)) {
        result += QStringLiteral(" ldapsearch_%1_ms=%2 ldapsearch_%1_kib=%3 seed_%1_s=%4")
                      .arg(size.people)
                      .arg(size.ldapsearch.wallMs, 0, 'f', 0)
                      .arg(size.ldapsearch.peakKib)
                      .arg(size.seedMs / 1000, 0, 'f', 1);
        for (const StoreFigures& f : size.stores) {
            const double timeRatio = Ratio(f.first.wallMs, size.ldapsearch.wallMs);
            const double memoryRatio = Ratio(double(f.first.peakKib), double(size.ldapsearch.peakKib));
            // "(failed)" covers any failure before the re-sync comparison; otherwise the cell
            // lists what was written.
            const QString writes = f.ok ? QStringLiteral("writes: 0")
                : f.writes < 0          ? QStringLiteral("(failed)")
                                        : QStringLiteral("writes: ") + f.writeShort;
            std::printf("%-6d %-8s | %7.0f ms %5.1f MiB | %7.0f ms %5.1f MiB | %7.0f ms %5.1f MiB | %5.1fx %5.1fx | "
                        "%7.0f ms %5.1f MiB | %s\n",
                size.people, qPrintable(f.store), f.first.wallMs, f.first.peakKib / 1024.0, f.dryRun.wallMs,
                f.dryRun.peakKib / 1024.0, size.ldapsearch.wallMs, size.ldapsearch.peakKib / 1024.0, timeRatio,
                memoryRatio, f.again.wallMs, f.again.peakKib / 1024.0, qPrintable(writes));
            // Prefix for this store's keys, such as pg_50000 or sqlite_5000.
            const QString key = (f.store == QLatin1String("sqlite") ? QStringLiteral("sqlite_") : QStringLiteral("pg_"))
                + QString::number(size.people);
            result += QStringLiteral(" %1_ms=%2 %1_kib=%3 %1_ratio_time=%4 %1_ratio_mem=%5 %1_resync_ms=%6"
                                     " %1_resync_kib=%7 %1_writes=%8 %1_dry_ms=%9")
                          .arg(key)
                          .arg(f.first.wallMs, 0, 'f', 0)
                          .arg(f.first.peakKib)
                          .arg(timeRatio, 0, 'f', 2)
                          .arg(memoryRatio, 0, 'f', 2)
                          .arg(f.again.wallMs, 0, 'f', 0)
                          .arg(f.again.peakKib)
                          .arg(f.ok ? QStringLiteral("0")
                                    : (f.writes < 0 ? QStringLiteral("failed") : QString::number(f.writes)))
                          .arg(f.dryRun.wallMs, 0, 'f', 0);
            result += QStringLiteral(" %1_dry_kib=%2").arg(key).arg(f.dryRun.peakKib);
        }
    }
    for (const SizeFigures& size : std::as_const(all))
        std::printf("%d people: slapd loaded in %.1f s\n", size.people, size.seedMs / 1000);
    std::printf(
        "x time, x mem: the first sync against ldapsearch reading the same entries (-E pr=500)\n"
        "dry run: directory-sync --dry-run before the first sync, on the store's empty tables (read and plan only)\n");
    std::printf("all measured in %.0f s\n", std::chrono::duration<double>(Clock::now() - begin).count());
    std::printf("%s\n", qPrintable(result));
    // Exit status 1 when any sync failed or any re-sync wrote something; the details were printed
    // as they happened.
    if (!ok)
        std::fprintf(stderr, "a sync failed, or the re-sync wrote something (see above)\n");
    return ok ? 0 : 1;
}
