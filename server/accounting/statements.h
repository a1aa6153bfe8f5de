#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTimeZone>

#include "server/storage.h"

// A month's statement: for each person, the pages printed on each printer,
// mono and colour, and what they cost. Reports count for the person they
// were billed to, whatever their department is now or the computer's user.
namespace corvessa::server::accounting {

struct StatementLine {
    QString department; // the person's, empty for none
    qint64 userId = -1;
    QString person; // name and last name
    QString printer;
    qint64 monoPages = 0;
    qint64 colourPages = 0;
    qint64 cost = 0; // minor units
    bool operator==(const StatementLine&) const = default;
};

// The month's lines (`month` is YYYY-MM, from its first midnight to the
// next month's in `zone`), of one department's people or of everyone; by
// department, person, then printer, the same on every store. Failed with
// lastError() untouched for a month that is no month.
Storage::Status MonthStatement(Storage& store, const QString& month, std::optional<qint64> departmentId,
    QList<StatementLine>& lines, const QTimeZone& zone = QTimeZone::systemTimeZone());
// Whose statement: everyone, one department's people, or one person.
struct StatementOf {
    std::optional<qint64> department;
    std::optional<qint64> person;
};
Storage::Status MonthStatement(Storage& store, const QString& month, const StatementOf& whose,
    QList<StatementLine>& lines, const QTimeZone& zone = QTimeZone::systemTimeZone());

// The statement as UTF-8 CSV with a header line and a line of totals,
// amounts in `currency`, lines ended by CR LF.
QByteArray StatementCsv(const QList<StatementLine>& lines, const QString& currency);

} // namespace corvessa::server::accounting
