#include "server/accounting/statements.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include <QDate>
#include <QHash>

#include "server/accounting/prices.h"
#include "server/accounting/usage.h"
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
    PriceBook prices;
    Storage::Status status = prices.load(store);
    if (status != Storage::Status::Ok)
        return status;
    // The month cut at every price start within it: in each piece one price
    // holds per printer and kind, so the store sums pages and each sum is
    // priced once, rather than the price looked up for every report.
    QStringList cuts{from};
    for (const QString& start : prices.starts())
        if (start > from && start < until)
            cuts.append(start);
    cuts.append(until);
    QByteArray sql
        = "SELECT u.id, u.name, u.last_name, COALESCE(d.name, ''), r.printer, r.color, SUM(r.pages)"
          " FROM reports r JOIN users u ON u.id = r.user_id LEFT JOIN departments d ON d.id = u.department_id"
          " WHERE r.received >= $1 AND r.received < $2";
    // The filters' values follow the piece's two bounds ($1, $2).
    QList<SqlValue> filters;
    if (whose.department) {
        filters.append(*whose.department);
        sql += " AND u.department_id = $" + QByteArray::number(2 + filters.size());
    }
    if (whose.person) {
        filters.append(*whose.person);
        sql += " AND r.user_id = $" + QByteArray::number(2 + filters.size());
    }
    sql += " GROUP BY u.id, u.name, u.last_name, d.name, r.printer, r.color";
    QHash<std::pair<qint64, QString>, qsizetype> lineOf;
    for (qsizetype piece = 0; piece + 1 < cuts.size() && status == Storage::Status::Ok; ++piece) {
        QList<SqlValue> parameters{cuts[piece], cuts[piece + 1]};
        parameters.append(filters);
        const QString& priceAt = cuts[piece];
        status = store.query(
            sql, parameters,
            [&](const SqlRow& row) {
                const std::pair<qint64, QString> key{row.integer(0), row.text(4)};
                auto found = lineOf.constFind(key);
                if (found == lineOf.cend()) {
                    found = lineOf.insert(key, lines.size());
                    lines.append(
                        StatementLine{row.text(3), key.first, FullName(row.text(1), row.text(2)), key.second, 0, 0, 0});
                }
                StatementLine& line = lines[*found];
                const bool color = row.integer(5) != 0;
                const qint64 pages = row.integer(6);
                (color ? line.colourPages : line.monoPages) += pages;
                line.cost += pages * prices.at(line.printer, color, priceAt);
                return true;
            },
            nullptr, "make a statement");
    }
    // Sorted here, not by the store: the stores' collations differ, a
    // statement must not. Each line's key is folded once, not at every
    // comparison: a large department has ten thousand lines.
    using Key = std::tuple<QString, QString, QString, QString, qint64, QString, QString>;
    std::vector<std::pair<Key, qsizetype>> order;
    order.reserve(size_t(lines.size()));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const StatementLine& line = lines[i];
        order.emplace_back(Key(line.department.toCaseFolded(), line.department, line.person.toCaseFolded(), line.person,
                               line.userId, line.printer.toCaseFolded(), line.printer),
            i);
    }
    std::sort(order.begin(), order.end());
    QList<StatementLine> sorted;
    sorted.reserve(lines.size());
    for (const auto& [key, index] : order)
        sorted.append(std::move(lines[index]));
    lines = std::move(sorted);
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
