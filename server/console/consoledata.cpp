/*
 * Serves the console's data pages: it computes the dashboard overview, turns report and agent
 * query strings into storage queries, and renders reports, people and agents as JSON with long
 * text cut. Calendar days are read in a given time zone and turned into UTC start-of-day strings
 * by StartOfDayUtc, which every range bound here goes through. Both parsers share readOrderAndPage
 * and readPaging, and return nullopt with a reason in error. The JSON builders take a textLength
 * that PutText and CutText apply, and BoundedJson halves that length until a built reply fits a
 * byte budget.
 */
#include "server/console/consoledata.h"

#include <tuple>

#include <QJsonArray>
#include <QJsonDocument>

#include "common/text.h"
#include "server/httpserver.h"

namespace corvessa::server {
namespace {

// Report counts appear under the name jobs in the JSON.
QJsonObject totalsJson(const ReportTotals& totals)
{
    return QJsonObject{{QStringLiteral("pages"), totals.pages}, {QStringLiteral("jobs"), totals.reports}};
}

// Each count carries its pages, its id only when positive, and its name cut to ListedTextLength
// under key, so users and printers share one shape.
QJsonArray countsJson(const QList<PageCount>& counts, const QString& key)
{
    QJsonArray list;
    for (const PageCount& count : counts) {
        QJsonObject object{{QStringLiteral("pages"), count.pages}};
        if (count.id > 0)
            object.insert(QStringLiteral("id"), count.id);
        PutText(object, key, count.name, ListedTextLength);
        list.append(object);
    }
    return list;
}

// A text value of a query: nothing, and why, when it holds a NUL, which
// PostgreSQL cannot take and SQLite compares only up to.
std::optional<QString> textValue(const QByteArray& queryString, const char* name, QString* error)
{
    const QString text = FormValue(queryString, name).value_or(QString()).trimmed();
    if (text.contains(QChar(0))) {
        if (error)
            *error = QStringLiteral("%1 holds a NUL character").arg(QLatin1String(name));
        return std::nullopt;
    }
    return text;
}

// size and page, as both lists read them.
bool readPaging(const QByteArray& queryString, int& size, int& page, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    // An absent size gives DefaultPageSize, and an absent page gives page 1.
    size = DefaultPageSize;
    page = 1;
    if (const QString text = FormValue(queryString, "size").value_or(QString()).trimmed(); !text.isEmpty()) {
        bool ok = false;
        size = text.toInt(&ok);
        if (!ok)
            return fail(QStringLiteral("size is a number"));
        // Unlike the audit list, an out-of-range size is clamped rather than refused, and only a
        // non-number fails; a size of 0 becomes MinimumPageSize.
        size = std::clamp(size, MinimumPageSize, MaximumPageSize);
    }
    if (const QString text = FormValue(queryString, "page").value_or(QString()).trimmed(); !text.isEmpty()) {
        bool ok = false;
        page = text.toInt(&ok);
        if (!ok || page < 1)
            return fail(QStringLiteral("page is a number from 1"));
    }
    return true;
}

// sort, dir, size and page, as both lists read them: the order is one of
// `orders` (the first word of each), descending unless dir=asc.
template <typename Query, typename Order>
bool readOrderAndPage(
    const QByteArray& queryString, const QList<QPair<QString, Order>>& orders, Query& query, int& page, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    // sort must match one of the names exactly; without a sort, the query keeps the order it was
    // built with.
    if (const QString sort = FormValue(queryString, "sort").value_or(QString()).trimmed(); !sort.isEmpty()) {
        const auto found
            = std::find_if(orders.begin(), orders.end(), [&sort](const auto& o) { return o.first == sort; });
        if (found == orders.end()) {
            QStringList names;
            for (const auto& order : orders)
                names.append(order.first);
            // The refusal lists every accepted name so the request can be corrected.
            return fail(QStringLiteral("sort is one of %1").arg(names.join(QStringLiteral(", "))));
        }
        query.order = found->second;
    }
    // Only asc changes the query; desc or no dir leaves descending as the query already holds it.
    if (const QString dir = FormValue(queryString, "dir").value_or(QString()).trimmed(); dir == QLatin1String("asc"))
        query.descending = false;
    else if (!dir.isEmpty() && dir != QLatin1String("desc"))
        return fail(QStringLiteral("dir is asc or desc"));
    int size = DefaultPageSize;
    if (!readPaging(queryString, size, page, error))
        return false;
    query.limit = size;
    // Computed in 64 bits, as in the audit list: page 4 of size 25 skips 75 rows.
    query.offset = qint64(page - 1) * size;
    return true;
}

// Same rule as the audit page's day parser, so both pages accept the same from and to.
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
    // Midnight in zone, written in UTC with milliseconds. Every day bound in this file is built
    // this way, so the bounds of adjacent days meet exactly.
    return date.startOfDay(zone).toUTC().toString(Qt::ISODateWithMs);
}

Storage::Status ComputeOverview(Storage& store, const QDateTime& now, const QTimeZone& zone, Overview& overview)
{
    // Reset first, so a failure midway leaves only what was filled in before it.
    overview = {};
    const QDate today = now.toTimeZone(zone).date();
    // Every window ends at tomorrow's start in the zone, so all of today's reports count in each
    // one.
    const QString tomorrow = StartOfDayUtc(today.addDays(1), zone);
    const auto total = [&](const QDate& from, ReportTotals& totals) {
        ReportFilter filter;
        filter.receivedFrom = StartOfDayUtc(from, zone);
        filter.receivedBefore = tomorrow;
        return store.totalReports(filter, totals);
    };
    // The window spans OverviewDays days including today: if OverviewDays were 7, since would be
    // six days back.
    const QDate since = today.addDays(-(OverviewDays - 1));
    // Each later query runs only while status is still Ok, and the first failure is what the
    // function returns.
    Storage::Status status = total(today, overview.today);
    if (status == Storage::Status::Ok)
        status = total(today.addDays(1 - today.dayOfWeek()), overview.week);
    if (status == Storage::Status::Ok)
        status = total(QDate(today.year(), today.month(), 1), overview.month);
    if (status == Storage::Status::Ok)
        status = total(since, overview.recent);
    // Top users and top printers use the same recent window as the recent totals.
    ReportFilter recent;
    recent.receivedFrom = StartOfDayUtc(since, zone);
    recent.receivedBefore = tomorrow;
    if (status == Storage::Status::Ok)
        status = store.topUsers(recent, OverviewTopCount, overview.topUsers);
    if (status == Storage::Status::Ok)
        status = store.topPrinters(recent, OverviewTopCount, overview.topPrinters);
    // One totals query per day, oldest first, which gives OverviewDays entries when every query
    // succeeds.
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
    // Today, week and month give pages and jobs; the colour and mono split covers only the recent
    // window, with mono derived, so 120 pages with 30 colour gives 90 mono. since is the first
    // listed day, or an empty string when there are none.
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
    // from and to bound the received time: from at its local day's start, to at the start of the
    // day after, so to's own day is included.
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
    // Maps parameter names onto filter fields, with q filling the document filter. textValue
    // writes its own error, so a NUL simply ends parsing here.
    for (const auto& [name, field] : {std::pair{"user", &filter.user}, std::pair{"computer", &filter.computer},
             std::pair{"printer", &filter.printer}, std::pair{"q", &filter.document},
             std::pair{"printerIs", &filter.printerIs}, std::pair{"computerIs", &filter.computerIs}}) {
        const std::optional<QString> text = textValue(queryString, name, error);
        if (!text)
            return std::nullopt;
        *field = *text;
    }
    // A drill-down's view: one person, or the people of one department (0: of none).
    for (const auto& [name, field, least] :
        {std::tuple{"person", &filter.userId, 1}, std::tuple{"department", &filter.departmentId, 0}}) {
        // person must be 1 or more and department 0 or more; an id that is not a number, or that
        // is below that least value, is refused.
        if (const QString id = value(name); !id.isEmpty()) {
            bool ok = false;
            const qint64 number = id.toLongLong(&ok);
            if (!ok || number < least)
                return fail(QStringLiteral("%1 is not the number of one").arg(QLatin1String(name)));
            *field = number;
        }
    }
    // Only color or mono set the colour filter, and any other non-blank value is refused.
    if (const QString color = value("color"); color == QLatin1String("color"))
        filter.color = true;
    else if (color == QLatin1String("mono"))
        filter.color = false;
    else if (!color.isEmpty())
        return fail(QStringLiteral("color is color or mono"));

    // The accepted sort names and the order each one selects; static, so the list is built once.
    static const QList<QPair<QString, ReportOrder>> orders{
        {QStringLiteral("received"), ReportOrder::Received},
        {QStringLiteral("user"), ReportOrder::User},
        {QStringLiteral("computer"), ReportOrder::Computer},
        {QStringLiteral("printer"), ReportOrder::Printer},
        {QStringLiteral("pages"), ReportOrder::Pages},
        {QStringLiteral("document"), ReportOrder::Document},
    };
    if (!readOrderAndPage(queryString, orders, request.query, request.page, error))
        return std::nullopt;
    return request;
}

// Besides sort, dir, size and page, agents take only a free-text q.
std::optional<AgentsRequest> ParseAgentsRequest(const QByteArray& queryString, QString* error)
{
    AgentsRequest request;
    const std::optional<QString> search = textValue(queryString, "q", error);
    if (!search)
        return std::nullopt;
    request.query.search = *search;
    static const QList<QPair<QString, AgentOrder>> orders{
        {QStringLiteral("host"), AgentOrder::Host},
        {QStringLiteral("ip"), AgentOrder::Ip},
        {QStringLiteral("peer"), AgentOrder::Peer},
        {QStringLiteral("version"), AgentOrder::Version},
        {QStringLiteral("clientType"), AgentOrder::ClientType},
        {QStringLiteral("firstSeen"), AgentOrder::FirstSeen},
        {QStringLiteral("lastSeen"), AgentOrder::LastSeen},
        {QStringLiteral("registrations"), AgentOrder::Registrations},
        {QStringLiteral("notices"), AgentOrder::Notices},
    };
    if (!readOrderAndPage(queryString, orders, request.query, request.page, error))
        return std::nullopt;
    return request;
}

// A cut field gets a companion flag named after it: a cut user adds userCut: true.
void PutText(QJsonObject& object, const QString& key, const QString& text, int length)
{
    bool cut = false;
    object.insert(key, CutText(text, length, &cut));
    if (cut)
        object.insert(key + QStringLiteral("Cut"), true);
}

// length counts characters, with a surrogate pair as one; a length of 0 or less returns the text
// whole with cut false.
QString CutText(const QString& text, int length, bool* cut)
{
    *cut = false;
    if (length <= 0)
        return text;
    // Characters as the stores count them: a surrogate pair is one.
    qsizetype units = 0;
    // Walks code units while counting characters, and reaching length with units still left
    // returns the prefix. For example, length 3 on a, b, a surrogate pair, c returns the first
    // four units and sets cut. A text of exactly length characters ends the loop and comes back
    // uncut.
    for (int characters = 0; units < text.size(); ++characters) {
        if (characters == length) {
            *cut = true;
            return text.left(units);
        }
        // A high surrogate without a low one after it counts as one character of one unit.
        units += text.at(units).isHighSurrogate() && units + 1 < text.size() && text.at(units + 1).isLowSurrogate() ? 2
                                                                                                                    : 1;
    }
    return text;
}

QByteArray BoundedJson(
    const std::function<QJsonObject(int textLength)>& build, int textLength, qsizetype budget, int* used)
{
    // Halves the text length until the compact JSON fits the budget; at length 1 or less the body
    // is returned even if it is over budget. Starting from 200, the tries are 200, 100, 50, 25,
    // 12, 6, 3 and 1. A starting length of 0 builds once, with text uncut.
    for (int length = textLength;; length /= 2) {
        QByteArray body = QJsonDocument(build(length)).toJson(QJsonDocument::Compact);
        if (body.size() <= budget || length <= 1) {
            // used tells the caller which length was kept.
            if (used)
                *used = length;
            return body;
        }
    }
}

QJsonObject ReportJson(const StoredReport& report, int textLength)
{
    QJsonObject object{
        {QStringLiteral("id"), report.id},
        {QStringLiteral("userId"), report.userId},
        {QStringLiteral("received"), report.received},
        {QStringLiteral("pages"), report.pages},
        {QStringLiteral("color"), report.color},
    };
    PutText(object, QStringLiteral("startDate"), report.startDate, textLength);
    PutText(object, QStringLiteral("startTime"), report.startTime, textLength);
    // Either part read cut (one character over) makes the whole name longer.
    bool partCut = false;
    CutText(report.userName, textLength, &partCut);
    bool lastCut = false;
    CutText(report.userLastName, textLength, &lastCut);
    // PutText may set userCut for the joined name on its own; the parts' flags add it even when
    // the joined name fits.
    PutText(object, QStringLiteral("user"), FullName(report.userName, report.userLastName), textLength);
    if (partCut || lastCut)
        object.insert(QStringLiteral("userCut"), true);
    PutText(object, QStringLiteral("computer"), report.host, textLength);
    PutText(object, QStringLiteral("printer"), report.printer, textLength);
    PutText(object, QStringLiteral("document"), report.document, textLength);
    return object;
}

QJsonObject PersonJson(const Person& person, int textLength)
{
    // id, enrolled and reports are never cut; the text fields are.
    QJsonObject object{
        {QStringLiteral("id"), person.id},
        {QStringLiteral("enrolled"), person.enrolled},
        {QStringLiteral("reports"), person.reports},
    };
    PutText(object, QStringLiteral("host"), person.host, textLength);
    PutText(object, QStringLiteral("name"), person.name, textLength);
    PutText(object, QStringLiteral("lastName"), person.lastName, textLength);
    // People from the directory: its login and e-mail, and since when it no longer lists them.
    if (!person.login.isEmpty())
        PutText(object, QStringLiteral("login"), person.login, textLength);
    if (!person.mail.isEmpty())
        PutText(object, QStringLiteral("mail"), person.mail, textLength);
    // leftAt is written whole, without a cut.
    if (!person.leftAt.isEmpty())
        object.insert(QStringLiteral("leftAt"), person.leftAt);
    return object;
}

QJsonObject AgentJson(const Agent& agent, int textLength)
{
    // An absent version is written as JSON null rather than left out.
    QJsonObject object{
        {QStringLiteral("version"), agent.version ? QJsonValue(*agent.version) : QJsonValue()},
        {QStringLiteral("firstSeen"), agent.firstSeen},
        {QStringLiteral("lastSeen"), agent.lastSeen},
        {QStringLiteral("registrations"), agent.registrations},
        {QStringLiteral("notices"), agent.notices},
    };
    // Named as its reports name it: the agent registers its computer's name
    // as the system writes it ("vm"), its jobs come billed to "VM".
    PutText(object, QStringLiteral("host"), QString::fromUtf8(UpperAscii(agent.host.toUtf8())), textLength);
    // ip, clientType and peer are cut to the same length as the host.
    PutText(object, QStringLiteral("ip"), agent.ip, textLength);
    PutText(object, QStringLiteral("clientType"), agent.clientType, textLength);
    PutText(object, QStringLiteral("peer"), agent.peer, textLength);
    return object;
}

} // namespace corvessa::server
