#pragma once

#include <QByteArray>
#include <QString>

#include "server/httpserver.h"

// The directory's part of the console: how the last sync went, and a sync
// or a dry run started by an administrator.
//   GET  /console/api/directory        the schedule and the last sync
//   POST /console/api/directory/sync   {"dryRun": bool}: 202, or 409 while one runs
namespace corvessa::server::directory {

class DirectorySchedule;

// The most lines of a sync's changes a reply carries; the command line's
// dry run and the audit entry have them all.
inline constexpr int ListedSyncChanges = 500;

class DirectoryConsole {
public:
    // `schedule` may be null: no directory is set up.
    explicit DirectoryConsole(DirectorySchedule* schedule)
        : m_schedule(schedule)
    {
    }

    // `what` is the path after "directory"; `actor` the session's account.
    HttpResponse api(const QByteArray& what, const HttpRequest& request, const QString& actor);

private:
    HttpResponse status() const;
    HttpResponse start(const HttpRequest& request, const QString& actor);

    DirectorySchedule* m_schedule;
};

} // namespace corvessa::server::directory
