#pragma once

class QCoreApplication;

namespace corvessa {

// Ends the application's event loop in an orderly way when the session asks
// the process to stop (SIGTERM, SIGINT, SIGHUP on Linux), so locks are
// released and owned threads are joined as on a normal close. A write past
// a file-size limit fails like a full disk instead of ending the process.
void QuitOnTerminationRequest(QCoreApplication& application);

// Whether such a request came. One that arrives before the event loop runs
// (during start-up) would otherwise be forgotten when the loop starts.
bool TerminationRequested(const QCoreApplication& application);

} // namespace corvessa
