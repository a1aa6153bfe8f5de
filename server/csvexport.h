#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "server/storage.h"

namespace corvessa::server {

// One CSV field: quoted when it holds a comma, a double quote, CR or LF,
// with inner double quotes doubled. A text a spreadsheet would take for a
// formula (it begins with =, +, -, @, a tab or CR) gets a leading
// apostrophe, so it stays text there.
QByteArray CsvField(const QString& text);

// The reports as UTF-8 CSV: a header line, then one line per report, every
// line ended by CR LF.
QByteArray ReportsCsv(const QList<StoredReport>& reports);
QByteArray ReportsCsvHeader();
QByteArray ReportCsvLine(const StoredReport& report);

} // namespace corvessa::server
