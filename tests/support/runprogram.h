#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QProcess;

namespace corvessa::test {

// Ends a child still running: politely first, then for good.
void StopProcess(QProcess& process);

struct ProgramRun {
    // False when it could not be started or did not end in time.
    bool finished = false;
    int exitCode = -1;
    // Standard output and error, interleaved as written.
    QByteArray output;
    QString error;
};

// Runs a program to its end and collects what it prints. Started with
// posix_spawn rather than QProcess: Qt starts its children with vfork
// semantics, and ThreadSanitizer's bookkeeping of the calling thread, shared
// with the child until it execs, is left as if that thread ignored every
// lock from then on (which turns correct locking into reported races).
// `environment` entries NAME=VALUE replace or add; NAME= alone removes.
ProgramRun RunProgram(
    const QString& program, const QStringList& arguments, const QStringList& environment = {}, int timeoutMs = 30000);

} // namespace corvessa::test
