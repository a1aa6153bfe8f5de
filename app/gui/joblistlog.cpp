/*
 * Flattens the model's display texts into tab-separated UTF-8 lines and writes them in one go. The
 * path comes from the environment, and an empty path means no log is wanted.
 */
#include "app/gui/joblistlog.h"

#include <QAbstractItemModel>
#include <QSaveFile>

namespace corvessa {

QString JobListLogPath()
{
    return qEnvironmentVariable("CORVESSA_JOBLIST_LOG");
}

bool WriteJobListLog(const QAbstractItemModel& model, const QString& path)
{
    QByteArray text;
    for (int row = 0; row < model.rowCount(); ++row) {
        for (int column = 0; column < model.columnCount(); ++column) {
            // A tab or line break inside a cell would split it.
            QString cell = model.index(row, column).data(Qt::DisplayRole).toString();
            cell.replace(QLatin1Char('\t'), QLatin1Char(' '));
            cell.replace(QLatin1Char('\r'), QLatin1Char(' '));
            cell.replace(QLatin1Char('\n'), QLatin1Char(' '));
            if (column > 0)
                text += '\t';
            text += cell.toUtf8();
        }
        text += '\n';
    }
    // Nothing reaches the path until commit succeeds. A failed open or commit returns false and
    // leaves any earlier file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text);
    return file.commit();
}

} // namespace corvessa
