#pragma once

#include <optional>

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QTimeZone>

#include "server/accounting/usage.h"
#include "server/storage.h"

// The page of one department, person, computer or printer: its pages and
// money, the last 30 days and 12 months, its top printers, people and
// documents; and the money figures of the Overview. Days and months are the
// site's (the console's time zone).
namespace corvessa::server::accounting {

enum class DrillKind { Department, Person, Computer, Printer };

struct DrillTarget {
    DrillKind kind = DrillKind::Department;
    qint64 id = 0; // a department (0: people of none) or a person
    QString name; // a computer or a printer
};

// From the query string: kind=department&id=N, kind=person&id=N,
// kind=computer&name=..., kind=printer&name=...; nullopt with why.
std::optional<DrillTarget> ParseDrillTarget(const QByteArray& queryString, QString* why);

// The reports a target's page is about, as the Reports view filters them.
ReportFilter FilterOf(const DrillTarget& target);

constexpr int DrillDays = 30;
constexpr int DrillMonths = 12;
constexpr int DrillTopCount = 10;

// The page's figures as the console sends them; NotFound for a department
// or person that does not exist. With `aside`, a second connection to the
// same store, the reads are shared between the two and run at once.
Storage::Status DrillDownJson(Storage& store, const DrillTarget& target, const QDateTime& now, const QTimeZone& zone,
    QJsonObject& result, Storage* aside = nullptr);

// Cost today, this week and this month, the month's top departments and
// its paper.
Storage::Status OverviewMoneyJson(Storage& store, const QDateTime& now, const QTimeZone& zone, QJsonObject& result);

// The cost of every report the filter takes.
Storage::Status CostOfView(Storage& store, const ReportFilter& filter, qint64& cost);

// {"reports", "pages", "colorPages", "monoPages", "cost", "colorShare"}.
QJsonObject MoneyJson(const Money& money);

} // namespace corvessa::server::accounting
