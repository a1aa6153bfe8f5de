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
    QList<std::pair<Key, Money>> list(totals.keyValueBegin(), totals.keyValueEnd());
    std::sort(list.begin(), list.end(), [&name](const auto& a, const auto& b) {
        if (a.second.pages != b.second.pages)
            return a.second.pages > b.second.pages;
        if (a.second.cost != b.second.cost)
            return a.second.cost > b.second.cost;
        return name(a.first) < name(b.first);
    });
    if (list.size() > DrillTopCount)
        list.resize(DrillTopCount);
    return list;
}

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

std::optional<qint64> departmentOf(const Directory& directory, qint64 userId)
{
    return directory.people.value(userId).department;
}

} // namespace

std::optional<DrillTarget> ParseDrillTarget(const QByteArray& queryString, QString* why)
{
    const QString kind = FormValue(queryString, "kind").value_or(QString());
    DrillTarget target;
    if (kind == QLatin1String("department") || kind == QLatin1String("person")) {
        bool ok = false;
        target.kind = kind == QLatin1String("person") ? DrillKind::Person : DrillKind::Department;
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
        if (target.name.isEmpty() || target.name.contains(QChar(0))) {
            *why = QStringLiteral("name is missing");
            return std::nullopt;
        }
        return target;
    }
    *why = QStringLiteral("kind is department, person, computer or printer");
    return std::nullopt;
}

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

Storage::Status DrillDownJson(Storage& store, const DrillTarget& target, const QDateTime& now, const QTimeZone& zone,
    QJsonObject& result, Storage* aside)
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

    QJsonObject head{{QStringLiteral("currency"), currency}, {QStringLiteral("digits"), MinorUnitDigits(currency)}};
    switch (target.kind) {
    case DrillKind::Department:
        if (target.id != 0 && !directory.departments.contains(target.id))
            return Storage::Status::NotFound;
        head.insert(QStringLiteral("kind"), QStringLiteral("department"));
        head.insert(QStringLiteral("id"), target.id);
        PutText(head, QStringLiteral("name"), directory.departments.value(target.id));
        head.insert(QStringLiteral("people"),
            qint64(std::count_if(directory.people.cbegin(), directory.people.cend(),
                [&target](const Directory::Person& p) { return p.department.value_or(0) == target.id; })));
        break;
    case DrillKind::Person: {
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
        break;
    }
    case DrillKind::Computer: {
        head.insert(QStringLiteral("kind"), QStringLiteral("computer"));
        PutText(head, QStringLiteral("name"), target.name.toUpper());
        // Its user now, and its agent: the computer is one thing everywhere.
        User user;
        status = store.findUserByHost(target.name, user);
        if (status == Storage::Status::Ok) {
            head.insert(QStringLiteral("personId"), user.id);
            PutText(head, QStringLiteral("person"), FullName(user.name, user.lastName));
        } else if (status != Storage::Status::NotFound) {
            return status;
        }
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
        break;
    }
    case DrillKind::Printer:
        head.insert(QStringLiteral("kind"), QStringLiteral("printer"));
        PutText(head, QStringLiteral("name"), target.name);
        break;
    }

    // One walk over the last 12 months, cut at each month's and each of
    // the last 30 days' start: every part lies in one month and at most one day.
    const QDate today = now.toTimeZone(zone).date();
    const QDate firstDay = today.addDays(-(DrillDays - 1));
    const QDate firstMonth = QDate(today.year(), today.month(), 1).addMonths(-(DrillMonths - 1));
    QStringList monthStarts;
    QStringList dayStarts;
    for (int m = 0; m < DrillMonths; ++m)
        monthStarts.append(StartOfDayUtc(firstMonth.addMonths(m), zone));
    for (int d = 0; d < DrillDays; ++d)
        dayStarts.append(StartOfDayUtc(firstDay.addDays(d), zone));
    QStringList edges = monthStarts + dayStarts;
    edges.append(StartOfDayUtc(today.addDays(1), zone));
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    const auto indexIn = [](const QStringList& starts, const QString& at) {
        return int(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
    };

    QList<Money> months(DrillMonths);
    QList<Money> days(DrillDays);
    Money year;
    QHash<QString, Money> printers;
    QHash<qint64, Money> people;
    const ReportFilter filter = FilterOf(target);
    // Each part's month and day, found once: a department's year comes back
    // in some hundred thousand rows.
    QList<int> monthOfPart;
    QList<int> dayOfPart;
    for (const QString& start : std::as_const(edges)) {
        monthOfPart.append(indexIn(monthStarts, start));
        dayOfPart.append(indexIn(dayStarts, start));
    }
    // The documents first: theirs is the longest single read.
    QList<PageCount> documents;
    ReportFilter recent = filter;
    recent.receivedFrom = dayStarts.first();
    recent.receivedBefore = edges.last();
    const TallyTasks tally(prices, filter, edges);
    QList<StoreTask> tasks{
        [&](Storage& on) { return on.topDocuments(recent, DrillTopCount, documents); },
    };
    tasks.append(tally.tasks());
    QList<Storage*> stores{&store};
    if (aside)
        stores.append(aside);
    if ((status = RunTasks(stores, tasks)) != Storage::Status::Ok)
        return status;
    tally.deliver([&](const TallyRow& row) {
        year.add(row.money);
        if (const int month = monthOfPart[row.part]; month >= 0)
            months[month].add(row.money);
        if (const int day = dayOfPart[row.part]; day >= 0)
            days[day].add(row.money);
        printers[row.printer].add(row.money);
        people[row.userId].add(row.money);
    });

    QJsonArray dayList;
    for (int d = 0; d < DrillDays; ++d) {
        QJsonObject entry = MoneyJson(days[d]);
        entry.insert(QStringLiteral("date"), firstDay.addDays(d).toString(Qt::ISODate));
        dayList.append(entry);
    }
    QJsonArray monthList;
    for (int m = 0; m < DrillMonths; ++m) {
        QJsonObject entry = MoneyJson(months[m]);
        entry.insert(QStringLiteral("month"), firstMonth.addMonths(m).toString(QStringLiteral("yyyy-MM")));
        monthList.append(entry);
    }
    QJsonArray printerList;
    for (const auto& [printer, money] : ranked<QString>(printers, [](const QString& p) { return p; })) {
        QJsonObject entry = MoneyJson(money);
        PutText(entry, QStringLiteral("printer"), printer);
        printerList.append(entry);
    }
    QJsonArray peopleList;
    const auto personName = [&directory](const qint64& id) { return directory.people.value(id).name; };
    for (const auto& [id, money] : ranked<qint64>(people, personName)) {
        QJsonObject entry = MoneyJson(money);
        entry.insert(QStringLiteral("id"), id);
        PutText(entry, QStringLiteral("person"), personName(id));
        peopleList.append(entry);
    }
    QJsonArray documentList;
    for (const PageCount& document : std::as_const(documents)) {
        QJsonObject entry{{QStringLiteral("pages"), document.pages}};
        PutText(entry, QStringLiteral("document"), document.name);
        documentList.append(entry);
    }

    result = head;
    result.insert(QStringLiteral("month"), MoneyJson(months.last()));
    result.insert(QStringLiteral("year"), MoneyJson(year));
    result.insert(QStringLiteral("days"), dayList);
    result.insert(QStringLiteral("months"), monthList);
    result.insert(QStringLiteral("topPrinters"), printerList);
    result.insert(QStringLiteral("topPeople"), peopleList);
    result.insert(QStringLiteral("topDocuments"), documentList);
    result.insert(QStringLiteral("paperYear"), PaperJson(year.pages, paper));
    result.insert(QStringLiteral("since"), firstMonth.toString(Qt::ISODate));
    return Storage::Status::Ok;
}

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
    const QString weekStart = StartOfDayUtc(today.addDays(1 - today.dayOfWeek()), zone);
    const QString monthStart = StartOfDayUtc(QDate(today.year(), today.month(), 1), zone);
    QStringList edges{todayStart, weekStart, monthStart, StartOfDayUtc(today.addDays(1), zone)};
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    Money day;
    Money week;
    Money month;
    QHash<qint64, Money> departments;
    status = Tally(store, prices, ReportFilter(), edges, [&](const TallyRow& row) {
        const QString& start = edges[row.part];
        if (start >= todayStart)
            day.add(row.money);
        if (start >= weekStart)
            week.add(row.money);
        if (start >= monthStart) {
            month.add(row.money);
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
    cost = 0;
    PriceBook prices;
    if (const Storage::Status status = prices.load(store); status != Storage::Status::Ok)
        return status;
    return Tally(store, prices, filter, {filter.receivedFrom, filter.receivedBefore},
        [&cost](const TallyRow& row) { cost += row.money.cost; });
}

} // namespace corvessa::server::accounting
