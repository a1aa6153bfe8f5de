/*
 * Runs a scheduler of its own as a child cupsd, and optionally a private dbus-daemon, with
 * configs, logs, filters and PPDs under a temporary folder, and drives it with the lp tools and
 * direct IPP requests. start() prepares the folder tree once, fills the config templates with
 * folder and port, spawns cupsd and polls answers() until IPP replies; the first start's port is
 * kept. Each child is tracked by pid and by a pidfd that turns readable when it exits, used in
 * place of a SIGCHLD handler. Failures pass through fail(), which keeps the message with the tail
 * of cupsd's error_log.
 */
#include "tests/support/privatecups.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <cups/cups.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "tests/support/runprogram.h"
#include "tests/support/temphome.h"

// Passed to posix_spawn and execve so each child inherits the test's environment.
extern char** environ;

namespace corvessa::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// StartLimit bounds the wait for cupsd or the bus to come up; EndLimit bounds each wait in
// EndChild, so a child ignoring SIGTERM can take twice EndLimit to be reaped.
constexpr auto StartLimit = 15s;
constexpr auto EndLimit = 15s;

// A port that was free a moment ago: bound and released at once.
int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Binding port 0 lets the kernel pick a free port, which getsockname reads back; any failure
    // yields 0. The socket is closed at once, so the port is only likely to stay free.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Readable once the process has ended; no SIGCHLD handler needed.
int OpenPidfd(pid_t pid)
{
    // Returns -1 when the call fails; every caller checks for a negative descriptor.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout)
{
    pollfd entry{fd, POLLIN, 0};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The remaining time is recomputed on each pass, so retries after EINTR never extend the
        // deadline; a zero timeout makes a single non-blocking check.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = ::poll(&entry, 1, int(std::max<long long>(left.count(), 0)));
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return false;
    }
}

// Runs `argv` with its output appended to `log`; it ends with the test
// process. -1 when it cannot be started.
pid_t Spawn(char* const argv[], const QByteArray& log)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs its own code in a child forked from a process
    // with threads, and may trip over a lock another thread held at the
    // fork; posix_spawn's child runs none of it. (No parent-death signal
    // here: the destructor stops the server.)
    posix_spawn_file_actions_t actions;
    // stdin from /dev/null, stdout appended to the log and stderr a copy of stdout, as in the fork
    // branch below.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, mapped here to -1; argv[0] must be a
    // full path, since no PATH search is done.
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
#else
    // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
    // effect: it would then have been reparented and getppid differs.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. A test that crashes or
        // times out takes its servers with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        // Not our stdio: ctest would wait for the pipes to close.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Any failure here exits with 127 rather than running with the test's descriptors.
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(127);
        // The originals are closed only when above 2, so one that open placed on 0, 1 or 2 is not
        // closed after dup2 made it a standard stream.
        if (in > 2)
            ::close(in);
        if (out > 2)
            ::close(out);
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    // fork's -1 on failure is returned as it is, the same value the spawn branch uses.
    return pid;
#endif
}

// Ends a process started by Spawn: `signal`, then SIGKILL if it lingers.
void EndChild(pid_t& pid, int& pidfd, int signal)
{
    // pid <= 0 means nothing is running, so a second stop after the first reset pid does nothing.
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    // Without a pidfd there is no timed wait and no escalation, and the blocking waitpid below
    // waits as long as the child lives; SIGKILL is never sent twice.
    if (pidfd >= 0 && !WaitReadable(pidfd, EndLimit) && signal != SIGKILL) {
        ::kill(pid, SIGKILL);
        WaitReadable(pidfd, EndLimit);
    }
    int status = 0;
    // Reaps the child so no zombie is left; retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (pidfd >= 0)
        ::close(pidfd);
    // Resetting both makes isRunning false and later calls no-ops.
    pidfd = -1;
    pid = -1;
}

// Replaces every occurrence: with port 40123, "Port @PORT@" becomes "Port 40123".
QByteArray Fill(QByteArray text, const QString& dir, int port)
{
    text.replace("@DIR@", QFile::encodeName(dir));
    text.replace("@PORT@", QByteArray::number(port));
    return text;
}

} // namespace

PrivateCups::PrivateCups()
{
    // Filters run as the "lp" user when cupsd runs as root: every folder
    // down to them must be open to it (but never writable by others).
    QFile::setPermissions(m_dir.path(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther);
}

PrivateCups::~PrivateCups()
{
    // cupsd is stopped before the bus; each call does nothing when its process is not running.
    stop();
    stopBus();
}

void PrivateCups::addDirective(const QByteArray& line)
{
    // Directives accumulate and are appended on every later start, so they last across restarts
    // and cannot be taken back.
    m_directives += line + '\n';
}

void PrivateCups::enableBus()
{
    m_withBus = true;
}

QString PrivateCups::busAddress() const
{
    // Depends only on the flag, not on whether the daemon is up.
    return m_withBus ? QStringLiteral("unix:path=") + folder() + QStringLiteral("/bus/socket") : QString();
}

bool PrivateCups::busRunning() const
{
    // Running means a pid is held and its pidfd is not yet readable; without a pidfd a held pid
    // counts as running.
    return m_busPid > 0 && !(m_busPidfd >= 0 && WaitReadable(m_busPidfd, 0ms));
}

bool PrivateCups::startBus()
{
    // Setting the flag here makes later start() calls bring the bus up too.
    m_withBus = true;
    if (busRunning())
        return true;
    const QString dir = folder() + QStringLiteral("/bus");
    const QString socket = dir + QStringLiteral("/socket");
    QDir().mkpath(dir);
    QFile::setPermissions(dir,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther);
    // A socket left by an earlier daemon is removed so the wait below sees only the new one.
    QFile::remove(socket);
    // cupsd runs its notifier as another user: everyone may connect, send
    // and receive.
    const QByteArray config = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>system</type><listen>unix:path="
        + QFile::encodeName(socket)
        + "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
          "<allow send_type=\"signal\"/><allow receive_type=\"signal\"/>"
          "<allow send_type=\"method_call\"/><allow receive_type=\"method_call\"/>"
          "<allow send_type=\"method_return\"/><allow receive_type=\"method_return\"/>"
          "<allow send_type=\"error\"/><allow receive_type=\"error\"/>"
          "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    writeFile(dir + QStringLiteral("/bus.conf"), config);
    const QByteArray daemon = QByteArrayLiteral("/usr/bin/dbus-daemon");
    const QByteArray option = "--config-file=" + QFile::encodeName(dir + QStringLiteral("/bus.conf"));
    char* argv[] = {const_cast<char*>(daemon.constData()), const_cast<char*>(option.constData()),
        const_cast<char*>("--nofork"), nullptr};
    m_busPid = Spawn(argv, QFile::encodeName(dir + QStringLiteral("/bus.log")));
    if (m_busPid < 0) {
        fail(QStringLiteral("cannot run dbus-daemon"));
        return false;
    }
    m_busPidfd = OpenPidfd(m_busPid);
    const auto deadline = Clock::now() + StartLimit;
    // Waits for the socket to appear, checking every 10 ms whether the daemon has exited, which
    // ends the wait early; without a pidfd the loop only polls for the socket until the deadline.
    while (Clock::now() < deadline) {
        if (QFile::exists(socket)) {
            QFile::setPermissions(socket, QFile::Permissions(0x7777));
            return true;
        }
        if (m_busPidfd >= 0 && WaitReadable(m_busPidfd, 10ms))
            break;
    }
    // On timeout or exit the daemon is killed and reaped, and its own log goes into the error.
    endBus(SIGKILL);
    fail(QStringLiteral("dbus-daemon did not start: ")
        + QString::fromLocal8Bit(readFile(dir + QStringLiteral("/bus.log"))));
    return false;
}

void PrivateCups::endBus(int signal)
{
    EndChild(m_busPid, m_busPidfd, signal);
}

void PrivateCups::stopBus()
{
    endBus(SIGTERM);
}

void PrivateCups::killBus()
{
    endBus(SIGKILL);
}

QString PrivateCups::dataFile(const QString& name)
{
    // CORVESSA_TEST_DATA is a string literal joined to the folder name; the file name is appended
    // unchecked.
    return QStringLiteral(CORVESSA_TEST_DATA "/cups/") + name;
}

QByteArray PrivateCups::server() const
{
    // Always the IPv4 loopback; the port is 0 until the first start picks one.
    return QByteArrayLiteral("127.0.0.1:") + QByteArray::number(m_port);
}

void PrivateCups::fail(const QString& message)
{
    // m_error is replaced, not appended to, so error() describes only the latest failure.
    m_error = message;
    const QByteArray log = QFile::exists(folder() + QStringLiteral("/log/error_log"))
        ? readFile(folder() + QStringLiteral("/log/error_log"))
        : QByteArray();
    const QList<QByteArray> lines = log.split('\n');
    m_error += QStringLiteral("\n--- cupsd error_log (last lines):\n");
    // Only the last 20 elements of the split log: a 50-element split gives elements 30 to 49.
    for (qsizetype i = std::max<qsizetype>(0, lines.size() - 20); i < lines.size(); ++i)
        m_error += QString::fromLocal8Bit(lines[i]) + QLatin1Char('\n');
}

bool PrivateCups::prepare()
{
    const QString dir = folder();
    for (const char* sub : {"etc/ppd", "spool/tmp", "cache", "run", "log", "filters", "ppd"}) {
        // mkpath also succeeds when the folder already exists, so a second prepare is harmless.
        if (!QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(sub))) {
            fail(QStringLiteral("cannot make folders under ") + dir);
            return false;
        }
    }
    const QString filters = dir + QStringLiteral("/filters");
    const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
        | QFile::ReadOther | QFile::ExeOther;
    QFile::setPermissions(filters, open);
    // The filter scripts are copied from the data folder and made readable and executable by
    // everyone, for the reason the constructor gives.
    for (const char* filter : {"pagecount", "slowpages"}) {
        const QString target = filters + QLatin1Char('/') + QLatin1String(filter);
        writeFile(target, readFile(dataFile(QLatin1String(filter))));
        QFile::setPermissions(target, open);
    }
    for (const char* ppd : {"pagecount.ppd", "slow.ppd"}) {
        QByteArray text = readFile(dataFile(QLatin1String(ppd)));
        // The PPDs name their filter through @FILTERDIR@, pointed here at this folder's copies.
        text.replace("@FILTERDIR@", QFile::encodeName(filters));
        writeFile(dir + QStringLiteral("/ppd/") + QLatin1String(ppd), text);
    }
    // Set only after every folder was made, so a failed prepare is tried again by the next start.
    m_prepared = true;
    return true;
}

bool PrivateCups::start()
{
    // A running scheduler is left as it is: its config is not rewritten and new directives wait
    // for a restart.
    if (isRunning())
        return true;
    if (!m_dir.isValid()) {
        fail(QStringLiteral("no temporary folder"));
        return false;
    }
    if (!m_prepared && !prepare())
        return false;
    // The first start picks the port; another process may grab it between
    // the probe and cupsd's bind, so a first start may try a few.
    const bool choosePort = m_port == 0;
    for (int attempt = 0; attempt < (choosePort ? 3 : 1); ++attempt) {
        if (choosePort)
            m_port = FreeLoopbackPort();
        const QString dir = folder();
        // Rewritten on each attempt so a newly picked port lands in both files; directives follow
        // the template's own lines.
        writeFile(dir + QStringLiteral("/etc/cupsd.conf"),
            Fill(readFile(dataFile(QStringLiteral("cupsd.conf.in"))) + m_directives, dir, m_port));
        QByteArray files = Fill(readFile(dataFile(QStringLiteral("cups-files.conf.in"))), dir, m_port);
        if (m_withBus) {
            // startBus returns at once when the bus is already up, so restarts reuse it.
            if (!startBus())
                return false;
            // The notifier finds the bus through its environment.
            files += "SetEnv DBUS_SYSTEM_BUS_ADDRESS " + busAddress().toLocal8Bit() + '\n';
        }
        writeFile(dir + QStringLiteral("/etc/cups-files.conf"), files);

        const QByteArray cupsd = QByteArrayLiteral(CORVESSA_CUPSD);
        const QByteArray conf = QFile::encodeName(dir + QStringLiteral("/etc/cupsd.conf"));
        const QByteArray filesPath = QFile::encodeName(dir + QStringLiteral("/etc/cups-files.conf"));
        const QByteArray out = QFile::encodeName(dir + QStringLiteral("/log/cupsd.out"));
        // -f keeps cupsd in the foreground, so the spawned pid is the scheduler itself and its
        // pidfd follows it.
        char* argv[] = {const_cast<char*>(cupsd.constData()), const_cast<char*>("-f"), const_cast<char*>("-c"),
            const_cast<char*>(conf.constData()), const_cast<char*>("-s"), const_cast<char*>(filesPath.constData()),
            nullptr};
        const pid_t pid = Spawn(argv, out);
        if (pid < 0) {
            fail(QStringLiteral("cannot run %1: %2").arg(QString::fromLocal8Bit(cupsd), QString::number(errno)));
            return false;
        }
        m_pid = pid;
        m_pidfd = OpenPidfd(pid);
        // Without a pidfd start-up cannot tell an exit from a slow start, so the child is killed.
        if (m_pidfd < 0) {
            endProcess(SIGKILL);
            fail(QStringLiteral("pidfd_open failed"));
            return false;
        }

        // Poll until it answers IPP, or until it gives up.
        const auto deadline = Clock::now() + StartLimit;
        bool exited = false;
        // Each pass makes a connection attempt of up to one second and an IPP request, then
        // watches the pidfd for 20 ms.
        while (Clock::now() < deadline) {
            if (answers())
                return true;
            if (WaitReadable(m_pidfd, 20ms)) {
                exited = true;
                break;
            }
        }
        // Killed in both cases before the message is recorded.
        endProcess(SIGKILL);
        fail(exited ? QStringLiteral("cupsd ended during start-up on port %1").arg(m_port)
                    : QStringLiteral("cupsd did not answer on port %1").arg(m_port));
        // A hang gives up at once; only an exit during start-up, perhaps because another process
        // took the port, moves on to the next attempt, and only while the port is being chosen.
        // With a fixed port the loop has one pass.
        if (!exited)
            return false;
    }
    return false;
}

bool PrivateCups::answers() const
{
    // A blocking IPv4 connection with a one-second timeout and no TLS.
    http_t* http = httpConnect2("127.0.0.1", m_port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 1000, nullptr);
    if (!http)
        return false;
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
    // cupsDoRequest takes ownership of the request; any reply, whatever its IPP status, counts as
    // the scheduler answering.
    ipp_t* answer = cupsDoRequest(http, request, "/");
    const bool reached = answer != nullptr;
    ippDelete(answer);
    httpClose(http);
    return reached;
}

void PrivateCups::endProcess(int signal)
{
    EndChild(m_pid, m_pidfd, signal);
}

void PrivateCups::stop()
{
    endProcess(SIGTERM);
}

void PrivateCups::kill()
{
    endProcess(SIGKILL);
}

bool PrivateCups::isRunning() const
{
    return m_pid > 0 && !(m_pidfd >= 0 && WaitReadable(m_pidfd, 0ms));
}

bool PrivateCups::run(const QString& program, const QStringList& arguments, QByteArray* output)
{
    const ProgramRun ran
        = RunProgram(program, arguments, {QStringLiteral("LC_ALL=C"), QStringLiteral("CUPS_SERVER=")}, 30000);
    if (output)
        *output = ran.output;
    if (!ran.finished || ran.exitCode != 0) {
        fail(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(" failed: ")
            + (ran.error.isEmpty() ? QString() : ran.error + QStringLiteral("; "))
            + QString::fromLocal8Bit(ran.output));
        return false;
    }
    return true;
}

bool PrivateCups::addQueue(const QString& name, Queue kind, const QStringList& options)
{
    QStringList arguments{QStringLiteral("-h"), QString::fromLatin1(server()), QStringLiteral("-p"), name,
        QStringLiteral("-E"), QStringLiteral("-v"), QStringLiteral("file:///dev/null")};
    // A raw queue gets no -P, so no PPD and no filter; the other kinds use the PPDs prepare wrote.
    if (kind != Queue::Raw) {
        arguments << QStringLiteral("-P")
                  << folder()
                + (kind == Queue::Count ? QStringLiteral("/ppd/pagecount.ppd") : QStringLiteral("/ppd/slow.ppd"));
    }
    for (const QString& option : options)
        arguments << QStringLiteral("-o") << option;
    return run(QStringLiteral("lpadmin"), arguments);
}

bool PrivateCups::deleteQueue(const QString& name)
{
    return run(
        QStringLiteral("lpadmin"), {QStringLiteral("-h"), QString::fromLatin1(server()), QStringLiteral("-x"), name});
}

bool PrivateCups::disableQueue(const QString& name)
{
    return run(QStringLiteral("cupsdisable"), {QStringLiteral("-h"), QString::fromLatin1(server()), name});
}

bool PrivateCups::enableQueue(const QString& name)
{
    return run(QStringLiteral("cupsenable"), {QStringLiteral("-h"), QString::fromLatin1(server()), name});
}

int PrivateCups::submit(const QString& printer, const QString& file, const QString& title, int copies,
    const QString& user, const QStringList& options, const QString& via)
{
    // An empty via means server(); -U is added only for a non-empty user, and the file goes last
    // after the options.
    QStringList arguments{QStringLiteral("-h"), via.isEmpty() ? QString::fromLatin1(server()) : via,
        QStringLiteral("-d"), printer, QStringLiteral("-n"), QString::number(copies), QStringLiteral("-t"), title};
    if (!user.isEmpty())
        arguments << QStringLiteral("-U") << user;
    for (const QString& option : options)
        arguments << QStringLiteral("-o") << option;
    arguments << file;
    return submitWith(arguments);
}

int PrivateCups::submitFiles(const QString& printer, const QStringList& files, const QString& title, int copies)
{
    return submitWith(QStringList{QStringLiteral("-h"), QString::fromLatin1(server()), QStringLiteral("-d"), printer,
                          QStringLiteral("-n"), QString::number(copies), QStringLiteral("-t"), title}
        + files);
}

int PrivateCups::submitWith(const QStringList& arguments)
{
    QByteArray output;
    if (!run(QStringLiteral("lp"), arguments, &output))
        return 0;
    // "request id is PRINTER-ID (1 file(s))"; the printer's name may hold dashes.
    static const QRegularExpression pattern(QStringLiteral("request id is .*-(\\d+) \\("));
    const QRegularExpressionMatch match = pattern.match(QString::fromLocal8Bit(output));
    if (!match.hasMatch()) {
        fail(QStringLiteral("lp said: ") + QString::fromLocal8Bit(output));
        return 0;
    }
    return match.captured(1).toInt();
}

int PrivateCups::submitBytes(
    const QString& printer, const QString& file, const QByteArray& title, const QByteArray& user)
{
    // A five-second connection; the title and user bytes go into the request unchanged.
    http_t* http = httpConnect2("127.0.0.1", m_port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http) {
        fail(QStringLiteral("no connection to cupsd"));
        return 0;
    }
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    // The printer name is sent as UTF-8 in the queue's URI.
    const QByteArray uri = QByteArrayLiteral("ipp://localhost/printers/") + printer.toUtf8();
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.constData());
    // cupsDoFileRequest sends the file as the document and takes ownership of the request.
    ipp_t* answer = cupsDoFileRequest(http, request, "/", QFile::encodeName(file).constData());
    int job = 0;
    // Any status up to successful-ok-events-complete counts as accepted; a reply without a job-id
    // leaves job 0 and records cupsLastErrorString.
    if (answer && ippGetStatusCode(answer) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        ipp_attribute_t* id = ippFindAttribute(answer, "job-id", IPP_TAG_INTEGER);
        job = id ? ippGetInteger(id, 0) : 0;
    }
    if (job <= 0)
        fail(QStringLiteral("Print-Job refused: ") + QString::fromUtf8(cupsLastErrorString()));
    ippDelete(answer);
    httpClose(http);
    return job;
}

QByteArray PrivateCups::jobAttribute(int jobId, const char* name) const
{
    http_t* http = httpConnect2("127.0.0.1", m_port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http)
        return {};
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    // requested-attributes narrows the reply to this one attribute; IPP_TAG_ZERO below accepts it
    // whatever its value tag.
    const QByteArray uri = "ipp://localhost/jobs/" + QByteArray::number(jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, name);
    ipp_t* answer = cupsDoRequest(http, request, "/");
    QByteArray value;
    if (ipp_attribute_t* attribute = answer ? ippFindAttribute(answer, name, IPP_TAG_ZERO) : nullptr) {
        // Text longer than the 1024-byte buffer is cut short by ippAttributeString.
        char text[1024] = {};
        ippAttributeString(attribute, text, sizeof text);
        value = text;
    }
    ippDelete(answer);
    httpClose(http);
    return value;
}

bool PrivateCups::cancel(int jobId)
{
    return run(QStringLiteral("cancel"), {QStringLiteral("-h"), QString::fromLatin1(server()), QString::number(jobId)});
}

int PrivateCups::subscriptionCount(const QString& printer) const
{
    http_t* http = httpConnect2("127.0.0.1", m_port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http)
        return -1;
    // Asked of the scheduler itself, cupsd lists every subscription; those
    // of one printer carry its URI.
    ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    // my-subscriptions false asks for every user's subscriptions, not only those of cupsUser().
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 0);
    ipp_t* answer = cupsDoRequest(http, request, "/");
    // -1 stays for a missing reply or an error status other than not-found.
    int count = -1;
    if (answer && ippGetStatusCode(answer) == IPP_STATUS_ERROR_NOT_FOUND) {
        count = 0; // cupsd's answer when there is none
    } else if (answer && ippGetStatusCode(answer) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        count = 0;
        const QByteArray suffix = "/printers/" + printer.toUtf8();
        bool open = false;
        QByteArray printerUri;
        // Closes the subscription being read: it counts when no printer was asked for, when it has
        // no notify-printer-uri (a scheduler-wide one), or when its URI ends in /printers/NAME.
        const auto flush = [&] {
            if (open && (printer.isEmpty() || printerUri.isEmpty() || printerUri.endsWith(suffix)))
                ++count;
            open = false;
            printerUri.clear();
        };
        for (ipp_attribute_t* a = ippFirstAttribute(answer); a; a = ippNextAttribute(answer)) {
            const char* name = ippGetName(a);
            // An attribute outside the subscription group, or an unnamed separator between groups,
            // ends the current subscription.
            if (ippGetGroupTag(a) != IPP_TAG_SUBSCRIPTION || !name) {
                flush();
                continue;
            }
            open = true;
            if (std::strcmp(name, "notify-printer-uri") == 0)
                printerUri = ippGetString(a, 0, nullptr);
        }
        // The last subscription has no separator after it, so it is counted here.
        flush();
    }
    ippDelete(answer);
    httpClose(http);
    return count;
}

} // namespace corvessa::test
