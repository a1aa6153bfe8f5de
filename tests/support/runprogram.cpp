/*
 * Provides two helpers for test children. StopProcess ends a QProcess. RunProgram runs a program
 * to its end with posix_spawn, feeding it /dev/null and reading its merged standard output and
 * error from one pipe until the pipe closes or the timeout passes. The child's environment is a
 * copy of environ with NAME=VALUE changes applied, and results and failures come back in a
 * ProgramRun.
 */
#include "tests/support/runprogram.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

extern char** environ;

namespace corvessa::test {

void StopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // terminate sends SIGTERM; after ten seconds, SIGKILL follows, with ten more seconds to reap
    // the process.
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

namespace {

// The current environment with `changes` applied.
std::vector<QByteArray> EnvironmentWith(const QStringList& changes)
{
    std::vector<QByteArray> entries;
    for (char** entry = environ; *entry; ++entry)
        entries.emplace_back(*entry);
    for (const QString& change : changes) {
        const QByteArray bytes = change.toLocal8Bit();
        const qsizetype equals = bytes.indexOf('=');
        // The name keeps its '=', so LANG= does not also match LANGUAGE=; 'LANG=C' removes LANG
        // and then adds LANG=C, while 'LANG=' only removes it.
        const QByteArray name = bytes.left(equals + 1);
        std::erase_if(entries, [&](const QByteArray& entry) { return entry.startsWith(name); });
        if (equals + 1 < bytes.size())
            entries.push_back(bytes);
    }
    return entries;
}

} // namespace

ProgramRun RunProgram(
    const QString& program, const QStringList& arguments, const QStringList& environment, int timeoutMs)
{
    ProgramRun run;
    // A bare name is looked up on PATH, because posix_spawn does not search it.
    const QString path = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
        run.error = program + QStringLiteral(" is not installed");
        return run;
    }
    std::vector<QByteArray> words{QFile::encodeName(path)};
    for (const QString& argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // argv points into the buffers of words, which must outlive the spawn.
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> entries = EnvironmentWith(environment);
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    for (QByteArray& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipe[2];
    // O_CLOEXEC keeps both original pipe ends out of the child; only its dup2 copies on
    // descriptors 1 and 2 survive exec.
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        run.error = QString::fromLocal8Bit(std::strerror(errno));
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent's write end is closed right after this, so end of file comes only when the
    // child's copies close.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (failed) {
        ::close(pipe[0]);
        run.error = QStringLiteral("cannot start %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(failed)));
        return run;
    }
    QElapsedTimer clock;
    clock.start();
    bool timedOut = false;
    for (;;) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable = {pipe[0], POLLIN, 0};
        // Each wait is limited to what remains of the timeout.
        const int ready = ::poll(&readable, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // every writer has closed: the program ended (or closed its output)
        run.output.append(buffer, got);
    }
    ::close(pipe[0]);
    // A timed-out child is killed and then reaped like any other, so no zombie is left.
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (timedOut) {
        run.error = QStringLiteral("%1 did not finish within %2 ms").arg(path).arg(timeoutMs);
        return run;
    }
    run.finished = WIFEXITED(status);
    // Death by a signal leaves exitCode at -1 and finished false.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!run.finished)
        run.error = QStringLiteral("%1 ended by signal %2").arg(path).arg(WTERMSIG(status));
    return run;
}

} // namespace corvessa::test
