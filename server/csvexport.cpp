/*
 * Turns stored reports into CSV bytes: ReportsCsv joins the fixed header with one ReportCsvLine
 * per report. Each text column goes through CsvField for formula guarding and quoting, while the
 * ids, the job id and the pages are written as plain numbers and the colour flag as True or False.
 */
#include "server/csvexport.h"

#include <iterator>

namespace corvessa::server {

QByteArray CsvField(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    // Only the first UTF-8 byte is checked, so "-5" becomes "'-5". The apostrophe is added before
    // quoting, so "=a,b" comes out as "'=a,b" wrapped in double quotes.
    if (!utf8.isEmpty() && QByteArray("=+-@\t\r").contains(utf8.front()))
        utf8.prepend('\'');
    if (!utf8.contains(',') && !utf8.contains('"') && !utf8.contains('\r') && !utf8.contains('\n'))
        return utf8;
    utf8.replace("\"", "\"\"");
    return '"' + utf8 + '"';
}

QByteArray ReportsCsvHeader()
{
    return "ID,Received,IDUser,Name,LastName,Host,Printer,JobID,Pages,ColorPrinting,Document,DataInizio,"
           "OraInizio,Peer\r\n";
}

QByteArray ReportCsvLine(const StoredReport& report)
{
    // Numbers are written as numbers: a job id may be negative.
    const QByteArray fields[] = {
        QByteArray::number(report.id),
        CsvField(report.received),
        QByteArray::number(report.userId),
        CsvField(report.userName),
        CsvField(report.userLastName),
        CsvField(report.host),
        CsvField(report.printer),
        QByteArray::number(report.jobId),
        QByteArray::number(report.pages),
        report.color ? QByteArray("True") : QByteArray("False"),
        CsvField(report.document),
        CsvField(report.startDate),
        CsvField(report.startTime),
        CsvField(report.peer),
    };
    return QByteArrayList(std::begin(fields), std::end(fields)).join(',') + "\r\n";
}

QByteArray ReportsCsv(const QList<StoredReport>& reports)
{
    QByteArray csv = ReportsCsvHeader();
    for (const StoredReport& report : reports)
        csv += ReportCsvLine(report);
    return csv;
}

} // namespace corvessa::server
