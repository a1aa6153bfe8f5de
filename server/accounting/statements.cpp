#include "server/accounting/statements.h"

#include <algorithm>
#include <tuple>

#include <QDate>

#include "server/accounting/prices.h"
#include "server/console/consoledata.h"
#include "server/csvexport.h"

namespace corvessa::server::accounting {

Storage::Status MonthStatement(Storage& store, const QString& month, std::optional<qint64> departmentId,
    QList<StatementLine>& lines, const QTimeZone& zone)
{
    return MonthStatement(store, month, StatementOf{departmentId, std::nullopt}, lines, zone);
}

Storage::Status MonthStatement(
    Storage& store, const QString& month, const StatementOf& whose, QList<StatementLine>& lines, const QTimeZone& zone)
{
    lines.clear();
    const QDate first = QDate::fromString(month + QStringLiteral("-01"), Qt::ISODate);
    if (month.size() != 7 || !first.isValid())
        return Storage::Status::Failed;
    const QString from = StartOfDayUtc(first, zone);
    const QString until = StartOfDayUtc(first.addMonths(1), zone);
    QList<SqlValue> parameters{from, until};
    QByteArray sql = "SELECT u.id, u.name, u.last_name, COALESCE(d.name, ''), r.printer,"
                     " SUM(CASE WHEN r.color = 0 THEN r.pages ELSE 0 END),"
                     " SUM(CASE WHEN r.color <> 0 THEN r.pages ELSE 0 END), SUM("
        + CostOf("r")
        + ") FROM reports r JOIN users u ON u.id = r.user_id LEFT JOIN departments d ON d.id = u.department_id"
          " WHERE r.received >= $1 AND r.received < $2";
    if (whose.department) {
        parameters.append(*whose.department);
        sql += " AND u.department_id = $" + QByteArray::number(parameters.size());
    }
    if (whose.person) {
        parameters.append(*whose.person);
        sql += " AND r.user_id = $" + QByteArray::number(parameters.size());
    }
    sql += " GROUP BY u.id, u.name, u.last_name, d.name, r.printer";
    const Storage::Status status = store.query(
        sql, parameters,
        [&lines](const SqlRow& row) {
            lines.append(StatementLine{row.text(3), row.integer(0), FullName(row.text(1), row.text(2)), row.text(4),
                row.integer(5), row.integer(6), row.integer(7)});
            return true;
        },
        nullptr, "make a statement");
    // Sorted here, not by the store: the stores' collations differ, a
    // statement must not.
    std::sort(lines.begin(), lines.end(), [](const StatementLine& a, const StatementLine& b) {
        const auto key = [](const StatementLine& line) {
            return std::tuple(line.department.toCaseFolded(), line.department, line.person.toCaseFolded(), line.person,
                line.userId, line.printer.toCaseFolded(), line.printer);
        };
        return key(a) < key(b);
    });
    return status;
}

QByteArray StatementCsv(const QList<StatementLine>& lines, const QString& currency)
{
    QByteArray csv = "Department,Person,Printer,Mono pages,Colour pages,Cost (" + CsvField(currency) + ")\r\n";
    StatementLine total;
    for (const StatementLine& line : lines) {
        csv += CsvField(line.department) + ',' + CsvField(line.person) + ',' + CsvField(line.printer) + ','
            + QByteArray::number(line.monoPages) + ',' + QByteArray::number(line.colourPages) + ','
            + FormatAmount(line.cost, currency).toUtf8() + "\r\n";
        total.monoPages += line.monoPages;
        total.colourPages += line.colourPages;
        total.cost += line.cost;
    }
    csv += "Total,,," + QByteArray::number(total.monoPages) + ',' + QByteArray::number(total.colourPages) + ','
        + FormatAmount(total.cost, currency).toUtf8() + "\r\n";
    return csv;
}

} // namespace corvessa::server::accounting
