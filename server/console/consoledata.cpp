#include "server/console/consoledata.h"

#include <QJsonArray>

#include "server/httpserver.h"

namespace corvessa::server {
namespace {

QJsonObject totalsJson(const ReportTotals& totals)
{
    return QJsonObject{{QStringLiteral("pages"), totals.pages}, {QStringLiteral("jobs"), totals.reports}};
}

QJsonArray countsJson(const QList<PageCount>& counts, const QString& key)
{
    QJsonArray list;
    for (const PageCount& count : counts)
        list.append(QJsonObject{{key, count.name}, {QStringLiteral("pages"), count.pages}});
    return list;
}

std::optional<QDate> dateOf(const QString& text)
{
    // Exactly YYYY-MM-DD: no times, no other forms.
    if (text.size() != 10)
        return std::nullopt;
    const QDate date = QDate::fromString(text, Qt::ISODate);
    return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
}

} // namespace

QString StartOfDayUtc(const QDate& date, const QTimeZone& zone)
{
    return date.startOfDay(zone).toUTC().toString(Qt::ISODateWithMs);
}

Storage::Status ComputeOverview(Storage& store, const QDateTime& now, const QTimeZone& zone, Overview& overview)
{
    overview = {};
    const QDate today = now.toTimeZone(zone).date();
    const QString tomorrow = StartOfDayUtc(today.addDays(1), zone);
    const auto total = [&](const QDate& from, ReportTotals& totals) {
        ReportFilter filter;
        filter.receivedFrom = StartOfDayUtc(from, zone);
        filter.receivedBefore = tomorrow;
        return store.totalReports(filter, totals);
    };
    const QDate since = today.addDays(-(OverviewDays - 1));
    Storage::Status status = total(today, overview.today);
    if (status == Storage::Status::Ok)
        status = total(today.addDays(1 - today.dayOfWeek()), overview.week);
    if (status == Storage::Status::Ok)
        status = total(QDate(today.year(), today.month(), 1), overview.month);
    if (status == Storage::Status::Ok)
        status = total(since, overview.recent);
    ReportFilter recent;
    recent.receivedFrom = StartOfDayUtc(since, zone);
    recent.receivedBefore = tomorrow;
    if (status == Storage::Status::Ok)
        status = store.topUsers(recent, OverviewTopCount, overview.topUsers);
    if (status == Storage::Status::Ok)
        status = store.topPrinters(recent, OverviewTopCount, overview.topPrinters);
    for (QDate day = since; status == Storage::Status::Ok && day <= today; day = day.addDays(1)) {
        ReportFilter one;
        one.receivedFrom = StartOfDayUtc(day, zone);
        one.receivedBefore = StartOfDayUtc(day.addDays(1), zone);
        ReportTotals totals;
        status = store.totalReports(one, totals);
        overview.days.append(DayPages{day, totals.pages, totals.colorPages});
    }
    return status;
}

QJsonObject OverviewJson(const Overview& overview)
{
    QJsonArray days;
    for (const DayPages& day : overview.days)
        days.append(QJsonObject{{QStringLiteral("date"), day.date.toString(Qt::ISODate)},
            {QStringLiteral("pages"), day.pages}, {QStringLiteral("colorPages"), day.colorPages}});
    return QJsonObject{
        {QStringLiteral("today"), totalsJson(overview.today)},
        {QStringLiteral("week"), totalsJson(overview.week)},
        {QStringLiteral("month"), totalsJson(overview.month)},
        {QStringLiteral("colorPages"), overview.recent.colorPages},
        {QStringLiteral("monoPages"), overview.recent.pages - overview.recent.colorPages},
        {QStringLiteral("topUsers"), countsJson(overview.topUsers, QStringLiteral("user"))},
        {QStringLiteral("topPrinters"), countsJson(overview.topPrinters, QStringLiteral("printer"))},
        {QStringLiteral("days"), days},
        {QStringLiteral("since"),
            overview.days.isEmpty() ? QString() : overview.days.first().date.toString(Qt::ISODate)},
    };
}

std::optional<ReportsRequest> ParseReportsRequest(const QByteArray& queryString, const QTimeZone& zone, QString* error)
{
    const auto fail = [error](const QString& why) -> std::optional<ReportsRequest> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const auto value
        = [&queryString](const char* name) { return FormValue(queryString, name).value_or(QString()).trimmed(); };
    ReportsRequest request;
    ReportFilter& filter = request.query.filter;
    if (const QString from = value("from"); !from.isEmpty()) {
        const std::optional<QDate> date = dateOf(from);
        if (!date)
            return fail(QStringLiteral("from is not a date (YYYY-MM-DD)"));
        filter.receivedFrom = StartOfDayUtc(*date, zone);
    }
    if (const QString to = value("to"); !to.isEmpty()) {
        const std::optional<QDate> date = dateOf(to);
        if (!date)
            return fail(QStringLiteral("to is not a date (YYYY-MM-DD)"));
        filter.receivedBefore = StartOfDayUtc(date->addDays(1), zone);
    }
    filter.user = value("user");
    filter.computer = value("computer");
    filter.printer = value("printer");
    filter.document = value("q");
    if (const QString color = value("color"); color == QLatin1String("color"))
        filter.color = true;
    else if (color == QLatin1String("mono"))
        filter.color = false;
    else if (!color.isEmpty())
        return fail(QStringLiteral("color is color or mono"));

    static const QList<QPair<QString, ReportOrder>> orders{
        {QStringLiteral("received"), ReportOrder::Received},
        {QStringLiteral("user"), ReportOrder::User},
        {QStringLiteral("computer"), ReportOrder::Computer},
        {QStringLiteral("printer"), ReportOrder::Printer},
        {QStringLiteral("pages"), ReportOrder::Pages},
        {QStringLiteral("document"), ReportOrder::Document},
    };
    if (const QString sort = value("sort"); !sort.isEmpty()) {
        const auto found
            = std::find_if(orders.begin(), orders.end(), [&sort](const auto& o) { return o.first == sort; });
        if (found == orders.end())
            return fail(QStringLiteral("sort is one of received, user, computer, printer, pages, document"));
        request.query.order = found->second;
    }
    if (const QString dir = value("dir"); dir == QLatin1String("asc"))
        request.query.descending = false;
    else if (!dir.isEmpty() && dir != QLatin1String("desc"))
        return fail(QStringLiteral("dir is asc or desc"));

    int size = DefaultPageSize;
    if (const QString text = value("size"); !text.isEmpty()) {
        bool ok = false;
        size = text.toInt(&ok);
        if (!ok)
            return fail(QStringLiteral("size is a number"));
        size = std::clamp(size, MinimumPageSize, MaximumPageSize);
    }
    if (const QString text = value("page"); !text.isEmpty()) {
        bool ok = false;
        request.page = text.toInt(&ok);
        if (!ok || request.page < 1)
            return fail(QStringLiteral("page is a number from 1"));
    }
    request.query.limit = size;
    request.query.offset = qint64(request.page - 1) * size;
    return request;
}

QJsonObject ReportJson(const StoredReport& report)
{
    return QJsonObject{
        {QStringLiteral("id"), report.id},
        {QStringLiteral("received"), report.received},
        {QStringLiteral("startDate"), report.startDate},
        {QStringLiteral("startTime"), report.startTime},
        {QStringLiteral("user"), FullName(report.userName, report.userLastName)},
        {QStringLiteral("computer"), report.host},
        {QStringLiteral("printer"), report.printer},
        {QStringLiteral("pages"), report.pages},
        {QStringLiteral("color"), report.color},
        {QStringLiteral("document"), report.document},
    };
}

QJsonObject PersonJson(const Person& person)
{
    return QJsonObject{
        {QStringLiteral("id"), person.id},
        {QStringLiteral("host"), person.host},
        {QStringLiteral("name"), person.name},
        {QStringLiteral("lastName"), person.lastName},
        {QStringLiteral("enrolled"), person.enrolled},
        {QStringLiteral("reports"), person.reports},
    };
}

QJsonObject AgentJson(const Agent& agent)
{
    return QJsonObject{
        {QStringLiteral("host"), agent.host},
        {QStringLiteral("ip"), agent.ip},
        {QStringLiteral("version"), agent.version ? QJsonValue(*agent.version) : QJsonValue()},
        {QStringLiteral("clientType"), agent.clientType},
        {QStringLiteral("firstSeen"), agent.firstSeen},
        {QStringLiteral("lastSeen"), agent.lastSeen},
        {QStringLiteral("registrations"), agent.registrations},
        {QStringLiteral("notices"), agent.notices},
        {QStringLiteral("peer"), agent.peer},
    };
}

} // namespace corvessa::server
