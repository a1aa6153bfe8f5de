#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "server/storage.h"

namespace corvessa::server {

// One CSV field: quoted when it holds a comma, a double quote, CR or LF,
// with inner double quotes doubled.
QByteArray CsvField(const QString& text);

// The reports as UTF-8 CSV: a header line, then one line per report, every
// line ended by CR LF.
QByteArray ReportsCsv(const QList<StoredReport>& reports);

} // namespace corvessa::server
