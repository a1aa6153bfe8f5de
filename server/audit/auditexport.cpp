/*
 * Turns audit entries into CSV: a fixed header line, then one line per entry with its id as a bare
 * number and every text passed through CsvField, joined by commas and ended by CR LF.
 */
#include "server/audit/auditexport.h"

#include <iterator>

#include "server/csvexport.h"

namespace corvessa::server::audit {

QByteArray AuditCsvHeader()
{
    return "ID,At,Account,Address,Action,Subject,Before,After,Hash\r\n";
}

QByteArray AuditCsvLine(const AuditEntry& entry)
{
    // The order matches the header's columns; details and the details flag are not exported.
    const QByteArray fields[] = {
        QByteArray::number(entry.id),
        CsvField(entry.at),
        CsvField(entry.actor),
        CsvField(entry.address),
        CsvField(entry.action),
        CsvField(entry.subject),
        CsvField(entry.before),
        CsvField(entry.after),
        CsvField(entry.hash),
    };
    return QByteArrayList(std::begin(fields), std::end(fields)).join(',') + "\r\n";
}

QByteArray AuditCsv(const QList<AuditEntry>& entries)
{
    QByteArray csv = AuditCsvHeader();
    for (const AuditEntry& entry : entries)
        csv += AuditCsvLine(entry);
    return csv;
}

} // namespace corvessa::server::audit
