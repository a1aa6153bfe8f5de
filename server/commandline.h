#pragma once

#include <QStringList>

namespace corvessa::server {

// The server program's command line (arguments include the program name):
//   serve --db FILE [--listen ADDR[:PORT]] [--enrol-unknown] [--idle-timeout SECONDS]
//         [--min-version N] [--max-connections N] [--http ADDR[:PORT] --updates DIR]
//   add-user --db FILE --host HOST --name NAME [--last-name LAST]
//   list-users --db FILE
//   list-reports --db FILE
//   export-csv --db FILE [--output FILE]
// Returns the exit code: 0 done, 1 failed, 2 wrong usage. "serve" runs the
// application's event loop until a termination signal.
int RunCommandLine(const QStringList& arguments);

} // namespace corvessa::server
