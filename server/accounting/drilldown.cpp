/*
 * Builds the JSON for the drill-down page of one department, person, computer or printer, and the
 * money figures of the Overview. Each entry point first reads a Context (directory, price book,
 * currency, paper factors), then runs a tally that returns money rows cut at given UTC boundary
 * strings, and folds each row into its sums. For a drill-down, DrillWindows computes the
 * boundaries and maps each part index back to a month and a day, DrillSums adds every row by those
 * maps and by printer and person, and PutDrillLists ranks and writes the lists. DrillDownJson can
 * spread its reads over a second store connection.
 */
#include "server/accounting/drilldown.h"

#include <algorithm>

#include <QJsonArray>

#include "server/accounting/departments.h"
#include "server/accounting/environment.h"
#include "server/accounting/prices.h"
#include "server/console/consoledata.h"
#include "server/httpserver.h"

namespace corvessa::server::accounting {
namespace {

// Ranked by pages, then cost, then name: the same order every time.
template <typename Key>
QList<std::pair<Key, Money>> ranked(const QHash<Key, Money>& totals, const std::function<QString(const Key&)>& name)
{
    // Copies the hash into pairs; a QHash iterates in no fixed order, so only the sort below makes
    // the result repeatable.
    QList<std::pair<Key, Money>> list(totals.keyValueBegin(), totals.keyValueEnd());
    std::sort(list.begin(), list.end(), [&name](const auto& a, const auto& b) {
        // More pages rank first; on equal pages the higher cost wins, and on equal cost the name
        // decides alphabetically. Example: two printers of 100 pages costing 500 and 300 minor
        // units come out 500 first; at equal pages and cost, a name starting with A precedes one
        // starting with B.
        if (a.second.pages != b.second.pages)
            return a.second.pages > b.second.pages;
        if (a.second.cost != b.second.cost)
            return a.second.cost > b.second.cost;
        return name(a.first) < name(b.first);
    });
    // The cut comes after the sort, so only the DrillTopCount (10) highest-ranked keys survive,
    // however many the hash held.
    if (list.size() > DrillTopCount)
        list.resize(DrillTopCount);
    return list;
}

// Ranks department totals and writes one object per department: its money fields, its id and its
// name. An id missing from directory.departments gets an empty name from value(), which also sorts
// it ahead of named departments with equal pages and cost.
QJsonArray departmentsJson(const QHash<qint64, Money>& totals, const Directory& directory)
{
    const auto name = [&directory](const qint64& id) { return directory.departments.value(id); };
    QJsonArray list;
    for (const auto& [id, money] : ranked<qint64>(totals, name)) {
        QJsonObject entry = MoneyJson(money);
        entry.insert(QStringLiteral("id"), id);
        PutText(entry, QStringLiteral("department"), name(id));
        list.append(entry);
    }
    return list;
}

// What every money page reads first.
struct Context {
    Directory directory;
    PriceBook prices;
    QString currency;
    PaperFactors paper;
};

// Reads in a fixed order and stops at the first failure, so on error the later members keep their
// defaults and the caller must not use the context.
Storage::Status readContext(Storage& store, Context& context)
{
    Storage::Status status = ReadDirectory(store, context.directory);
    if (status == Storage::Status::Ok)
        status = context.prices.load(store);
    if (status == Storage::Status::Ok)
        status = Currency(store, context.currency);
    if (status == Storage::Status::Ok)
        status = LoadPaperFactors(store, context.paper);
    return status;
}

// QHash::value on an unknown user returns a default Person whose department is nullopt, so such a
// user is grouped like someone in no department.
std::optional<qint64> departmentOf(const Directory& directory, qint64 userId)
{
    return directory.people.value(userId).department;
}

} // namespace

// Reads kind first, then only the field that kind needs. Department id 0 is accepted, standing for
// people of no department, but a person needs a positive id; negatives fail for both. Example:
// kind=person&id=0 and kind=department&id=-3 both return nullopt with the id message. `why` is
// written on each failure, so it must not be null.
std::optional<DrillTarget> ParseDrillTarget(const QByteArray& queryString, QString* why)
{
    const QString kind = FormValue(queryString, "kind").value_or(QString());
    DrillTarget target;
    if (kind == QLatin1String("department") || kind == QLatin1String("person")) {
        bool ok = false;
        target.kind = kind == QLatin1String("person") ? DrillKind::Person : DrillKind::Department;
        // A missing id becomes an empty string, whose conversion clears ok, so it fails the same
        // way as a non-number.
        target.id = FormValue(queryString, "id").value_or(QString()).toLongLong(&ok);
        if (!ok || target.id < 0 || (target.kind == DrillKind::Person && target.id == 0)) {
            *why = QStringLiteral("id is not a number of one");
            return std::nullopt;
        }
        return target;
    }
    if (kind == QLatin1String("computer") || kind == QLatin1String("printer")) {
        target.kind = kind == QLatin1String("computer") ? DrillKind::Computer : DrillKind::Printer;
        target.name = FormValue(queryString, "name").value_or(QString());
        // A name holding a NUL character is refused along with an empty one, under the same
        // message.
        if (target.name.isEmpty() || target.name.contains(QChar(0))) {
            *why = QStringLiteral("name is missing");
            return std::nullopt;
        }
        return target;
    }
    *why = QStringLiteral("kind is department, person, computer or printer");
    return std::nullopt;
}

// Sets the one filter field that matches the kind and leaves every other field, the received time
// bounds included, at its default; callers add bounds themselves.
ReportFilter FilterOf(const DrillTarget& target)
{
    ReportFilter filter;
    switch (target.kind) {
    case DrillKind::Department:
        filter.departmentId = target.id;
        break;
    case DrillKind::Person:
        filter.userId = target.id;
        break;
    case DrillKind::Computer:
        filter.computerIs = target.name;
        break;
    case DrillKind::Printer:
        filter.printerIs = target.name;
        break;
    }
    return filter;
}

// Mono pages are derived rather than stored, and the colour share falls back to 0 when there are
// no pages, so nothing divides by zero. Example: 40 pages with 10 in colour give monoPages 30 and
// colorShare 0.25.
QJsonObject MoneyJson(const Money& money)
{
    return QJsonObject{
        {QStringLiteral("reports"), money.reports},
        {QStringLiteral("pages"), money.pages},
        {QStringLiteral("colorPages"), money.colorPages},
        {QStringLiteral("monoPages"), money.pages - money.colorPages},
        {QStringLiteral("cost"), money.cost},
        {QStringLiteral("colorShare"), money.pages > 0 ? double(money.colorPages) / double(money.pages) : 0.0},
    };
}

namespace {

// A computer's page head: its user now, and its agent, for the computer is
// one thing everywhere.
Storage::Status ComputerHeadJson(Storage& store, const DrillTarget& target, QJsonObject& head)
{
    head.insert(QStringLiteral("kind"), QStringLiteral("computer"));
    // The computer name is shown upper-cased, whatever case the query used.
    PutText(head, QStringLiteral("name"), target.name.toUpper());
    User user;
    Storage::Status status = store.findUserByHost(target.name, user);
    // A host with no user is not an error: the head then just lacks personId and person. Any other
    // failure ends the head.
    if (status == Storage::Status::Ok) {
        head.insert(QStringLiteral("personId"), user.id);
        PutText(head, QStringLiteral("person"), FullName(user.name, user.lastName));
    } else if (status != Storage::Status::NotFound) {
        return status;
    }
    // The agent search is textual and capped at 50 results, so the loop below keeps only hosts
    // equal to the name ignoring case; if several match, the last one inserted wins.
    AgentQuery asked;
    asked.search = target.name;
    asked.limit = 50;
    QList<Agent> agents;
    qint64 total = 0;
    if ((status = store.findAgents(asked, agents, total)) != Storage::Status::Ok)
        return status;
    for (const Agent& agent : std::as_const(agents))
        if (agent.host.compare(target.name, Qt::CaseInsensitive) == 0 && agent.host.size() == target.name.size())
            head.insert(QStringLiteral("agent"), AgentJson(agent));
    return Storage::Status::Ok;
}

// What the page is about: its kind, name and the facts around it.
Storage::Status DrillHeadJson(Storage& store, const DrillTarget& target, const Context& context, QJsonObject& head)
{
    const Directory& directory = context.directory;
    // The head starts with the currency and its minor-unit digits for every kind; the computer
    // branch adds its fields to this same object.
    head = {
        {QStringLiteral("currency"), context.currency}, {QStringLiteral("digits"), MinorUnitDigits(context.currency)}};
    switch (target.kind) {
    case DrillKind::Department:
        // Id 0 passes without being in the directory, since it stands for people of no department;
        // any other unknown id is NotFound.
        if (target.id != 0 && !directory.departments.contains(target.id))
            return Storage::Status::NotFound;
        head.insert(QStringLiteral("kind"), QStringLiteral("department"));
        head.insert(QStringLiteral("id"), target.id);
        PutText(head, QStringLiteral("name"), directory.departments.value(target.id));
        // People are counted from the directory with a missing department read as 0, so for id 0
        // this counts everyone in no department.
        head.insert(QStringLiteral("people"),
            qint64(std::count_if(directory.people.cbegin(), directory.people.cend(),
                [&target](const Directory::Person& p) { return p.department.value_or(0) == target.id; })));
        return Storage::Status::Ok;
    case DrillKind::Person: {
        // An id absent from the directory makes the whole page NotFound, before any tally runs.
        const auto person = directory.people.constFind(target.id);
        if (person == directory.people.cend())
            return Storage::Status::NotFound;
        head.insert(QStringLiteral("kind"), QStringLiteral("person"));
        head.insert(QStringLiteral("id"), target.id);
        PutText(head, QStringLiteral("name"), person->name);
        PutText(head, QStringLiteral("computer"), person->host);
        if (person->department) {
            head.insert(QStringLiteral("departmentId"), *person->department);
            PutText(head, QStringLiteral("department"), directory.departments.value(*person->department));
        }
        return Storage::Status::Ok;
    }
    case DrillKind::Computer:
        return ComputerHeadJson(store, target, head);
    case DrillKind::Printer:
        head.insert(QStringLiteral("kind"), QStringLiteral("printer"));
        PutText(head, QStringLiteral("name"), target.name);
        return Storage::Status::Ok;
    }
    // Reached only if kind holds a value outside the four enumerators.
    return Storage::Status::Ok;
}

// The windows of a page: the last 12 months and the last 30 days, and the
// parts that one walk cuts them into, at each month's and each day's start:
// every part lies in one month and at most one day.
struct DrillWindows {
    // Both windows end with today in the site's zone and include it: firstDay is 29 days back,
    // giving 30 days, and firstMonth is the first of the month 11 months back, giving 12 months.
    // Boundaries are UTC strings from StartOfDayUtc.
    DrillWindows(const QDateTime& now, const QTimeZone& zone)
    {
        const QDate today = now.toTimeZone(zone).date();
        firstDay = today.addDays(-(DrillDays - 1));
        firstMonth = QDate(today.year(), today.month(), 1).addMonths(-(DrillMonths - 1));
        for (int m = 0; m < DrillMonths; ++m)
            monthStarts.append(StartOfDayUtc(firstMonth.addMonths(m), zone));
        for (int d = 0; d < DrillDays; ++d)
            dayStarts.append(StartOfDayUtc(firstDay.addDays(d), zone));
        // All month and day starts, plus tomorrow's start, which closes the last part. The first
        // of a month within the last 30 days is in both lists, hence the sort and unique; the sort
        // compares the strings.
        edges = monthStarts + dayStarts;
        edges.append(StartOfDayUtc(today.addDays(1), zone));
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        // Each part's month and day, found once: a department's year comes
        // back in some hundred thousand rows.
        const auto indexIn = [](const QStringList& starts, const QString& at) {
            // upper_bound minus one is the last start not after `at`, the window the part begins
            // in; -1 when `at` precedes every start. Example: a part starting before firstDay gets
            // day -1 but still a valid month.
            return int(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
        };
        // Part k runs from edges[k] to edges[k+1], so monthOfPart and dayOfPart are indexed by the
        // part number that rows carry.
        for (const QString& start : std::as_const(edges)) {
            monthOfPart.append(indexIn(monthStarts, start));
            dayOfPart.append(indexIn(dayStarts, start));
        }
    }

    QDate firstDay;
    QDate firstMonth;
    QStringList monthStarts;
    QStringList dayStarts;
    QStringList edges;
    QList<int> monthOfPart;
    QList<int> dayOfPart;
};

// The sums of a page, window by window and by printer and person.
struct DrillSums {
    // Keeps a reference to the windows, which must outlive the sums.
    explicit DrillSums(const DrillWindows& windows)
        : m_windows(windows)
    {
    }

    // Every row counts in the year; it counts in a month or a day only when its part maps to one
    // (index not -1), and always by printer and by person. row.part must be less than the number
    // of edges.
    void add(const TallyRow& row)
    {
        year.add(row.money);
        if (const int month = m_windows.monthOfPart[row.part]; month >= 0)
            months[month].add(row.money);
        if (const int day = m_windows.dayOfPart[row.part]; day >= 0)
            days[day].add(row.money);
        printers[row.printer].add(row.money);
        people[row.userId].add(row.money);
    }

    // Sized up front with empty Money values, so that every index from monthOfPart and dayOfPart
    // is in range.
    QList<Money> months = QList<Money>(DrillMonths);
    QList<Money> days = QList<Money>(DrillDays);
    Money year;
    QHash<QString, Money> printers;
    QHash<qint64, Money> people;

private:
    const DrillWindows& m_windows;
};

// The page's lists: days, months, top printers, people and documents.
void PutDrillLists(QJsonObject& result, const DrillWindows& windows, const DrillSums& sums,
    const QList<PageCount>& documents, const Directory& directory)
{
    // Thirty entries, oldest first, each dated firstDay plus d in ISO form; days with no rows
    // still appear, with zero money.
    QJsonArray dayList;
    for (int d = 0; d < DrillDays; ++d) {
        QJsonObject entry = MoneyJson(sums.days[d]);
        entry.insert(QStringLiteral("date"), windows.firstDay.addDays(d).toString(Qt::ISODate));
        dayList.append(entry);
    }
    QJsonArray monthList;
    // Twelve entries, oldest first, labelled yyyy-MM from firstMonth.
    for (int m = 0; m < DrillMonths; ++m) {
        QJsonObject entry = MoneyJson(sums.months[m]);
        entry.insert(QStringLiteral("month"), windows.firstMonth.addMonths(m).toString(QStringLiteral("yyyy-MM")));
        monthList.append(entry);
    }
    QJsonArray printerList;
    // Printers break ties by their own name.
    for (const auto& [printer, money] : ranked<QString>(sums.printers, [](const QString& p) { return p; })) {
        QJsonObject entry = MoneyJson(money);
        PutText(entry, QStringLiteral("printer"), printer);
        printerList.append(entry);
    }
    QJsonArray peopleList;
    // Names come from the directory; a user missing from it is listed with an empty name.
    const auto personName = [&directory](const qint64& id) { return directory.people.value(id).name; };
    for (const auto& [id, money] : ranked<qint64>(sums.people, personName)) {
        QJsonObject entry = MoneyJson(money);
        entry.insert(QStringLiteral("id"), id);
        PutText(entry, QStringLiteral("person"), personName(id));
        peopleList.append(entry);
    }
    QJsonArray documentList;
    // Documents arrive already ordered from topDocuments and are written in that order, with pages
    // only.
    for (const PageCount& document : documents) {
        QJsonObject entry{{QStringLiteral("pages"), document.pages}};
        PutText(entry, QStringLiteral("document"), document.name);
        documentList.append(entry);
    }
    result.insert(QStringLiteral("days"), dayList);
    result.insert(QStringLiteral("months"), monthList);
    result.insert(QStringLiteral("topPrinters"), printerList);
    result.insert(QStringLiteral("topPeople"), peopleList);
    result.insert(QStringLiteral("topDocuments"), documentList);
}

} // namespace

Storage::Status DrillDownJson(Storage& store, const DrillTarget& target, const QDateTime& now, const QTimeZone& zone,
    QJsonObject& result, Storage* aside)
{
    // Cleared first, so that every early return leaves an empty object.
    result = {};
    Context context;
    Storage::Status status = readContext(store, context);
    if (status != Storage::Status::Ok)
        return status;
    QJsonObject head;
    // The head is built before any tally, so a missing department or person returns NotFound
    // without the heavy reads.
    if ((status = DrillHeadJson(store, target, context, head)) != Storage::Status::Ok)
        return status;

    const DrillWindows windows(now, zone);
    const ReportFilter filter = FilterOf(target);
    // The documents first: theirs is the longest single read.
    QList<PageCount> documents;
    // Documents are limited to the 30-day window: from the first day's start to tomorrow's start.
    ReportFilter recent = filter;
    recent.receivedFrom = windows.dayStarts.first();
    recent.receivedBefore = windows.edges.last();
    // The tally gets the target's filter, which has no time bounds of its own, with all edges; its
    // rows come back through deliver once the tasks have run.
    const TallyTasks tally(context.prices, filter, windows.edges);
    QList<StoreTask> tasks{
        [&](Storage& on) { return on.topDocuments(recent, DrillTopCount, documents); },
    };
    tasks.append(tally.tasks());
    // RunTasks gets one store, or two when a second connection was passed in.
    QList<Storage*> stores{&store};
    if (aside)
        stores.append(aside);
    if ((status = RunTasks(stores, tasks)) != Storage::Status::Ok)
        return status;
    // The sums are filled only after every task has succeeded, so a failed read leaves no partial
    // figures.
    DrillSums sums(windows);
    tally.deliver([&sums](const TallyRow& row) { sums.add(row); });

    result = head;
    // The last entry of the month list is the current month.
    result.insert(QStringLiteral("month"), MoneyJson(sums.months.last()));
    result.insert(QStringLiteral("year"), MoneyJson(sums.year));
    PutDrillLists(result, windows, sums, documents, context.directory);
    result.insert(QStringLiteral("paperYear"), PaperJson(sums.year.pages, context.paper));
    // since is the first day of the oldest month shown.
    result.insert(QStringLiteral("since"), windows.firstMonth.toString(Qt::ISODate));
    return Storage::Status::Ok;
}

// Sums today, this week and this month with one tally over all reports, cut at today's, the week's
// and the month's starts and ending at tomorrow's start.
Storage::Status OverviewMoneyJson(Storage& store, const QDateTime& now, const QTimeZone& zone, QJsonObject& result)
{
    result = {};
    Context context;
    Storage::Status status = readContext(store, context);
    if (status != Storage::Status::Ok)
        return status;
    const Directory& directory = context.directory;
    const PriceBook& prices = context.prices;
    const QString& currency = context.currency;
    const PaperFactors& paper = context.paper;

    const QDate today = now.toTimeZone(zone).date();
    const QString todayStart = StartOfDayUtc(today, zone);
    // Qt numbers Monday as 1, so this goes back to Monday. Example: on a Wednesday (3) it adds -2
    // days.
    const QString weekStart = StartOfDayUtc(today.addDays(1 - today.dayOfWeek()), zone);
    const QString monthStart = StartOfDayUtc(QDate(today.year(), today.month(), 1), zone);
    QStringList edges{todayStart, weekStart, monthStart, StartOfDayUtc(today.addDays(1), zone)};
    std::sort(edges.begin(), edges.end());
    // Starts can coincide, as on a Monday, when today's and the week's start are the same, so
    // duplicates are removed.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    Money day;
    Money week;
    Money month;
    QHash<qint64, Money> departments;
    status = Tally(store, prices, ReportFilter(), edges, [&](const TallyRow& row) {
        // The windows nest by start, so a part counts in every window it starts inside. When the
        // week began in the previous month, its early parts reach week but neither month nor the
        // departments.
        const QString& start = edges[row.part];
        if (start >= todayStart)
            day.add(row.money);
        if (start >= weekStart)
            week.add(row.money);
        if (start >= monthStart) {
            month.add(row.money);
            // Users in no department, or missing from the directory, add to key 0.
            departments[departmentOf(directory, row.userId).value_or(0)].add(row.money);
        }
    });
    if (status != Storage::Status::Ok)
        return status;
    result = QJsonObject{
        {QStringLiteral("currency"), currency},
        {QStringLiteral("digits"), MinorUnitDigits(currency)},
        {QStringLiteral("today"), MoneyJson(day)},
        {QStringLiteral("week"), MoneyJson(week)},
        {QStringLiteral("month"), MoneyJson(month)},
        {QStringLiteral("topDepartments"), departmentsJson(departments, directory)},
        {QStringLiteral("paperMonth"), PaperJson(month.pages, paper)},
    };
    return Storage::Status::Ok;
}

Storage::Status CostOfView(Storage& store, const ReportFilter& filter, qint64& cost)
{
    // Zeroed first, so a failure returns no stale total.
    cost = 0;
    PriceBook prices;
    if (const Storage::Status status = prices.load(store); status != Storage::Status::Ok)
        return status;
    // The filter's own received bounds are the only two edges, so the tally covers exactly that
    // span and every row's cost is summed.
    return Tally(store, prices, filter, {filter.receivedFrom, filter.receivedBefore},
        [&cost](const TallyRow& row) { cost += row.money.cost; });
}

} // namespace corvessa::server::accounting
