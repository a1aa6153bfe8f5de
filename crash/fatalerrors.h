#pragma once

#include <QByteArray>
#include <QString>

namespace corvessa {

// Catches what would kill the process: the fatal signals (SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE, SIGILL) and an exception that leaves a thread unhandled
// (std::terminate). Each writes a report into `folder`, in the format of
// crashreport.h, using only async-signal-safe calls (the file's path is
// prepared here), then lets the process die as it would have, so the next
// start finds the report. Call once, early, on the main thread. False when
// the folder cannot be created or its path is too long; nothing is
// installed then.
bool InstallFatalErrorHandlers(const QString& folder, const QByteArray& versionText);

} // namespace corvessa
