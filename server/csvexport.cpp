#include "server/csvexport.h"

#include <iterator>

namespace corvessa::server {

QByteArray CsvField(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    if (!utf8.contains(',') && !utf8.contains('"') && !utf8.contains('\r') && !utf8.contains('\n'))
        return utf8;
    utf8.replace("\"", "\"\"");
    return '"' + utf8 + '"';
}

QByteArray ReportsCsv(const QList<StoredReport>& reports)
{
    QByteArray csv = "ID,Received,IDUser,Name,LastName,Host,Printer,JobID,Pages,ColorPrinting,Document,DataInizio,"
                     "OraInizio,Peer\r\n";
    for (const StoredReport& report : reports) {
        const QString fields[] = {
            QString::number(report.id),
            report.received,
            QString::number(report.userId),
            report.userName,
            report.userLastName,
            report.host,
            report.printer,
            QString::number(report.jobId),
            QString::number(report.pages),
            report.color ? QStringLiteral("True") : QStringLiteral("False"),
            report.document,
            report.startDate,
            report.startTime,
            report.peer,
        };
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            if (i > 0)
                csv += ',';
            csv += CsvField(fields[i]);
        }
        csv += "\r\n";
    }
    return csv;
}

} // namespace corvessa::server
