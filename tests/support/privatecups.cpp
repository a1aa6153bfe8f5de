#include "tests/support/privatecups.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <QProcess>
#include <QRegularExpression>

#include "tests/support/temphome.h"

extern char** environ;

namespace corvessa::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto StartLimit = 15s;
constexpr auto EndLimit = 15s;

// A port that was free a moment ago: bound and released at once.
int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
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
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout)
{
    pollfd entry{fd, POLLIN, 0};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = ::poll(&entry, 1, int(std::max<long long>(left.count(), 0)));
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return false;
    }
}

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
    stop();
}

QString PrivateCups::dataFile(const QString& name)
{
    return QStringLiteral(CORVESSA_TEST_DATA "/cups/") + name;
}

QByteArray PrivateCups::server() const
{
    return QByteArrayLiteral("127.0.0.1:") + QByteArray::number(m_port);
}

void PrivateCups::fail(const QString& message)
{
    m_error = message;
    const QByteArray log = QFile::exists(folder() + QStringLiteral("/log/error_log"))
        ? readFile(folder() + QStringLiteral("/log/error_log"))
        : QByteArray();
    const QList<QByteArray> lines = log.split('\n');
    m_error += QStringLiteral("\n--- cupsd error_log (last lines):\n");
    for (qsizetype i = std::max<qsizetype>(0, lines.size() - 20); i < lines.size(); ++i)
        m_error += QString::fromLocal8Bit(lines[i]) + QLatin1Char('\n');
}

bool PrivateCups::prepare()
{
    const QString dir = folder();
    for (const char* sub : {"etc/ppd", "spool/tmp", "cache", "run", "log", "filters", "ppd"}) {
        if (!QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(sub))) {
            fail(QStringLiteral("cannot make folders under ") + dir);
            return false;
        }
    }
    const QString filters = dir + QStringLiteral("/filters");
    const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
        | QFile::ReadOther | QFile::ExeOther;
    QFile::setPermissions(filters, open);
    for (const char* filter : {"pagecount", "slowpages"}) {
        const QString target = filters + QLatin1Char('/') + QLatin1String(filter);
        writeFile(target, readFile(dataFile(QLatin1String(filter))));
        QFile::setPermissions(target, open);
    }
    for (const char* ppd : {"pagecount.ppd", "slow.ppd"}) {
        QByteArray text = readFile(dataFile(QLatin1String(ppd)));
        text.replace("@FILTERDIR@", QFile::encodeName(filters));
        writeFile(dir + QStringLiteral("/ppd/") + QLatin1String(ppd), text);
    }
    m_prepared = true;
    return true;
}

bool PrivateCups::start()
{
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
        writeFile(dir + QStringLiteral("/etc/cupsd.conf"),
            Fill(readFile(dataFile(QStringLiteral("cupsd.conf.in"))), dir, m_port));
        writeFile(dir + QStringLiteral("/etc/cups-files.conf"),
            Fill(readFile(dataFile(QStringLiteral("cups-files.conf.in"))), dir, m_port));

        const QByteArray cupsd = QByteArrayLiteral(CORVESSA_CUPSD);
        const QByteArray conf = QFile::encodeName(dir + QStringLiteral("/etc/cupsd.conf"));
        const QByteArray files = QFile::encodeName(dir + QStringLiteral("/etc/cups-files.conf"));
        const QByteArray out = QFile::encodeName(dir + QStringLiteral("/log/cupsd.out"));
        char* argv[] = {const_cast<char*>(cupsd.constData()), const_cast<char*>("-f"), const_cast<char*>("-c"),
            const_cast<char*>(conf.constData()), const_cast<char*>("-s"), const_cast<char*>(files.constData()),
            nullptr};
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls until exec. A test that crashes or
            // times out takes its scheduler with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(127);
            // Not our stdio: ctest would wait for the pipes to close.
            const int in = ::open("/dev/null", O_RDONLY);
            const int log = ::open(out.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (in < 0 || log < 0 || ::dup2(in, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0)
                ::_exit(127);
            if (in > 2)
                ::close(in);
            if (log > 2)
                ::close(log);
            ::execve(cupsd.constData(), argv, environ);
            ::_exit(127);
        }
        if (pid < 0) {
            fail(QStringLiteral("cannot run %1: %2").arg(QString::fromLocal8Bit(cupsd), QString::number(errno)));
            return false;
        }
        m_pid = pid;
        m_pidfd = OpenPidfd(pid);
        if (m_pidfd < 0) {
            endProcess(SIGKILL);
            fail(QStringLiteral("pidfd_open failed"));
            return false;
        }

        // Poll until it answers IPP, or until it gives up.
        const auto deadline = Clock::now() + StartLimit;
        bool exited = false;
        while (Clock::now() < deadline) {
            if (answers())
                return true;
            if (WaitReadable(m_pidfd, 20ms)) {
                exited = true;
                break;
            }
        }
        endProcess(SIGKILL);
        fail(exited ? QStringLiteral("cupsd ended during start-up on port %1").arg(m_port)
                    : QStringLiteral("cupsd did not answer on port %1").arg(m_port));
        if (!exited)
            return false;
    }
    return false;
}

bool PrivateCups::answers() const
{
    http_t* http = httpConnect2("127.0.0.1", m_port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 1000, nullptr);
    if (!http)
        return false;
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
    ipp_t* answer = cupsDoRequest(http, request, "/");
    const bool reached = answer != nullptr;
    ippDelete(answer);
    httpClose(http);
    return reached;
}

void PrivateCups::endProcess(int signal)
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, signal);
    if (m_pidfd >= 0 && !WaitReadable(m_pidfd, EndLimit) && signal != SIGKILL) {
        ::kill(m_pid, SIGKILL);
        WaitReadable(m_pidfd, EndLimit);
    }
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pidfd = -1;
    m_pid = -1;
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
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    environment.remove(QStringLiteral("CUPS_SERVER"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        fail(program + QStringLiteral(" did not finish"));
        return false;
    }
    const QByteArray text = process.readAll();
    if (output)
        *output = text;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        fail(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(" failed: ")
            + QString::fromLocal8Bit(text));
        return false;
    }
    return true;
}

bool PrivateCups::addQueue(const QString& name, Queue kind, const QStringList& options)
{
    QStringList arguments{QStringLiteral("-h"), QString::fromLatin1(server()), QStringLiteral("-p"), name,
        QStringLiteral("-E"), QStringLiteral("-v"), QStringLiteral("file:///dev/null")};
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
    const QString& user, const QStringList& options)
{
    QStringList arguments{QStringLiteral("-h"), QString::fromLatin1(server()), QStringLiteral("-d"), printer,
        QStringLiteral("-n"), QString::number(copies), QStringLiteral("-t"), title};
    if (!user.isEmpty())
        arguments << QStringLiteral("-U") << user;
    for (const QString& option : options)
        arguments << QStringLiteral("-o") << option;
    arguments << file;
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
    http_t* http = httpConnect2("127.0.0.1", m_port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http) {
        fail(QStringLiteral("no connection to cupsd"));
        return 0;
    }
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    const QByteArray uri = QByteArrayLiteral("ipp://localhost/printers/") + printer.toUtf8();
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.constData());
    ipp_t* answer = cupsDoFileRequest(http, request, "/", QFile::encodeName(file).constData());
    int job = 0;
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

bool PrivateCups::cancel(int jobId)
{
    return run(QStringLiteral("cancel"), {QStringLiteral("-h"), QString::fromLatin1(server()), QString::number(jobId)});
}

int PrivateCups::subscriptionCount(const QString& printer) const
{
    http_t* http = httpConnect2("127.0.0.1", m_port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http)
        return -1;
    ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    const QByteArray uri = QByteArrayLiteral("ipp://localhost/printers/") + printer.toUtf8();
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 0);
    ipp_t* answer = cupsDoRequest(http, request, "/");
    int count = -1;
    // "Not found" is cupsd's answer for a printer with none.
    if (answer && ippGetStatusCode(answer) == IPP_STATUS_ERROR_NOT_FOUND) {
        count = 0;
    } else if (answer && ippGetStatusCode(answer) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        count = 0;
        for (ipp_attribute_t* a = ippFirstAttribute(answer); a; a = ippNextAttribute(answer)) {
            if (ippGetName(a) && std::strcmp(ippGetName(a), "notify-subscription-id") == 0)
                ++count;
        }
    }
    ippDelete(answer);
    httpClose(http);
    return count;
}

} // namespace corvessa::test
