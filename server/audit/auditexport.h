#pragma once

#include <QByteArray>
#include <QList>

#include "server/audit/auditlog.h"

// The audit log as UTF-8 CSV, for a spreadsheet or an auditor's own tools:
// a header line, then one line per entry, each ended by CR LF. Texts are
// quoted and guarded against formulas as the reports' export does.
namespace corvessa::server::audit {

QByteArray AuditCsvHeader();
QByteArray AuditCsvLine(const AuditEntry& entry);
QByteArray AuditCsv(const QList<AuditEntry>& entries);

} // namespace corvessa::server::audit
