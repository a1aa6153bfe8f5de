/*
 * Prices are rows of a prices table keyed by printer, colour flag and start, with '' as the
 * printer of the default price. A report's cost is never stored: CostOf builds an SQL expression
 * that the cost queries and the report count evaluate at read time, so changing a price
 * immediately changes what those queries return. Money is handled as integer minor units;
 * ParseAmount and FormatAmount convert using the currency's digit count, and the currency itself
 * is a row of the settings table. AuditedSetPrice reads the current list before SetPrice so that
 * its audit entry can show the price being replaced.
 */
#include "server/accounting/prices.h"

#include <algorithm>

#include <QDate>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>

namespace corvessa::server::accounting {

namespace {

// Currency writes this into its result before querying, so a missing settings row leaves it there.
constexpr char DefaultCurrency[] = "EUR";

// The price of `scope` ("r.printer", or '' for the default) in force for
// the report `report` when it was received.
QByteArray PriceInForce(const QByteArray& report, const QByteArray& scope)
{
    // Both arguments are spliced into the SQL text rather than bound, so they must be SQL
    // fragments such as "r.printer" or "''". The descending order with LIMIT 1 picks the latest
    // start not after the report's stamp, compared as stored text.
    return "(SELECT p.minor_units FROM prices p WHERE p.printer = " + scope + " AND p.color = " + report
        + ".color AND p.valid_from <= " + report + ".received ORDER BY p.valid_from DESC LIMIT 1)";
}

} // namespace

QByteArray CostOf(const QByteArray& report)
{
    // The printer's own price is tried first, then the default, then 0. For example, 10 pages on a
    // printer without its own price, with a default of 5, gives 50.
    return report + ".pages * COALESCE(" + PriceInForce(report, report + ".printer") + ", " + PriceInForce(report, "''")
        + ", 0)";
}

Storage::Status SetPrice(Storage& store, const Price& price)
{
    // The same statement on both stores: each keeps the triple unique.
    return store.query("INSERT INTO prices (printer, color, valid_from, minor_units) VALUES ($1, $2, $3, $4)"
                       " ON CONFLICT (printer, color, valid_from) DO UPDATE SET minor_units = excluded.minor_units",
        {price.printer, qint64(price.color ? 1 : 0), price.validFrom, price.minorUnits}, {}, nullptr, "set a price");
}

Storage::Status RemovePrice(Storage& store, const Price& price)
{
    qint64 removed = 0;
    // The fourth argument receives the number of rows deleted; a DELETE that matches nothing still
    // succeeds, so that count is the only sign of a missing price.
    const Storage::Status status
        = store.query("DELETE FROM prices WHERE printer = $1 AND color = $2 AND valid_from = $3",
            {price.printer, qint64(price.color ? 1 : 0), price.validFrom}, {}, &removed, "remove a price");
    if (status != Storage::Status::Ok)
        return status;
    // NotFound is reported only after a successful query.
    return removed == 0 ? Storage::Status::NotFound : Storage::Status::Ok;
}

Storage::Status Prices(Storage& store, QList<Price>& result)
{
    result.clear();
    return store.query(
        "SELECT printer, color, valid_from, minor_units FROM prices ORDER BY printer, color, valid_from", {},
        [&result](const SqlRow& row) {
            // Columns are read in the SELECT's order; any nonzero colour value counts as colour.
            result.append(Price{row.text(0), row.integer(1) != 0, row.text(2), row.integer(3)});
            return true;
        },
        nullptr, "list the prices");
}

Storage::Status ReportsPricedBy(Storage& store, const Price& price, qint64& reports)
{
    // A failed query therefore leaves the count at 0.
    reports = 0;
    // From its start, up to the next price of its printer and kind; a
    // default price only where the printer has no price of its own then.
    QByteArray sql = "SELECT COUNT(*) FROM reports r WHERE r.color = $2 AND r.received >= $3"
                     " AND NOT EXISTS (SELECT 1 FROM prices n WHERE n.printer = $1 AND n.color = $2"
                     " AND n.valid_from > $3 AND n.valid_from <= r.received)";
    // A default price counts only reports whose printer had no price of its own in force at
    // receipt. A printer's price counts only that printer's reports.
    if (price.printer.isEmpty())
        sql += " AND NOT EXISTS (SELECT 1 FROM prices o WHERE o.printer = r.printer AND o.color = r.color"
               " AND o.valid_from <= r.received)";
    else
        sql += " AND r.printer = $1";
    return store.query(
        sql, {price.printer, qint64(price.color ? 1 : 0), price.validFrom},
        [&reports](const SqlRow& row) {
            reports = row.integer(0);
            // COUNT returns a single row, so reading stops after it.
            return false;
        },
        nullptr, "count the reports a price holds for");
}

Storage::Status CostOfReport(Storage& store, qint64 id, qint64& minorUnits)
{
    // Keeps a missing report apart from one that costs 0.
    bool found = false;
    const Storage::Status status = store.query(
        "SELECT " + CostOf("r") + " FROM reports r WHERE r.id = $1", {id},
        [&](const SqlRow& row) {
            minorUnits = row.integer(0);
            found = true;
            return false;
        },
        nullptr, "cost a report");
    if (status != Storage::Status::Ok)
        return status;
    return found ? Storage::Status::Ok : Storage::Status::NotFound;
}

Storage::Status CostsOfReports(Storage& store, const QList<qint64>& ids, QHash<qint64, qint64>& costs)
{
    costs.clear();
    if (ids.isEmpty())
        return Storage::Status::Ok;
    QList<SqlValue> parameters;
    QByteArrayList places;
    for (const qint64 id : ids) {
        parameters.append(id);
        // Placeholders are numbered in the order the ids are bound: ids {7, 9} give "IN ($1, $2)".
        // An id with no report gets no entry in costs.
        places.append("$" + QByteArray::number(parameters.size()));
    }
    return store.query(
        "SELECT r.id, " + CostOf("r") + " FROM reports r WHERE r.id IN (" + places.join(", ") + ")", parameters,
        [&costs](const SqlRow& row) {
            costs.insert(row.integer(0), row.integer(1));
            return true;
        },
        nullptr, "cost the reports");
}

bool IsCurrencyCode(const QString& code)
{
    // Counts UTF-16 units, so only three upper- or lower-case ASCII letters pass.
    return code.size() == 3
        && std::all_of(code.begin(), code.end(), [](QChar c) { return c.toUpper() >= u'A' && c.toUpper() <= u'Z'; });
}

Storage::Status Currency(Storage& store, QString& code)
{
    code = QString::fromLatin1(DefaultCurrency);
    return store.query(
        "SELECT value FROM settings WHERE name = 'currency'", {},
        [&code](const SqlRow& row) {
            code = row.text(0);
            return false;
        },
        nullptr, "read the currency");
}

Storage::Status SetCurrency(Storage& store, const QString& code)
{
    // Rejected codes fail without touching the store; accepted ones are stored upper-cased.
    if (!IsCurrencyCode(code))
        return Storage::Status::Failed;
    return store.query("INSERT INTO settings (name, value) VALUES ('currency', $1)"
                       " ON CONFLICT (name) DO UPDATE SET value = excluded.value",
        {code.toUpper()}, {}, nullptr, "set the currency");
}

int MinorUnitDigits(const QString& currency)
{
    static const QStringList None{QStringLiteral("JPY"), QStringLiteral("KRW"), QStringLiteral("ISK"),
        QStringLiteral("CLP"), QStringLiteral("VND"), QStringLiteral("XOF"), QStringLiteral("XAF")};
    static const QStringList Three{QStringLiteral("BHD"), QStringLiteral("KWD"), QStringLiteral("OMR"),
        QStringLiteral("JOD"), QStringLiteral("TND"), QStringLiteral("LYD"), QStringLiteral("IQD")};
    // Lookup ignores case; any code in neither list, known or not, gets 2 digits.
    const QString code = currency.toUpper();
    if (None.contains(code))
        return 0;
    return Three.contains(code) ? 3 : 2;
}

std::optional<qint64> ParseAmount(const QString& text, const QString& currency)
{
    // Up to 12 whole digits and an optional dot or comma fraction. There is no sign, so negative
    // amounts never match, and 12 digits scaled by 1000 still fit in qint64.
    static const QRegularExpression Amount(QStringLiteral("^(\\d{1,12})(?:[.,](\\d+))?$"));
    const QRegularExpressionMatch match = Amount.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const int digits = MinorUnitDigits(currency);
    const QString fraction = match.captured(2);
    // Extra decimals are refused rather than rounded.
    if (fraction.size() > digits)
        return std::nullopt;
    qint64 minor = match.captured(1).toLongLong();
    // Shifts in one digit per minor-unit place, padding with zeros: "1,5" in EUR gives 1, 15, then
    // 150; "12" in JPY stays 12.
    for (int i = 0; i < digits; ++i)
        minor = minor * 10 + (i < fraction.size() ? fraction[i].digitValue() : 0);
    return minor;
}

QString FormatAmount(qint64 minorUnits, const QString& currency)
{
    const int digits = MinorUnitDigits(currency);
    const QString sign = minorUnits < 0 ? QStringLiteral("-") : QString();
    // Negates in unsigned arithmetic, after adding 1, so that the smallest qint64 does not
    // overflow: -5 becomes 4 + 1 = 5.
    const quint64 value = minorUnits < 0 ? quint64(-(minorUnits + 1)) + 1 : quint64(minorUnits);
    if (digits == 0)
        return sign + QString::number(value);
    quint64 unit = 1;
    for (int i = 0; i < digits; ++i)
        unit *= 10;
    // The remainder is zero-padded to the digit count: 5 in EUR gives "0" + "." + "05"; 1234 in
    // KWD gives "1.234".
    return sign + QString::number(value / unit) + QLatin1Char('.')
        + QStringLiteral("%1").arg(value % unit, digits, 10, QLatin1Char('0'));
}

QString DayStart(const QString& day)
{
    const QDate date = QDate::fromString(day, Qt::ISODate);
    // The length check accepts only the ten-character YYYY-MM-DD form.
    if (!date.isValid() || day.size() != 10)
        return {};
    // Local midnight, converted to UTC with milliseconds and a Z, matching the format that reports
    // are stamped with.
    return date.startOfDay().toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QString PriceSubject(const Price& price)
{
    return price.printer.isEmpty() ? QStringLiteral("(every printer)") : price.printer;
}

QString PriceText(const Price& price, const QString& currency, const QTimeZone& zone)
{
    const QDateTime from = QDateTime::fromString(price.validFrom, Qt::ISODateWithMs);
    // A start that does not parse is shown as stored; otherwise only its calendar day in `zone` is
    // shown.
    const QString day = from.isValid() ? from.toTimeZone(zone).date().toString(Qt::ISODate) : price.validFrom;
    return QString::fromUtf8(QJsonDocument(
        QJsonObject{{QStringLiteral("printer"), price.printer}, {QStringLiteral("color"), price.color},
            {QStringLiteral("from"), day}, {QStringLiteral("amount"), FormatAmount(price.minorUnits, currency)}})
                                 .toJson(QJsonDocument::Compact));
}

Storage::Status AuditedSetPrice(Storage& store, const Price& price, const QString& currency, const QTimeZone& zone,
    const audit::AuditEntry& entry, const QDateTime& now)
{
    // Audited, per its header, runs this in one transaction. `before` is set only when a price
    // with the same key exists, so a new price leaves it as `entry` gave it.
    return audit::Audited(store, entry, now, [&](audit::AuditEntry& made) {
        QList<Price> list;
        if (const Storage::Status read = Prices(store, list); read != Storage::Status::Ok)
            return read;
        // A price of the same printer, kind and start is replaced.
        for (const Price& was : std::as_const(list))
            if (was.printer == price.printer && was.color == price.color && was.validFrom == price.validFrom)
                made.before = PriceText(was, currency, zone);
        made.subject = PriceSubject(price);
        made.after = PriceText(price, currency, zone);
        return SetPrice(store, price);
    });
}

} // namespace corvessa::server::accounting
