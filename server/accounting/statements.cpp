/*
 * Builds a month's statement lines from priced usage sums and renders them as CSV. MonthStatement
 * turns the month into a range of UTC instants and loads the price book and the directory. Tally
 * then delivers priced rows per piece, printer, kind and person, which are folded into one line
 * per person and printer and sorted here. StatementCsv only reads lines that are already made.
 */
#include "server/accounting/statements.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include <QDate>
#include <QHash>

#include "server/accounting/departments.h"
#include "server/accounting/prices.h"
#include "server/accounting/usage.h"
#include "server/console/consoledata.h"
#include "server/csvexport.h"

namespace corvessa::server::accounting {

Storage::Status MonthStatement(Storage& store, const QString& month, std::optional<qint64> departmentId,
    QList<StatementLine>& lines, const QTimeZone& zone)
{
    // Filters by department alone; the person filter is left empty.
    return MonthStatement(store, month, StatementOf{departmentId, std::nullopt}, lines, zone);
}

Storage::Status MonthStatement(
    Storage& store, const QString& month, const StatementOf& whose, QList<StatementLine>& lines, const QTimeZone& zone)
{
    lines.clear();
    const QDate first = QDate::fromString(month + QStringLiteral("-01"), Qt::ISODate);
    // Nothing has been read from the store when this fails, so its last error stays as it was.
    if (month.size() != 7 || !first.isValid())
        return Storage::Status::Failed;
    const QString from = StartOfDayUtc(first, zone);
    // The range is half-open: from the month's first local midnight up to, but not including, the
    // next month's.
    const QString until = StartOfDayUtc(first.addMonths(1), zone);
    PriceBook prices;
    Storage::Status status = prices.load(store);
    Directory directory;
    if (status == Storage::Status::Ok)
        status = ReadDirectory(store, directory);
    // Either load failing returns at once, and lines stays empty.
    if (status != Storage::Status::Ok)
        return status;
    // The month's sums per printer, kind and person, each part between price
    // starts priced once, as every page of money is costed.
    ReportFilter filter;
    filter.departmentId = whose.department;
    filter.userId = whose.person;
    // Maps a user id and printer pair to its line's index, so rows from several pieces and both
    // kinds add into one line.
    QHash<std::pair<qint64, QString>, qsizetype> lineOf;
    status = Tally(store, prices, filter, {from, until}, [&](const TallyRow& row) {
        const auto person = directory.people.constFind(row.userId);
        if (person == directory.people.cend())
            return; // billed to nobody the store knows: on nobody's statement
        const std::pair<qint64, QString> key{row.userId, row.printer};
        auto found = lineOf.constFind(key);
        if (found == lineOf.cend()) {
            found = lineOf.insert(key, lines.size());
            lines.append(
                StatementLine{person->department ? directory.departments.value(*person->department) : QString(),
                    key.first, person->name, key.second, 0, 0, 0});
        }
        // The line is reached by index because appending may reallocate lines.
        StatementLine& line = lines[*found];
        (row.color ? line.colourPages : line.monoPages) += row.money.pages;
        line.cost += row.money.cost;
    });
    if (status != Storage::Status::Ok) {
        // Rows already folded are dropped, so a failed month gives no partial statement.
        lines.clear();
        return status;
    }
    // Sorted here, not by the store: the stores' collations differ, a
    // statement must not. Each line's key is folded once, not at every
    // comparison: a large department has ten thousand lines.
    using Key = std::tuple<QString, QString, QString, QString, qint64, QString, QString>;
    std::vector<std::pair<Key, qsizetype>> order;
    order.reserve(size_t(lines.size()));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const StatementLine& line = lines[i];
        // Folded text sorts first, and the original text breaks ties between spellings that fold
        // alike. The user id keeps two people with the same name apart.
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
    // This line is written even when there are no lines, with zero totals.
    csv += "Total,,," + QByteArray::number(total.monoPages) + ',' + QByteArray::number(total.colourPages) + ','
        + FormatAmount(total.cost, currency).toUtf8() + "\r\n";
    return csv;
}

} // namespace corvessa::server::accounting
