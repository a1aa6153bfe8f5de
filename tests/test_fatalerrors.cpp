/*
 * Checks that the fatal-error handlers leave a crash report and still let the process die of its
 * usual signal. Each case spawns the helper program with a report folder and a mode that makes it
 * fail in one way, then waits for it to end. The test compares the signal that ended it with the
 * expected one. It then reads the single pending report from that folder and checks its error
 * text, version, file permissions, process id, time and stack. A separate test checks that
 * installing the handlers fails when the folder cannot be made or its path is empty.
 */
#include "crash/fatalerrors.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "crash/crashreport.h"

// Passed to posix_spawn so the helper inherits this process's environment, including the
// ASAN_OPTIONS value the test checks.
extern char** environ;

using namespace corvessa;

namespace {

// pid stays -1 when the spawn fails, and signal stays 0 when the child exits normally or waitpid
// fails, so either case fails the expectations.
struct Death {
    pid_t pid = -1;
    int signal = 0; // 0: it did not die of a signal
};

// Builds argv as helper path, encoded folder and mode, then blocks until the child ends and
// records only a death by signal.
Death runHelper(const QString& folder, const char* mode)
{
    const QByteArray program = CORVESSA_CRASH_HELPER;
    const QByteArray folderArg = QFile::encodeName(folder);
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(folderArg.constData()),
        const_cast<char*>(mode), nullptr};
    Death death;
    if (posix_spawn(&death.pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return death;
    int status = 0;
    // A normal exit leaves signal at 0, so a helper that survives its own fault never matches a
    // case's signal.
    if (waitpid(death.pid, &status, 0) == death.pid && WIFSIGNALED(status))
        death.signal = WTERMSIG(status);
    return death;
}

struct Case {
    const char* mode;
    int signal;
    const char* error;
    // The ill case is compared by prefix because the faulting code address after "0x" varies from
    // run to run.
    bool exact = true; // else: the error begins so (a code address follows)
};

class FatalErrors : public ::testing::TestWithParam<Case> { };

} // namespace

// The process dies of the same signal as without the reporter, and the
// report it leaves names what happened.
TEST_P(FatalErrors, LeaveAReportAndDieAsBefore)
{
    const Case& c = GetParam();
    // AddressSanitizer lets a program install its own fault handlers
    // unless told otherwise; then it reports the fault itself and ours
    // never runs.
    if (c.signal != SIGABRT
        && qEnvironmentVariable("ASAN_OPTIONS").contains(QStringLiteral("allow_user_segv_handler=0")))
        GTEST_SKIP() << "the sanitizer keeps the fault signals to itself";
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/CrashReports");
    // The time window runs from one second before the spawn to one second after the child ended,
    // so report.time must fall inside the helper's lifetime, give or take that margin.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const Death death = runHelper(folder, c.mode);
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    // A pid of -1 means posix_spawn failed, and nothing below would then mean anything.
    ASSERT_GT(death.pid, 0);
    EXPECT_EQ(death.signal, c.signal);

    // The folder lies in a fresh temporary directory, so exactly one report means one crash wrote
    // one report.
    const QList<CrashReport> reports = CrashReportStore(folder).pending();
    ASSERT_EQ(reports.size(), 1);
    const CrashReport& report = reports.first();
    if (c.exact)
        EXPECT_EQ(report.error, c.error);
    else
        EXPECT_TRUE(report.error.startsWith(c.error)) << report.error.constData();
    EXPECT_EQ(report.version, "4.01");
    // The report must be readable by neither group nor others.
    EXPECT_EQ(QFileInfo(report.fileName).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    EXPECT_EQ(report.processId, death.pid);
    EXPECT_GE(report.time, before);
    EXPECT_LE(report.time, after);
    // The stack reaches into the program that failed.
    EXPECT_GE(report.stack.count('\n'), 3) << report.stack.constData();
    EXPECT_TRUE(report.stack.contains("crash_helper")) << report.stack.constData();
}

// The name generator turns a mode into a test name by replacing '-' with '_', so "thread-throw"
// becomes "thread_throw", since gtest names allow only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Signals, FatalErrors,
    ::testing::Values(Case{"segv", SIGSEGV, "signal 11 (SIGSEGV) at address 0x10"},
        Case{"abort", SIGABRT, "signal 6 (SIGABRT)"}, Case{"bus", SIGBUS, "signal 7 (SIGBUS)"},
        Case{"fpe", SIGFPE, "signal 8 (SIGFPE)"}, Case{"ill", SIGILL, "signal 4 (SIGILL) at address 0x", false},
        Case{"throw", SIGABRT, "unhandled exception: helper: nobody catches this"},
        Case{"thread-throw", SIGABRT, "unhandled exception: helper: a worker thread failed"}),
    [](const ::testing::TestParamInfo<Case>& param) {
        QByteArray name(param.param.mode);
        name.replace('-', '_');
        return name.toStdString();
    });

TEST(FatalErrorsSetup, AFolderThatCannotBeMadeInstallsNothing)
{
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/file");
    // A regular file stands where a parent folder would be, so the CrashReports folder under it
    // cannot be created.
    QFile(file).open(QIODevice::WriteOnly);
    EXPECT_FALSE(InstallFatalErrorHandlers(file + QStringLiteral("/CrashReports"), "4.01"));
    EXPECT_FALSE(InstallFatalErrorHandlers(QString(), "4.01"));
}
