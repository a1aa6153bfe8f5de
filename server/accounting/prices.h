#pragma once

#include <optional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include "server/audit/auditlog.h"
#include "server/storage.h"

class QTimeZone;

// What a page costs. Money is kept in whole minor units (cents) of one
// currency per site. A price holds for the reports received from its start
// (an ISO 8601 UTC time, as reports are stamped) until the next price of the
// same printer and kind, so a new price never changes what came before it.
// The cost of a report is read with it, never written into it: a price
// change rewrites no report.
namespace corvessa::server::accounting {

struct Price {
    QString printer; // empty: every printer without a price of its own
    bool color = false; // a colour page; otherwise a mono one
    QString validFrom;
    qint64 minorUnits = 0; // per page
    bool operator==(const Price&) const = default;
};

// Sets a price, replacing one of the same printer, kind and start.
Storage::Status SetPrice(Storage& store, const Price& price);
// Removes the price of `price`'s printer, kind and start (its amount aside):
// the one before it holds on. NotFound when there is none.
Storage::Status RemovePrice(Storage& store, const Price& price);

// A price as the audit log shows it: its printer ("(every printer)" for the
// default), and its printer, kind, first day (in `zone`) and amount.
QString PriceSubject(const Price& price);
QString PriceText(const Price& price, const QString& currency, const QTimeZone& zone);
// SetPrice with its entry (of `entry`'s actor and address) in one
// transaction: the price it replaces, if any, before; the new one after.
Storage::Status AuditedSetPrice(Storage& store, const Price& price, const QString& currency, const QTimeZone& zone,
    const audit::AuditEntry& entry, const QDateTime& now);
// Every price, by printer (the default first), kind, then start.
Storage::Status Prices(Storage& store, QList<Price>& result);
// How many stored reports `price` would be in force for: the reports a
// change from a past date costs again. Asked before the change is made.
Storage::Status ReportsPricedBy(Storage& store, const Price& price, qint64& reports);
// The cost of report `id` in minor units (0 where no price holds).
Storage::Status CostOfReport(Storage& store, qint64 id, qint64& minorUnits);
// The cost of each of the reports `ids` (a page of them), by id.
Storage::Status CostsOfReports(Storage& store, const QList<qint64>& ids, QHash<qint64, qint64>& costs);
// An SQL expression for the cost of the report row named `report` ("r"):
// its pages at the price in force when it was received, the printer's own
// before the default; 0 where none holds.
QByteArray CostOf(const QByteArray& report);

// The site's currency as an ISO 4217 code; "EUR" until one is set.
Storage::Status Currency(Storage& store, QString& code);
// Three letters A to Z (lower case is raised); false for anything else.
bool IsCurrencyCode(const QString& code);
Storage::Status SetCurrency(Storage& store, const QString& code);

// The digits after the decimal point of a currency's minor unit: 2 for
// most, 0 for the yen and a few, 3 for the dinars of the Gulf.
int MinorUnitDigits(const QString& currency);
// "0.05" (a dot or a comma) in minor units of `currency`; nullopt for a
// negative amount, more decimals than the currency has, or no number.
std::optional<qint64> ParseAmount(const QString& text, const QString& currency);
// Minor units as the plain amount: 5 in EUR is "0.05".
QString FormatAmount(qint64 minorUnits, const QString& currency);
// The start of `day` (YYYY-MM-DD) in this computer's time zone, as the ISO
// 8601 UTC time reports are stamped with; empty when it is no date.
QString DayStart(const QString& day);

} // namespace corvessa::server::accounting
