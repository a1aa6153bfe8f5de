#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "server/directory/ldapdirectory.h"
#include "server/listenaddress.h"
#include "server/reportserver.h"

namespace corvessa::server {

// The server program's command line (arguments include the program name):
//   serve --db FILE [--listen ADDR[:PORT]] [--enrol-unknown] [--idle-timeout SECONDS]
//         [--min-version N] [--max-connections N] [--http ADDR[:PORT] --updates DIR]
//   add-user --db FILE --host HOST --name NAME [--last-name LAST]
//   directory-sync --db FILE --directory FILE [--dry-run]
//   list-users --db FILE
//   list-reports --db FILE
//   export-csv --db FILE [--output FILE]
// Returns the exit code: 0 done, 1 failed, 2 wrong usage. "serve" runs the
// application's event loop until a termination signal.
int RunCommandLine(const QStringList& arguments);

// What "serve" is asked to do, read from its options alone: nothing is
// opened, bound or started.
struct ServePlan {
    ServerOptions server;
    ListenAddress where;
    bool maxConnectionsGiven = false;
    std::optional<ListenAddress> http;
    QString updatesFolder;
    std::optional<ListenAddress> metrics;
    // Names a request's Host may carry: this computer's, then --http-host's.
    QList<QByteArray> hostNames;
    std::optional<ListenAddress> console;
    QString tlsCertificate;
    QString tlsKey;
    // The directory to sync people from, when given.
    std::optional<directory::DirectorySettings> directory;
    // Said on the standard error when serving starts.
    QStringList warnings;
};
// "serve"'s options (arguments as RunCommandLine takes them); nullopt, and
// why in `error`, for options it refuses.
std::optional<ServePlan> ReadServeOptions(const QStringList& arguments, QString* error);

} // namespace corvessa::server
