/*
 * Serves the console's money API: prices, currency, paper factors, departments, a person's
 * department, the people import, monthly statements, drill-down pages, a filtered view's cost and
 * a costed CSV export. api() dispatches on the path, and several handlers check the method and
 * input before leasing a connection from the store pool, so bad requests need no connection.
 * Changes go through audit::Audited, whose callback reads the old state, fills the entry's
 * subject, before and after, and returns the status of the change itself. Store statuses become
 * HTTP replies through statusReply or explicit cases.
 */
#include "server/accounting/moneyconsole.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "server/accounting/departments.h"
#include "server/accounting/drilldown.h"
#include "server/accounting/environment.h"
#include "server/accounting/peopleimport.h"
#include "server/accounting/prices.h"
#include "server/accounting/statementpdf.h"
#include "server/accounting/statements.h"
#include "server/console/consoledata.h"
#include "server/console/replies.h"
#include "server/console/reportstream.h"
#include "server/console/storepool.h"
#include "server/csvexport.h"

namespace corvessa::server::accounting {
namespace {

// Names typed in the console are at most this long, as on the People page.
constexpr int MaxName = 1024;
// A preview lists at most this many rows and errors; the counts tell the rest.
constexpr int PreviewListed = 500;

// True for 1 to MaxName UTF-16 units with no C0 control character and no DEL; other Unicode is
// allowed.
bool plainName(const QString& name)
{
    return !name.isEmpty() && name.size() <= MaxName
        && std::none_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

// Only positive integers pass; 0, negatives and anything that fails to parse give nullopt.
std::optional<qint64> idIn(const QByteArray& text)
{
    bool ok = false;
    const qint64 id = text.toLongLong(&ok);
    return ok && id > 0 ? std::optional<qint64>(id) : std::nullopt;
}

// Maps Ok to an empty 200 object, NotFound to 404 and Duplicate to 409 with the given texts; every
// other status, InUse included, becomes store trouble from the connection's last error, so callers
// expecting InUse must handle it first.
HttpResponse statusReply(Storage::Status status, Storage& store, const QString& notFound, const QString& duplicate)
{
    switch (status) {
    case Storage::Status::Ok:
        return JsonReply(200, QJsonObject{});
    case Storage::Status::NotFound:
        return ErrorReply(404, notFound);
    case Storage::Status::Duplicate:
        return ErrorReply(409, duplicate);
    default:
        return StoreTrouble(store.lastError());
    }
}

QJsonObject outcomeJson(const ImportOutcome& outcome)
{
    return QJsonObject{{QStringLiteral("added"), outcome.added}, {QStringLiteral("changed"), outcome.changed},
        {QStringLiteral("unchanged"), outcome.unchanged},
        {QStringLiteral("departmentsAdded"), outcome.departmentsAdded}};
}

// One-line JSON, used as an audit entry's before and after text.
QString Compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QJsonObject FactorsJson(const PaperFactors& factors)
{
    return QJsonObject{{QStringLiteral("sheetMilligrams"), factors.sheetMilligrams},
        {QStringLiteral("woodGramsPerKilogram"), factors.woodGramsPerKilogram},
        {QStringLiteral("co2GramsPerKilogram"), factors.co2GramsPerKilogram}};
}

// An import's changes, one by one, as its audit entry's details.
QString ImportChangesText(const QList<ImportChange>& changes)
{
    const auto person = [](const ImportRow& row) {
        return QJsonObject{{QStringLiteral("host"), row.host}, {QStringLiteral("name"), row.name},
            {QStringLiteral("lastName"), row.lastName}, {QStringLiteral("department"), row.department}};
    };
    QJsonArray list;
    // Added rows carry only after; changed rows also carry before, so the entry shows both sides.
    for (const ImportChange& change : changes) {
        QJsonObject item{{QStringLiteral("line"), change.line},
            {QStringLiteral("change"), change.added ? QStringLiteral("added") : QStringLiteral("changed")},
            {QStringLiteral("after"), person(change.after)}};
        if (!change.added)
            item.insert(QStringLiteral("before"), person(change.before));
        list.append(item);
    }
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

} // namespace

MoneyConsole::MoneyConsole(StorePool& stores, const QTimeZone& zone, std::function<QDateTime()> now)
    : m_stores(stores)
    , m_zone(zone)
    , m_now(std::move(now))
{
}

QList<QByteArray> MoneyConsole::pages()
{
    return {"money", "drill"};
}

audit::AuditEntry MoneyConsole::Asked::entry(const char* action) const
{
    return audit::NewEntry(account, request.peer.toString(), QString::fromLatin1(action));
}

HttpResponse MoneyConsole::api(const QByteArray& what, const HttpRequest& request, const QString& account)
{
    const Asked asked{request, account};
    if (what == "prices")
        return prices(asked);
    if (what == "currency")
        return currency(asked);
    if (what == "paper")
        return paper(asked);
    // "departments" is 11 bytes, so rest is empty for the collection or starts with '/' for one
    // department.
    if (what == "departments" || what.startsWith("departments/"))
        return departments(asked, what.mid(11));
    // Drops "people/" (7 bytes), leaving "<id>/department".
    if (what.startsWith("people/"))
        return personDepartment(asked, what.mid(7));
    if (what == "import")
        return import(asked);
    // The file extension picks the PDF or the CSV of the same statement.
    if (what == "statement.csv" || what == "statement.pdf")
        return statement(request, what.endsWith(".pdf"));
    if (what == "drill")
        return drill(request);
    if (what == "reports-cost")
        return viewCost(request);
    if (what == "reports.csv")
        return costedExport(request);
    return ErrorReply(404, QStringLiteral("No such data."));
}

// Shows a stored start as a date in the site's zone; text that does not parse as an ISO timestamp
// is returned unchanged.
QString MoneyConsole::day(const QString& validFrom) const
{
    const QDateTime from = QDateTime::fromString(validFrom, Qt::ISODateWithMs);
    return from.isValid() ? from.toTimeZone(m_zone).date().toString(Qt::ISODate) : validFrom;
}

HttpResponse MoneyConsole::prices(const Asked& asked)
{
    const HttpRequest& request = asked.request;
    QString why;
    // The store is leased before the method check, since every branch needs the currency code.
    StorePool::Lease store = m_stores.acquire(&why);
    if (!store)
        return StoreTrouble(why);
    QString code;
    if (Currency(*store, code) != Storage::Status::Ok)
        return StoreTrouble(store->lastError());
    if (IsGet(request)) {
        QList<Price> list;
        if (Prices(*store, list) != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
        QJsonArray rows;
        for (const Price& price : std::as_const(list)) {
            rows.append(QJsonObject{{QStringLiteral("printer"), price.printer}, {QStringLiteral("color"), price.color},
                {QStringLiteral("from"), day(price.validFrom)}, {QStringLiteral("minorUnits"), price.minorUnits},
                {QStringLiteral("amount"), FormatAmount(price.minorUnits, code)}});
        }
        return JsonReply(200,
            QJsonObject{{QStringLiteral("currency"), code}, {QStringLiteral("digits"), MinorUnitDigits(code)},
                {QStringLiteral("prices"), rows}});
    }
    // The price of a printer, kind and start; the one before it holds on.
    if (request.method == "DELETE") {
        Price price;
        price.printer = FormValue(request.query, "printer").value_or(QString());
        const QString color = FormValue(request.query, "color").value_or(QString());
        const QDate from = QDate::fromString(FormValue(request.query, "from").value_or(QString()), Qt::ISODate);
        // Every field comes from the query string: printer may be empty but, when given, must be a
        // plain name; color must be exactly 0 or 1, and from a valid ISO date.
        if ((!price.printer.isEmpty() && !plainName(price.printer)) || (color != u"0" && color != u"1")
            || !from.isValid())
            return ErrorReply(400,
                QStringLiteral("Name the price: printer (empty for every printer), color (0 or 1) "
                               "and from (YYYY-MM-DD)."));
        price.color = color == u"1";
        // The day becomes the same UTC start string the POST stores, so the match below compares
        // like with like.
        price.validFrom = StartOfDayUtc(from, m_zone);
        const Storage::Status removed
            = audit::Audited(*store, asked.entry("price.remove"), m_now(), [&](audit::AuditEntry& entry) {
                  QList<Price> list;
                  if (const Storage::Status read = Prices(*store, list); read != Storage::Status::Ok)
                      return read;
                  // The price must exist exactly as named; its old text becomes the entry's
                  // before, and a missing one ends as 404.
                  const auto found = std::find_if(list.cbegin(), list.cend(), [&price](const Price& p) {
                      return p.printer == price.printer && p.color == price.color && p.validFrom == price.validFrom;
                  });
                  if (found == list.cend())
                      return Storage::Status::NotFound;
                  entry.subject = PriceSubject(price);
                  entry.before = PriceText(*found, code, m_zone);
                  return RemovePrice(*store, price);
              });
        return statusReply(removed, *store, QStringLiteral("There is no such price."), {});
    }
    if (request.method != "POST")
        return NotAllowed("GET, POST, DELETE");
    const std::optional<QJsonObject> body = JsonBody(request, &why);
    if (!body)
        return ErrorReply(400, why);
    Price price;
    // The printer is trimmed, and an empty name is accepted here.
    price.printer = body->value(QStringLiteral("printer")).toString().trimmed();
    price.color = body->value(QStringLiteral("color")).toBool();
    const QDate from = QDate::fromString(body->value(QStringLiteral("from")).toString(), Qt::ISODate);
    // The amount is parsed against the current currency code; text it rejects gives 400.
    const std::optional<qint64> amount = ParseAmount(body->value(QStringLiteral("amount")).toString(), code);
    if (!price.printer.isEmpty() && !plainName(price.printer))
        return ErrorReply(
            400, QStringLiteral("A printer's name is at most %1 characters, without control characters.").arg(MaxName));
    if (!from.isValid())
        return ErrorReply(400, QStringLiteral("The start is not a date (YYYY-MM-DD)."));
    if (!amount)
        return ErrorReply(
            400, QStringLiteral("The price is not an amount in %1 (such as %2).").arg(code, FormatAmount(5, code)));
    price.validFrom = StartOfDayUtc(from, m_zone);
    price.minorUnits = *amount;
    // What it costs again is said first; the change is made when confirmed.
    qint64 touched = 0;
    // The count of reports this price touches is read in every case, and sent back whether or not
    // it is stored.
    if (ReportsPricedBy(*store, price, touched) != Storage::Status::Ok)
        return StoreTrouble(store->lastError());
    const bool confirmed = body->value(QStringLiteral("confirm")).toBool();
    // Without confirm the reply is only a preview with stored false; with it, the price is written
    // through the audited setter.
    if (confirmed
        && AuditedSetPrice(*store, price, code, m_zone, asked.entry("price.set"), m_now()) != Storage::Status::Ok)
        return StoreTrouble(store->lastError());
    return JsonReply(200, QJsonObject{{QStringLiteral("reports"), touched}, {QStringLiteral("stored"), confirmed}});
}

HttpResponse MoneyConsole::currency(const Asked& asked)
{
    const HttpRequest& request = asked.request;
    if (request.method != "PUT")
        return NotAllowed("PUT");
    QString why;
    const std::optional<QJsonObject> body = JsonBody(request, &why);
    if (!body)
        return ErrorReply(400, why);
    // Trimmed and upper-cased first, so " eur " is checked as EUR.
    const QString code = body->value(QStringLiteral("currency")).toString().trimmed().toUpper();
    if (!IsCurrencyCode(code))
        return ErrorReply(400, QStringLiteral("A currency is three letters, such as EUR."));
    StorePool::Lease store = m_stores.acquire(&why);
    if (!store)
        return StoreTrouble(why);
    QString current;
    QList<Price> list;
    // Both reads share one error path; whichever failed leaves its error on the connection.
    if (Currency(*store, current) != Storage::Status::Ok || Prices(*store, list) != Storage::Status::Ok)
        return StoreTrouble(store->lastError());
    // Prices are kept in minor units: 500 cents are not 500 yen.
    if (!list.isEmpty() && MinorUnitDigits(current) != MinorUnitDigits(code))
        return ErrorReply(409,
            QStringLiteral("%1 and %2 have minor units of different sizes: prices are set in %1 already.")
                .arg(current, code));
    // The same currency again is no change, and no entry.
    if (code != current && audit::Audited(*store, asked.entry("currency.set"), m_now(), [&](audit::AuditEntry& entry) {
            entry.subject = QStringLiteral("currency");
            entry.before = current;
            entry.after = code;
            return SetCurrency(*store, code);
        }) != Storage::Status::Ok)
        return StoreTrouble(store->lastError());
    return JsonReply(200, QJsonObject{{QStringLiteral("currency"), code}});
}

HttpResponse MoneyConsole::paper(const Asked& asked)
{
    const HttpRequest& request = asked.request;
    QString why;
    StorePool::Lease store = m_stores.acquire(&why);
    if (!store)
        return StoreTrouble(why);
    PaperFactors factors;
    if (IsGet(request)) {
        if (LoadPaperFactors(*store, factors) != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
    } else if (request.method == "PUT") {
        const std::optional<QJsonObject> body = JsonBody(request, &why);
        if (!body)
            return ErrorReply(400, why);
        // All three fields are required: a missing key is an undefined value, not a number, and
        // fails. The round trip through qint64 rejects fractions, so 4990.5 fails while 4990
        // passes.
        for (const auto& [name, field] : {std::pair{"sheetMilligrams", &factors.sheetMilligrams},
                 std::pair{"woodGramsPerKilogram", &factors.woodGramsPerKilogram},
                 std::pair{"co2GramsPerKilogram", &factors.co2GramsPerKilogram}}) {
            const QJsonValue value = body->value(QLatin1String(name));
            if (!value.isDouble() || value.toDouble() < 0 || value.toDouble() > 1e9
                || value.toDouble() != double(qint64(value.toDouble())))
                return ErrorReply(
                    400, QStringLiteral("%1 is a whole number from 0 to 1,000,000,000.").arg(QLatin1String(name)));
            *field = qint64(value.toDouble());
        }
        // The old factors are read inside the audited change, so before reflects what was stored
        // at the time.
        if (audit::Audited(*store, asked.entry("paper.set"), m_now(),
                [&](audit::AuditEntry& entry) {
                    PaperFactors was;
                    if (const Storage::Status read = LoadPaperFactors(*store, was); read != Storage::Status::Ok)
                        return read;
                    entry.subject = QStringLiteral("paper");
                    entry.before = Compact(FactorsJson(was));
                    entry.after = Compact(FactorsJson(factors));
                    return SavePaperFactors(*store, factors);
                })
            != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
    } else {
        return NotAllowed("GET, PUT");
    }
    // GET replies with the stored factors, PUT with the ones just saved.
    return JsonReply(200, FactorsJson(factors));
}

HttpResponse MoneyConsole::departments(const Asked& asked, const QByteArray& rest)
{
    const HttpRequest& request = asked.request;
    QString why;
    StorePool::Lease store = m_stores.acquire(&why);
    if (!store)
        return StoreTrouble(why);
    std::optional<QJsonObject> body;
    // A body is parsed only for POST and PUT; the merge branch accepts only POST, so body is set
    // wherever it is read.
    if ((request.method == "POST" || request.method == "PUT") && !(body = JsonBody(request, &why)))
        return ErrorReply(400, why);
    const auto nameIn = [&body]() { return body->value(QStringLiteral("name")).toString().trimmed(); };
    const QString badName
        = QStringLiteral("A department's name is 1 to %1 characters, without control characters.").arg(MaxName);
    // The name of department `id` into `name`; NotFound when there is none.
    const auto nameOf = [&store](qint64 id, QString& name) {
        QList<Department> list;
        if (const Storage::Status read = Departments(*store, list); read != Storage::Status::Ok)
            return read;
        const auto found
            = std::find_if(list.cbegin(), list.cend(), [id](const Department& known) { return known.id == id; });
        if (found == list.cend())
            return Storage::Status::NotFound;
        name = found->name;
        return Storage::Status::Ok;
    };
    const QString noSuch = QStringLiteral("No such department.");
    if (rest.isEmpty()) {
        if (IsGet(request)) {
            QList<Department> list;
            if (Departments(*store, list) != Storage::Status::Ok)
                return StoreTrouble(store->lastError());
            QJsonArray rows;
            for (const Department& department : std::as_const(list))
                rows.append(QJsonObject{{QStringLiteral("id"), department.id},
                    {QStringLiteral("name"), department.name}, {QStringLiteral("people"), department.people}});
            return JsonReply(200, QJsonObject{{QStringLiteral("departments"), rows}});
        }
        if (request.method != "POST")
            return NotAllowed("GET, POST");
        // The id -1 is replaced by AddDepartment with the new one, which the 201 reply returns.
        Department department{-1, nameIn()};
        if (!plainName(department.name))
            return ErrorReply(400, badName);
        const Storage::Status status
            = audit::Audited(*store, asked.entry("department.add"), m_now(), [&](audit::AuditEntry& entry) {
                  entry.subject = department.name;
                  entry.after = department.name;
                  return AddDepartment(*store, department);
              });
        if (status == Storage::Status::Ok)
            return JsonReply(201, QJsonObject{{QStringLiteral("id"), department.id}});
        return statusReply(
            status, *store, {}, QStringLiteral("There is a department %1 already.").arg(department.name));
    }
    // "/5" gives ["5"] and "/5/merge" gives ["5", "merge"]; a bare "/" yields an empty first part,
    // which idIn rejects.
    const QList<QByteArray> parts = rest.mid(1).split('/');
    const std::optional<qint64> id = idIn(parts.value(0));
    if (!rest.startsWith('/') || !id || parts.size() > 2)
        return ErrorReply(404, noSuch);
    if (parts.size() == 2) {
        if (parts[1] != "merge")
            return ErrorReply(404, QStringLiteral("No such data."));
        if (request.method != "POST")
            return NotAllowed("POST");
        const QJsonValue into = body->value(QStringLiteral("into"));
        // into must be a JSON number of at least 1; the cast below drops any fraction.
        if (!into.isDouble() || into.toDouble() < 1)
            return ErrorReply(400, QStringLiteral("Say which department to merge into."));
        const qint64 target = qint64(into.toDouble());
        // Merging into itself is refused here with 400, before the store is touched.
        if (target == *id)
            return ErrorReply(400, QStringLiteral("A department merges into another one."));
        const Storage::Status merged
            = audit::Audited(*store, asked.entry("department.merge"), m_now(), [&](audit::AuditEntry& entry) {
                  // Both names are read first, so a missing source or target ends as NotFound and
                  // 404 without merging; the source's name is the subject.
                  for (const auto& [which, text] : {std::pair{*id, &entry.before}, std::pair{target, &entry.after}})
                      if (const Storage::Status found = nameOf(which, *text); found != Storage::Status::Ok)
                          return found;
                  entry.subject = entry.before;
                  return MergeDepartments(*store, *id, target);
              });
        return statusReply(merged, *store, noSuch, {});
    }
    if (request.method == "DELETE") {
        QString name;
        const Storage::Status removed
            = audit::Audited(*store, asked.entry("department.remove"), m_now(), [&](audit::AuditEntry& entry) {
                  // The name is read inside the change into the outer variable, so the InUse reply
                  // below can name the department.
                  if (const Storage::Status found = nameOf(*id, name); found != Storage::Status::Ok)
                      return found;
                  entry.subject = name;
                  entry.before = name;
                  return RemoveDepartment(*store, *id);
              });
        // InUse is answered here because statusReply would treat it as store trouble.
        if (removed == Storage::Status::InUse)
            return ErrorReply(
                409, QStringLiteral("People are in %1: move them, or merge it into another, first.").arg(name));
        return statusReply(removed, *store, noSuch, {});
    }
    if (request.method != "PUT")
        return NotAllowed("PUT, DELETE");
    const QString name = nameIn();
    if (!plainName(name))
        return ErrorReply(400, badName);
    const Storage::Status renamed
        = audit::Audited(*store, asked.entry("department.rename"), m_now(), [&](audit::AuditEntry& entry) {
              // The old name becomes subject and before; a name already taken comes back as
              // Duplicate and 409.
              if (const Storage::Status found = nameOf(*id, entry.before); found != Storage::Status::Ok)
                  return found;
              entry.subject = entry.before;
              entry.after = name;
              return RenameDepartment(*store, *id, name);
          });
    return statusReply(renamed, *store, noSuch, QStringLiteral("There is a department %1 already.").arg(name));
}

HttpResponse MoneyConsole::personDepartment(const Asked& asked, const QByteArray& rest)
{
    const HttpRequest& request = asked.request;
    // people/<id>/department
    const QList<QByteArray> parts = rest.split('/');
    const std::optional<qint64> id = idIn(parts.value(0));
    // Exactly two parts, the second "department", and a positive id; anything else is 404.
    if (parts.size() != 2 || parts[1] != "department" || !id)
        return ErrorReply(404, QStringLiteral("No such data."));
    if (request.method != "PUT")
        return NotAllowed("PUT");
    QString why;
    const std::optional<QJsonObject> body = JsonBody(request, &why);
    if (!body)
        return ErrorReply(400, why);
    const QJsonValue department = body->value(QStringLiteral("department"));
    // department must be present: null means none, a number of at least 1 is an id. A missing key
    // is undefined, not null, and is refused.
    if (!department.isNull() && (!department.isDouble() || department.toDouble() < 1))
        return ErrorReply(400, QStringLiteral("department is a department's id, or null for none."));
    const std::optional<qint64> into
        = department.isNull() ? std::nullopt : std::optional<qint64>(qint64(department.toDouble()));
    StorePool::Lease store = m_stores.acquire(&why);
    if (!store)
        return StoreTrouble(why);
    const Storage::Status set = audit::Audited(
        *store, asked.entry("person.department"), m_now(), [&](audit::AuditEntry& entry) {
            User user;
            std::optional<qint64> current;
            Directory directory;
            // All three reads in the braced list run before the loop checks any, so a failed first
            // read does not stop the other two; the first failure in order is returned.
            for (const Storage::Status read :
                {store->findUserById(*id, user), DepartmentOf(*store, *id, current), ReadDirectory(*store, directory)})
                if (read != Storage::Status::Ok)
                    return read;
            // An unknown target department is NotFound here, before the change, so the entry never
            // names a missing one.
            if (into && !directory.departments.contains(*into))
                return Storage::Status::NotFound;
            // The person's computer name identifies them when there is one, otherwise their full
            // name.
            entry.subject = user.host.isEmpty() ? FullName(user.name, user.lastName) : user.host;
            entry.before = current ? directory.departments.value(*current) : QString();
            entry.after = into ? directory.departments.value(*into) : QString();
            return SetDepartmentOf(*store, *id, into);
        });
    return statusReply(set, *store, QStringLiteral("No such person or department."), {});
}

HttpResponse MoneyConsole::import(const Asked& asked)
{
    const HttpRequest& request = asked.request;
    if (request.method != "POST")
        return NotAllowed("POST");
    QString why;
    const std::optional<QJsonObject> body = JsonBody(request, &why);
    if (!body)
        return ErrorReply(400, why);
    const QJsonValue csv = body->value(QStringLiteral("csv"));
    if (!csv.isString())
        return ErrorReply(400, QStringLiteral("Send the file's text as csv."));
    // The CSV is parsed before any store lease, so a bad file costs no connection.
    const ImportPreview preview = ReadPeopleCsv(csv.toString().toUtf8());
    QJsonArray rows;
    // Only the first PreviewListed (500) rows and errors are listed; rowCount and errorCount carry
    // the full numbers.
    for (const ImportRow& row : preview.rows.first(std::min<qsizetype>(preview.rows.size(), PreviewListed)))
        rows.append(QJsonObject{{QStringLiteral("line"), row.line}, {QStringLiteral("host"), row.host},
            {QStringLiteral("name"), row.name}, {QStringLiteral("lastName"), row.lastName},
            {QStringLiteral("department"), row.department}});
    QJsonArray errors;
    for (const ImportError& error : preview.errors.first(std::min<qsizetype>(preview.errors.size(), PreviewListed)))
        errors.append(QJsonObject{{QStringLiteral("line"), error.line}, {QStringLiteral("column"), error.column},
            {QStringLiteral("why"), error.why}});
    QJsonObject reply{{QStringLiteral("rows"), rows}, {QStringLiteral("rowCount"), preview.rows.size()},
        {QStringLiteral("errors"), errors}, {QStringLiteral("errorCount"), preview.errors.size()},
        {QStringLiteral("hasDepartments"), preview.hasDepartments}, {QStringLiteral("stored"), false}};
    const bool confirmed = body->value(QStringLiteral("confirm")).toBool();
    // Any error stops here: a preview replies 200 with the errors, a confirmed import 422, and
    // nothing is stored either way.
    if (!preview.errors.isEmpty())
        return JsonReply(confirmed ? 422 : 200, reply);
    StorePool::Lease store = m_stores.acquire(&why);
    if (!store)
        return StoreTrouble(why);
    ImportOutcome outcome;
    // A preview is a dry run, and leaves no entry; a stored import leaves
    // one, its counts after and each person it added or changed in details.
    const Storage::Status applied = confirmed
        ? audit::Audited(*store, asked.entry("people.import"), m_now(),
            [&](audit::AuditEntry& entry) {
                QList<ImportChange> changes;
                // The entry is filled even when the import fails, from whatever outcome and
                // changes it produced, and the import's status is returned.
                const Storage::Status stored = ApplyPeopleImport(*store, preview, outcome, ImportMode::Store, &changes);
                entry.subject = QStringLiteral("%1 rows").arg(preview.rows.size());
                entry.after = Compact(outcomeJson(outcome));
                entry.details = ImportChangesText(changes);
                return stored;
            })
        : ApplyPeopleImport(*store, preview, outcome, ImportMode::DryRun);
    if (applied != Storage::Status::Ok)
        return StoreTrouble(store->lastError());
    reply.insert(QStringLiteral("outcome"), outcomeJson(outcome));
    reply.insert(QStringLiteral("stored"), confirmed);
    return JsonReply(200, reply);
}

HttpResponse MoneyConsole::statement(const HttpRequest& request, bool pdf)
{
    if (!IsGet(request))
        return NotAllowed("GET");
    const QString month = FormValue(request.query, "month").value_or(QString());
    // Seven characters that form a valid date once -01 is appended, so month 13 or a missing dash
    // fails.
    if (month.size() != 7 || !QDate::fromString(month + QStringLiteral("-01"), Qt::ISODate).isValid())
        return ErrorReply(400, QStringLiteral("month is a month (YYYY-MM)."));
    // Everyone's, one department's or one person's.
    StatementOf whose;
    // department and person are both optional and both checked; an empty value means not given,
    // and a value that is not a positive id gives 400.
    for (const auto& [key, field] : {std::pair{"department", &whose.department}, std::pair{"person", &whose.person}}) {
        const QString id = FormValue(request.query, key).value_or(QString());
        if (id.isEmpty())
            continue;
        *field = idIn(id.toLatin1());
        if (!*field)
            return ErrorReply(400, QStringLiteral("%1 is an id.").arg(QLatin1String(key)));
    }
    QString why;
    StorePool::Lease store = m_stores.acquire(&why);
    if (!store)
        return StoreTrouble(why);
    QString name = QStringLiteral("all");
    QString departmentName;
    QString personName;
    // The department must exist; its name is kept for the PDF's heading.
    if (whose.department) {
        QList<Department> list;
        if (Departments(*store, list) != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
        const auto found = std::find_if(
            list.cbegin(), list.cend(), [&whose](const Department& d) { return d.id == *whose.department; });
        if (found == list.cend())
            return ErrorReply(404, QStringLiteral("No such department."));
        name = QStringLiteral("department-%1").arg(*whose.department);
        departmentName = found->name;
    }
    if (whose.person) {
        User user;
        switch (store->findUserById(*whose.person, user)) {
        case Storage::Status::Ok:
            break;
        case Storage::Status::NotFound:
            return ErrorReply(404, QStringLiteral("No such person."));
        default:
            return StoreTrouble(store->lastError());
        }
        // When both are given, the person's id wins in the file name, while the heading gets both
        // names.
        name = QStringLiteral("person-%1").arg(*whose.person);
        personName = FullName(user.name, user.lastName);
    }
    QList<StatementLine> lines;
    QString code;
    if (MonthStatement(*store, month, whose, lines, m_zone) != Storage::Status::Ok
        || Currency(*store, code) != Storage::Status::Ok)
        return StoreTrouble(store->lastError());
    // Example: department 3 gives statement-<month>-department-3.csv.
    const QString file = QStringLiteral("statement-%1-%2.%3").arg(month, name, pdf ? u"pdf" : u"csv");
    if (!pdf)
        return Download("text/csv; charset=utf-8", file.toLatin1(), StatementCsv(lines, code));
    std::optional<QByteArray> document = StatementPdf(
        MonthHeading(month, StatementScope(departmentName, personName), code, m_now(), m_zone), lines, &why);
    // A failed PDF is logged with its reason, and the client is pointed to the CSV.
    if (!document) {
        qWarning().noquote() << QStringLiteral("console: no statement PDF: %1").arg(why);
        return ErrorReply(500, QStringLiteral("The PDF could not be made; the CSV holds the same statement."));
    }
    return Download("application/pdf", file.toLatin1(), std::move(*document));
}

HttpResponse MoneyConsole::drill(const HttpRequest& request)
{
    if (!IsGet(request))
        return NotAllowed("GET");
    QString why;
    const std::optional<DrillTarget> target = ParseDrillTarget(request.query, &why);
    if (!target)
        return ErrorReply(400, why);
    StorePool::Lease store = m_stores.acquire(&why);
    if (!store)
        return StoreTrouble(why);
    // A second connection when one is free at once, not waited for: a large
    // department's page reads on both at a time.
    QString busy;
    // A zero wait makes this return at once; when the pool has no free connection, aside is empty
    // and the page reads on one.
    const StorePool::Lease aside = m_stores.acquire(&busy, std::chrono::milliseconds(0));
    QJsonObject reply;
    // NotFound from DrillDownJson means an unknown department or person.
    switch (DrillDownJson(*store, *target, m_now(), m_zone, reply, aside ? &*aside : nullptr)) {
    case Storage::Status::Ok:
        return JsonReply(200, reply);
    case Storage::Status::NotFound:
        return ErrorReply(404, QStringLiteral("There is no such department or person."));
    default:
        return StoreTrouble(store->lastError());
    }
}

HttpResponse MoneyConsole::viewCost(const HttpRequest& request)
{
    if (!IsGet(request))
        return NotAllowed("GET");
    QString why;
    // The same query syntax as the Reports view, so the cost matches the rows that view shows.
    const std::optional<ReportsRequest> asked = ParseReportsRequest(request.query, m_zone, &why);
    if (!asked)
        return ErrorReply(400, why);
    StorePool::Lease store = m_stores.acquire(&why);
    if (!store)
        return StoreTrouble(why);
    qint64 cost = 0;
    QString code;
    // CostOfView reads its own price book and sums the tally over the filter's received bounds.
    if (CostOfView(*store, asked->query.filter, cost) != Storage::Status::Ok
        || Currency(*store, code) != Storage::Status::Ok)
        return StoreTrouble(store->lastError());
    return JsonReply(200,
        QJsonObject{{QStringLiteral("cost"), cost}, {QStringLiteral("currency"), code},
            {QStringLiteral("digits"), MinorUnitDigits(code)}});
}

HttpResponse MoneyConsole::costedExport(const HttpRequest& request)
{
    if (!IsGet(request))
        return NotAllowed("GET");
    QString why;
    const std::optional<ReportsRequest> asked = ParseReportsRequest(request.query, m_zone, &why);
    if (!asked)
        return ErrorReply(400, why);
    QString code;
    {
        // The lease lives only in this block, so its connection goes back to the pool before the
        // stream, which is given the pool itself, starts.
        StorePool::Lease store = m_stores.acquire(&why);
        if (!store)
            return StoreTrouble(why);
        if (Currency(*store, code) != Storage::Status::Ok)
            return StoreTrouble(store->lastError());
    }
    // export-csv's columns, then the person's department now and the cost.
    QByteArray header = ReportsCsvHeader();
    // Drops the header's line end so the two new columns join the same line; each report line is
    // cut the same way below.
    header.chop(2);
    header += ",Department,Cost (" + CsvField(code) + ")\r\n";
    struct Names {
        bool read = false;
        QHash<qint64, qint64> ofPerson;
        QHash<qint64, QString> departments;
    };
    // Shared by pointer so the name tables outlive copies of the callback and are read once, on
    // the first slice, from that slice's connection.
    auto names = std::make_shared<Names>();
    auto lines = [names, code](Storage& store, const QList<StoredReport>& slice, QByteArray& out) {
        if (!names->read) {
            QList<Department> list;
            if (DepartmentsOfPeople(store, names->ofPerson) != Storage::Status::Ok
                || Departments(store, list) != Storage::Status::Ok)
                return false;
            for (const Department& department : std::as_const(list))
                names->departments.insert(department.id, department.name);
            names->read = true;
        }
        QList<qint64> ids;
        for (const StoredReport& report : slice)
            ids.append(report.id);
        QHash<qint64, qint64> costs;
        // Costs are fetched per slice by report id; a report with no cost entry gets 0.
        if (CostsOfReports(store, ids, costs) != Storage::Status::Ok)
            return false;
        for (const StoredReport& report : slice) {
            QByteArray line = ReportCsvLine(report);
            line.chop(2);
            // A person with no department gets an empty field; the department is the one held now,
            // not when the report was printed.
            const auto department = names->ofPerson.constFind(report.userId);
            out += line + ','
                + CsvField(department == names->ofPerson.cend() ? QString() : names->departments.value(*department))
                + ',' + FormatAmount(costs.value(report.id), code).toUtf8() + "\r\n";
        }
        return true;
    };
    HttpResponse response;
    response.contentType = "text/csv; charset=utf-8";
    response.addHeader("Content-Disposition",
        "attachment; filename=\"reports-costed-" + m_now().toTimeZone(m_zone).toString(u"yyyyMMdd-HHmm").toLatin1()
            + ".csv\"");
    // The body is produced later by the stream, slice by slice through `lines`; a false return
    // from it signals a failed read.
    response.source = std::make_shared<ReportsCsvStream>(m_stores, asked->query.filter, header, lines);
    return Guarded(response);
}

} // namespace corvessa::server::accounting
