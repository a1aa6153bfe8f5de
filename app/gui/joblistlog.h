#pragma once

#include <QString>

class QAbstractItemModel;

namespace corvessa {

// For scripted runs: when CORVESSA_JOBLIST_LOG names a file, every refresh
// of the window rewrites it with the list as the view shows it, one line per
// row, the cells tab-separated (UTF-8). Unset, nothing is written.
QString JobListLogPath();
// Replaces `path` as a whole, so a reader never sees half a list.
bool WriteJobListLog(const QAbstractItemModel& model, const QString& path);

} // namespace corvessa
