#pragma once

#include <functional>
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
// printer, color (color|mono), q (in the document), person and department
// (ids), printerIs and computerIs (exact names), sort, dir, page and
// size; nothing, and why, for a value that cannot be one (a text holding a
// NUL character among them: no store can compare it).
std::optional<ReportsRequest> ParseReportsRequest(
    const QByteArray& queryString, const QTimeZone& zone, QString* error = nullptr);

struct AgentsRequest {
    AgentQuery query;
    int page = 1; // from 1
};

// Reads q (the search), sort (host, ip, peer, version, clientType,
// firstSeen, lastSeen, registrations, notices), dir, page and size, as
// ParseReportsRequest does.
std::optional<AgentsRequest> ParseAgentsRequest(const QByteArray& queryString, QString* error = nullptr);

// A text the console sends goes out cut to `length` characters (0 or less:
// whole), and `*cut` tells whether it was longer.
QString CutText(const QString& text, int length, bool* cut);
// `text` under `key`, cut to `length`, with "<key>Cut": true beside a cut one.
void PutText(QJsonObject& object, const QString& key, const QString& text, int length = ListedTextLength);

// Whole texts, as one report's own reply gives them: more than the largest
// message an agent can send holds.
constexpr int WholeTextLength = 1024 * 1024;
// Replies of the console's data API are at most this long; a list whose
// texts would make it longer goes out with them cut shorter.
constexpr qsizetype MaximumReplyBytes = 2 * 1024 * 1024;
// One report's whole texts: the most an agent's message can give, escaped.
constexpr qsizetype MaximumReportReplyBytes = 8 * 1024 * 1024;

// Each text cut to `textLength` characters (0: whole); a cut one is marked
// with "<field>Cut": true beside it.
QJsonObject ReportJson(const StoredReport& report, int textLength = ListedTextLength);
QJsonObject PersonJson(const Person& person, int textLength = 0);
QJsonObject AgentJson(const Agent& agent, int textLength = ListedTextLength);

// The reply `build` makes with texts cut to `textLength`, or to half that,
// a quarter..., down to one character, the first that fits `budget` bytes;
// the length used in `*used`. (A page of 200 rows of one character texts
// is far below any budget here.)
QByteArray BoundedJson(
    const std::function<QJsonObject(int textLength)>& build, int textLength, qsizetype budget, int* used = nullptr);

} // namespace corvessa::server
