#pragma once

#include <optional>

#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimeZone>

#include "server/storage.h"

// What the console's pages show, computed from the store: the overview's
// figures, and the reports view a query string asks for. Dates are the
// server's local dates (its time zone), times in the store ISO 8601 UTC.
namespace corvessa::server {

struct DayPages {
    QDate date;
    qint64 pages = 0;
    qint64 colorPages = 0;
};

struct Overview {
    ReportTotals today;
    ReportTotals week; // since Monday
    ReportTotals month; // since the first
    // The last 30 days, today included.
    ReportTotals recent;
    QList<PageCount> topUsers;
    QList<PageCount> topPrinters;
    QList<DayPages> days; // oldest first, the last is today
};

constexpr int OverviewDays = 30;
constexpr int OverviewTopCount = 10;

// The first instant of `date` in `zone`, as the store writes times.
QString StartOfDayUtc(const QDate& date, const QTimeZone& zone);

Storage::Status ComputeOverview(Storage& store, const QDateTime& now, const QTimeZone& zone, Overview& overview);
QJsonObject OverviewJson(const Overview& overview);

struct ReportsRequest {
    ReportPageQuery query;
    int page = 1; // from 1
};

constexpr int DefaultPageSize = 50;
constexpr int MinimumPageSize = 10;
constexpr int MaximumPageSize = 200;

// Reads from, to (inclusive local dates, YYYY-MM-DD), user, computer,
// printer, color (color|mono), q (in the document), sort, dir, page and
// size; nothing, and why, for a value that cannot be one.
std::optional<ReportsRequest> ParseReportsRequest(
    const QByteArray& queryString, const QTimeZone& zone, QString* error = nullptr);

QJsonObject ReportJson(const StoredReport& report);
QJsonObject PersonJson(const Person& person);
QJsonObject AgentJson(const Agent& agent);

} // namespace corvessa::server
