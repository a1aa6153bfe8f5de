/*
 * Presents the engine's job records as an eight-column table without copying them. data reads each
 * record on demand, while m_rows counts only the rows the view has been told about. setEngine
 * resets that count, refresh grows it and redraws the one changed record, and widestCandidates
 * supplies sample texts for sizing columns.
 */
#include "app/gui/joblistmodel.h"

#include <QLocale>

#include "i18n/messagetable.h"
#include "monitor/jobengine.h"
#include "platform/ansi.h"

namespace corvessa {
namespace {

constexpr int NotFinishedMessage = 121;
constexpr int FinishedMessage = 122;

// Dates follow the current default locale's short format, so their width varies with the language.
QString dateText(const QDate& date)
{
    return QLocale().toString(date, QLocale::ShortFormat);
}

QString stateText(bool complete)
{
    return DecodeAnsi(GetLangString(complete ? FinishedMessage : NotFinishedMessage));
}

} // namespace

JobListModel::JobListModel(const TimeFormats& formats, QObject* parent)
    : QAbstractTableModel(parent)
    , m_formats(formats)
    , m_captions({QStringLiteral("Data"), QStringLiteral("Ora"), QStringLiteral("Stato"), QStringLiteral("Computer"),
          QStringLiteral("Utente"), QStringLiteral("Stampante"), QStringLiteral("Documento"), QStringLiteral("Pag.")})
{
}

// A full reset, since the row count may change arbitrarily; a null engine leaves zero rows.
void JobListModel::setEngine(const JobEngine* engine)
{
    beginResetModel();
    m_engine = engine;
    m_rows = engine ? int(engine->Jobs().size()) : 0;
    endResetModel();
}

void JobListModel::refresh()
{
    if (!m_engine)
        return;
    const int rows = int(m_engine->Jobs().size());
    // Only growth is announced, as rows appended at the tail: with 5 rows known and 7 records,
    // rows 5 and 6 are inserted.
    if (rows > m_rows) {
        beginInsertRows({}, m_rows, rows - 1);
        m_rows = rows;
        endInsertRows();
    }
    const int changed = m_engine->LastChangedIndex();
    // A negative index, or one past the announced rows, produces no redraw.
    if (changed >= 0 && changed < m_rows)
        emit dataChanged(index(changed, 0), index(changed, ColumnCount - 1));
}

void JobListModel::setCaptions(const QStringList& captions)
{
    m_captions = captions;
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
}

int JobListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int JobListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant JobListModel::data(const QModelIndex& index, int role) const
{
    // Rows the engine already holds but refresh has not yet announced are treated as absent.
    if (role != Qt::DisplayRole || !m_engine || !index.isValid() || index.row() >= m_rows)
        return {};
    const Job& job = m_engine->Jobs()[size_t(index.row())];
    const bool complete = job.state == JobStates::Complete;
    switch (index.column()) {
    case 0:
        return dateText(job.startDate);
    case 1:
        return m_formats.longTime(job.startTime);
    case 2:
        return stateText(complete);
    case 3:
        return DecodeAnsi(job.host);
    case 4:
        return DecodeAnsi(job.displayUser);
    case 5:
        return DecodeAnsi(job.printerName);
    case 6:
        return DecodeAnsi(job.document);
    case 7:
        // The page count shows only once a job is complete; before that the cell stays empty.
        return complete ? QString::number(job.pages) : QString();
    default:
        return {};
    }
}

QStringList JobListModel::widestCandidates(int column) const
{
    QStringList texts;
    switch (column) {
    case 0:
        // Two-digit days on each weekday of each month.
        for (int month = 1; month <= 12; ++month)
            for (int day = 22; day <= 28; ++day)
                texts.append(dateText(QDate(2026, month, day)));
        break;
    case 1:
        for (int hour = 0; hour < 24; ++hour)
            for (int minute = 0; minute < 60; ++minute)
                texts.append(m_formats.longTime(QTime(hour, minute, minute)));
        break;
    case 2:
        texts = {stateText(false), stateText(true)};
        break;
    case 7:
        // Up to five digits of any one kind.
        for (char digit = '0'; digit <= '9'; ++digit)
            texts.append(QString(5, QLatin1Char(digit)));
        break;
    default:
        break;
    }
    return texts;
}

QVariant JobListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_captions.size())
        return {};
    return m_captions[section];
}

} // namespace corvessa
