#pragma once

class QCoreApplication;

namespace corvessa {

// Ends the application's event loop in an orderly way when the session asks
// the process to stop (SIGTERM, SIGINT, SIGHUP on Linux), so locks are
// released and owned threads are joined as on a normal close.
void QuitOnTerminationRequest(QCoreApplication& application);

} // namespace corvessa
