#pragma once

#include <QAbstractTableModel>

#include "common/timeformats.h"

namespace corvessa {

class JobEngine;

// The job list as the window shows it: a view over the engine's records
// that keeps no data of its own. Eight columns: date, time, status,
// computer, user, printer, document, pages.
class JobListModel final : public QAbstractTableModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(JobListModel)

public:
    static constexpr int ColumnCount = 8;

    JobListModel(const TimeFormats& formats, QObject* parent = nullptr);

    void setEngine(const JobEngine* engine);
    // Brings the view up to date after an engine change: new records become
    // new rows, the record the latest event changed is redrawn; nothing else
    // is touched, however long the list.
    void refresh();
    void setCaptions(const QStringList& captions);
    // Every text `column` can show at its widest in the current language and
    // formats (each month and weekday, every hour and minute, both states);
    // empty for the columns whose texts have no bound.
    QStringList widestCandidates(int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const JobEngine* m_engine = nullptr;
    const TimeFormats& m_formats;
    int m_rows = 0;
    QStringList m_captions;
};

} // namespace corvessa
