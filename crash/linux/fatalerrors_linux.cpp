#include "crash/fatalerrors.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "crash/crashreport.h"

// Everything the handlers touch is prepared at installation in fixed
// storage: inside a signal handler the heap, locks, Qt and streams may be
// in any state, so the handler only formats into stack buffers and calls
// open, write, close, backtrace_symbols_fd, sigaction and raise.
namespace corvessa {
namespace {

constexpr int FatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr size_t PathLimit = 3072;
constexpr size_t MessageLimit = 512;

char reportPrefix[PathLimit]; // "<folder>/crash-"
char versionText[64];
char exceptionText[MessageLimit]; // set by the terminate handler, read by SIGABRT's
std::atomic<bool> exceptionTextSet{false};
std::atomic<bool> handling{false};
std::terminate_handler previousTerminate = nullptr;
// The handlers run here, so an overflowed stack can still be reported.
alignas(16) char alternateStack[64 * 1024];

// Appends without ever writing past the end; the result stays terminated.
struct Buffer {
    char* data;
    size_t size;
    size_t used = 0;

    void add(const char* text)
    {
        while (*text && used + 1 < size)
            data[used++] = *text++;
        data[used] = '\0';
    }
    void addNumber(unsigned long long value, unsigned base = 10)
    {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 && count < int(sizeof digits));
        char text[sizeof digits + 1];
        for (int i = 0; i < count; ++i)
            text[i] = digits[count - 1 - i];
        text[count] = '\0';
        add(text);
    }
};

const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    default:
        return "signal";
    }
}

void writeAll(int fd, const char* text, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= size_t(written);
    }
}

void writeReport(int signal, const siginfo_t* info)
{
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const pid_t pid = ::getpid();

    char path[PathLimit + 64];
    Buffer name{path, sizeof path};
    name.add(reportPrefix);
    name.addNumber(static_cast<unsigned long long>(now.tv_sec));
    name.add("-");
    name.addNumber(static_cast<unsigned long long>(pid));
    const size_t stem = name.used;
    name.add(".txt");
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // The pid was reused within the same second: a second name.
        name.used = stem;
        name.add("-s.txt");
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return;

    char headerStorage[MessageLimit + 512];
    Buffer header{headerStorage, sizeof headerStorage};
    header.add(CrashReportMagic);
    header.add("\nError: ");
    if (signal == SIGABRT && exceptionTextSet.load()) {
        header.add(exceptionText);
    } else {
        header.add("signal ");
        header.addNumber(static_cast<unsigned long long>(signal));
        header.add(" (");
        header.add(signalName(signal));
        header.add(")");
        // Only a fault the kernel raised has an address; a sent signal has none.
        if (info && info->si_code > 0
            && (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL)) {
            header.add(" at address 0x");
            header.addNumber(reinterpret_cast<unsigned long long>(info->si_addr), 16);
        }
    }
    header.add("\nVersion: ");
    header.add(versionText);
    header.add("\nTime: ");
    header.addNumber(static_cast<unsigned long long>(now.tv_sec));
    header.add("\nProcess: ");
    header.addNumber(static_cast<unsigned long long>(pid));
    header.add("\nStack:\n");
    writeAll(fd, headerStorage, header.used);

    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void onFatalSignal(int signal, siginfo_t* info, void*)
{
    if (handling.exchange(true)) {
        // Another thread is writing its report and will end the process;
        // this one waits for that rather than ending it half-written.
        for (;;)
            ::pause();
    }
    writeReport(signal, info);
    // Die of the same signal, as without us: the default action, raised
    // again (it arrives when this handler returns; a fault recurs anyway).
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

void onTerminate()
{
    // Not a signal handler yet: the exception's text may still be read. It
    // goes to fixed storage for the SIGABRT handler that abort() runs.
    static std::atomic<bool> claimed{false};
    if (!claimed.exchange(true)) {
        Buffer text{exceptionText, sizeof exceptionText};
        text.add("unhandled exception: ");
        if (const std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& error) {
                text.add(error.what());
            } catch (...) {
                text.add("(not a standard exception)");
            }
        } else {
            text.add("(std::terminate without an exception)");
        }
        for (size_t i = 0; i < text.used; ++i)
            if (exceptionText[i] == '\n' || exceptionText[i] == '\r')
                exceptionText[i] = ' ';
        exceptionTextSet = true;
    }
    // The library's own handler prints the exception and aborts.
    if (previousTerminate)
        previousTerminate();
    std::abort();
}

} // namespace

bool InstallFatalErrorHandlers(const QString& folder, const QByteArray& version)
{
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return false;
    const QByteArray prefix = QFile::encodeName(folder) + "/crash-";
    if (size_t(prefix.size()) + 1 > PathLimit)
        return false;
    std::memcpy(reportPrefix, prefix.constData(), size_t(prefix.size()) + 1);
    const QByteArray shortVersion = version.left(int(sizeof versionText) - 1);
    std::memcpy(versionText, shortVersion.constData(), size_t(shortVersion.size()) + 1);

    // The first backtrace() loads the unwinder, which allocates: done here,
    // not in the handler.
    void* frame[1];
    ::backtrace(frame, 1);

    stack_t stack = {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action = {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fault while the report is written kills at once.
    sigemptyset(&action.sa_mask);
    for (const int signal : FatalSignals)
        sigaddset(&action.sa_mask, signal);
    for (const int signal : FatalSignals)
        if (::sigaction(signal, &action, nullptr) != 0)
            return false;
    previousTerminate = std::set_terminate(onTerminate);
    return true;
}

} // namespace corvessa
