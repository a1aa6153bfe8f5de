// A small program that installs the crash reporter's fatal-error handlers
// and then fails in the way its command line names, so tests can watch a
// real process die and find its report.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>

#include <QString>

#include "crash/fatalerrors.h"

// NOLINTNEXTLINE(bugprone-exception-escape): "throw" lets one escape on purpose
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: crash_helper <reports folder> segv|abort|bus|fpe|ill|throw|thread-throw\n");
        return 2;
    }
    // The tests expect deaths: no core files.
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (!corvessa::InstallFatalErrorHandlers(QString::fromLocal8Bit(argv[1]), "4.01"))
        return 3;
    const char* mode = argv[2];
    if (std::strcmp(mode, "segv") == 0) {
        // A real fault at a fixed address, not a null pointer (which the
        // undefined-behaviour sanitizer would catch first), computed at run
        // time so the compiler cannot see through it.
        volatile std::uintptr_t where = 16;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): a made-up address is the point
        volatile int* address = reinterpret_cast<volatile int*>(where);
        *address = 1;
    } else if (std::strcmp(mode, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(mode, "bus") == 0) {
        std::raise(SIGBUS);
    } else if (std::strcmp(mode, "fpe") == 0) {
        std::raise(SIGFPE);
    } else if (std::strcmp(mode, "ill") == 0) {
        __builtin_trap();
    } else if (std::strcmp(mode, "throw") == 0) {
        throw std::runtime_error("helper: nobody catches this");
    } else if (std::strcmp(mode, "thread-throw") == 0) {
        std::thread worker([] { throw std::runtime_error("helper: a worker thread failed"); });
        worker.join();
    }
    return 4;
}
