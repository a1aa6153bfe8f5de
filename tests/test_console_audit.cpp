// The audit log and the accounts in the console, on both stores: each change
// of money (prices, the currency, departments, a person's department, the
// paper, the import) leaves exactly its entry and a refused one none; the
// log is read filtered and paged, one entry with its details, as CSV and
// with its chain checked; administrators add accounts, change roles and
// remove accounts, never the last administrator, and no password shows.
#include <optional>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

#include "server/audit/auditexport.h"
#include "server/audit/auditlog.h"
#include "server/passwords.h"
#include "tests/support/consolefixture.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::test;
using Status = Storage::Status;

// Fixture for the console audit tests; every test runs once per store through the instantiation at
// the end, and the members below are filled only by begin().
class ConsoleAuditTest : public ConsoleFixture {
protected:
    // Must run before any request. The person and the auditor account are written to the store
    // before start(), and both browsers sign in after it, so each test's log already holds two
    // sign-in entries when its own changes begin.
    void begin()
    {
        anna = addUser(QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
        const QString stamp = QStringLiteral("2026-12-13T00:00:00Z");
        // Fin shares the AdminPassword hash but has the Auditor role, so every change Fin sends is
        // expected to come back 403 and leave no entry.
        Admin fin{-1, QStringLiteral("Fin"), HashPassword(AdminPassword), stamp, stamp, AdminRole::Auditor};
        ASSERT_EQ(db->addAdmin(fin), Status::Ok) << db->lastError().toStdString();
        start();
        admin = signedIn();
        auditor = signedIn(QStringLiteral("Fin"));
    }
    // Sends as the given browser with a JSON content type; the empty default body is what the
    // DELETE rows pass.
    Reply call(const Browser& who, const QByteArray& method, const QByteArray& path, const QByteArray& body = {})
    {
        return Request(port, method, path, who.headers("application/json"), body);
    }
    // Every entry, newest first.
    QList<audit::AuditEntry> entries()
    {
        audit::AuditQuery query;
        // A limit of 0 is what this helper relies on to read the whole log rather than one page.
        query.limit = 0;
        QList<audit::AuditEntry> list;
        qint64 total = 0;
        // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_EQ(audit::ReadAudit(*db, query, list, total), Status::Ok) << db->lastError().toStdString();
        return list;
    }
    // Entries of changes, oldest first: sign-ins left out.
    QList<audit::AuditEntry> changes()
    {
        // Sign-ins are dropped because each signedIn() call adds one. Prepending reverses the
        // newest-first read, so last() is the newest change.
        QList<audit::AuditEntry> list;
        for (const audit::AuditEntry& entry : entries())
            if (!entry.action.startsWith(QLatin1String("signin")))
                list.prepend(entry);
        return list;
    }

    // Id of the person PC-1, set by begin() and used in the department path of that person.
    qint64 anna = -1;
    Browser admin;
    Browser auditor;
};

// One row of a table-driven test: a request, the status the administrator should get, and the
// single entry it should leave.
struct Change {
    const char* name;
    QByteArray method;
    QByteArray target; // "{sales}" and "{marketing}" stand for those departments' ids
    QByteArray body;
    // Status expected for the administrator's request; the auditor's copy of it is always expected
    // to get 403.
    int status;
    // The entry it leaves; none when action is empty.
    QString action;
    // subject, before and after are compared exactly, and an empty QString stands for a field the
    // entry leaves empty.
    QString subject;
    QString before;
    QString after;
};

TEST_P(ConsoleAuditTest, EachChangeOfMoneyLeavesExactlyItsEntry)
{
    begin();
    // The department of one person is changed through this path, built from anna's id.
    const QByteArray person = "/console/api/money/people/" + QByteArray::number(anna) + "/department";
    // Expected before/after texts of a price entry. The keys come out sorted (amount, color, from,
    // printer) even though the request lists printer first, so the entry does not copy the request
    // body.
    const QString mono5 = QStringLiteral(R"({"amount":"0.05","color":false,"from":"2026-12-01","printer":""})");
    const QString mono7 = QStringLiteral(R"({"amount":"0.07","color":false,"from":"2026-12-01","printer":""})");
    const QString hp = QStringLiteral(R"({"amount":"0.20","color":true,"from":"2026-11-01","printer":"HP, 2nd"})");
    // Rows depend on those before them. The replace needs mono5 already set; the second removal of
    // the HP price finds nothing (404); {sales} exists only after "a department added"; the merge
    // moves PC-1, so Marketing cannot be removed (409) until the person leaves. Lowercase "chf" is
    // stored as CHF, so sending CHF again leaves no entry.
    const Change table[] = {
        {"a price checked only", "POST", "/console/api/money/prices",
            R"({"printer":"","color":false,"from":"2026-12-01","amount":"0.05"})", 200, {}, {}, {}, {}},
        {"a price set", "POST", "/console/api/money/prices",
            R"({"printer":"","color":false,"from":"2026-12-01","amount":"0.05","confirm":true})", 200,
            QStringLiteral("price.set"), QStringLiteral("(every printer)"), {}, mono5},
        {"the same price replaced", "POST", "/console/api/money/prices",
            R"({"printer":"","color":false,"from":"2026-12-01","amount":"0.07","confirm":true})", 200,
            QStringLiteral("price.set"), QStringLiteral("(every printer)"), mono5, mono7},
        {"a printer's price", "POST", "/console/api/money/prices",
            R"({"printer":"HP, 2nd","color":true,"from":"2026-11-01","amount":"0.20","confirm":true})", 200,
            QStringLiteral("price.set"), QStringLiteral("HP, 2nd"), {}, hp},
        {"a price that is no amount", "POST", "/console/api/money/prices",
            R"({"printer":"","color":false,"from":"2026-12-01","amount":"lots","confirm":true})", 400, {}, {}, {}, {}},
        {"a price removed", "DELETE", "/console/api/money/prices?printer=HP%2C%202nd&color=1&from=2026-11-01", {}, 200,
            QStringLiteral("price.remove"), QStringLiteral("HP, 2nd"), hp, {}},
        {"a price that is not there removed", "DELETE",
            "/console/api/money/prices?printer=HP%2C%202nd&color=1&from=2026-11-01", {}, 404, {}, {}, {}, {}},
        {"a price removal without its kind", "DELETE", "/console/api/money/prices?printer=&from=2026-12-01", {}, 400,
            {}, {}, {}, {}},
        {"the currency", "PUT", "/console/api/money/currency", R"({"currency":"chf"})", 200,
            QStringLiteral("currency.set"), QStringLiteral("currency"), QStringLiteral("EUR"), QStringLiteral("CHF")},
        {"the same currency again", "PUT", "/console/api/money/currency", R"({"currency":"CHF"})", 200, {}, {}, {}, {}},
        {"a currency of other minor units", "PUT", "/console/api/money/currency", R"({"currency":"JPY"})", 409, {}, {},
            {}, {}},
        {"a department added", "POST", "/console/api/money/departments", R"({"name":"Sales"})", 201,
            QStringLiteral("department.add"), QStringLiteral("Sales"), {}, QStringLiteral("Sales")},
        {"a department taken", "POST", "/console/api/money/departments", R"({"name":"SALES"})", 409, {}, {}, {}, {}},
        {"a department renamed", "PUT", "/console/api/money/departments/{sales}", R"({"name":"Sales EU"})", 200,
            QStringLiteral("department.rename"), QStringLiteral("Sales"), QStringLiteral("Sales"),
            QStringLiteral("Sales EU")},
        {"a department that is none renamed", "PUT", "/console/api/money/departments/999", R"({"name":"X"})", 404, {},
            {}, {}, {}},
        {"a person joins", "PUT", person, R"({"department":{sales}})", 200, QStringLiteral("person.department"),
            QStringLiteral("PC-1"), {}, QStringLiteral("Sales EU")},
        {"a person into a department that is none", "PUT", person, R"({"department":999})", 404, {}, {}, {}, {}},
        {"another department", "POST", "/console/api/money/departments", R"({"name":"Marketing"})", 201,
            QStringLiteral("department.add"), QStringLiteral("Marketing"), {}, QStringLiteral("Marketing")},
        {"a merge into itself", "POST", "/console/api/money/departments/{sales}/merge", R"({"into":{sales}})", 400, {},
            {}, {}, {}},
        {"a merge", "POST", "/console/api/money/departments/{sales}/merge", R"({"into":{marketing}})", 200,
            QStringLiteral("department.merge"), QStringLiteral("Sales EU"), QStringLiteral("Sales EU"),
            QStringLiteral("Marketing")},
        {"a department of people removed", "DELETE", "/console/api/money/departments/{marketing}", {}, 409, {}, {}, {},
            {}},
        {"a person leaves", "PUT", person, R"({"department":null})", 200, QStringLiteral("person.department"),
            QStringLiteral("PC-1"), QStringLiteral("Marketing"), {}},
        {"an empty department removed", "DELETE", "/console/api/money/departments/{marketing}", {}, 200,
            QStringLiteral("department.remove"), QStringLiteral("Marketing"), QStringLiteral("Marketing"), {}},
        {"a department that is gone removed", "DELETE", "/console/api/money/departments/{marketing}", {}, 404, {}, {},
            {}, {}},
        {"the paper", "PUT", "/console/api/money/paper",
            R"({"sheetMilligrams":5000,"woodGramsPerKilogram":2000,"co2GramsPerKilogram":900})", 200,
            QStringLiteral("paper.set"), QStringLiteral("paper"),
            QStringLiteral(R"({"co2GramsPerKilogram":1000,"sheetMilligrams":4990,"woodGramsPerKilogram":2500})"),
            QStringLiteral(R"({"co2GramsPerKilogram":900,"sheetMilligrams":5000,"woodGramsPerKilogram":2000})")},
        {"paper that is no number", "PUT", "/console/api/money/paper",
            R"({"sheetMilligrams":"x","woodGramsPerKilogram":2000,"co2GramsPerKilogram":900})", 400, {}, {}, {}, {}},
    };
    // Maps a placeholder name ("sales", "marketing") to the id text a 201 reply returned.
    QHash<QByteArray, QByteArray> ids;
    for (const Change& c : table) {
        SCOPED_TRACE(c.name);
        QByteArray path = c.target;
        QByteArray body = c.body;
        // Placeholders are filled in both path and body. No row uses one before the reply that
        // defines it, so no literal "{sales}" is ever sent.
        for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
            path.replace("{" + it.key() + "}", it.value());
            body.replace("{" + it.key() + "}", it.value());
        }
        // Counted before the auditor's try, so both the refused and the real request are measured
        // from the same point.
        const qsizetype before = changes().size();
        // An auditor's attempt is refused first, and leaves nothing.
        EXPECT_EQ(call(auditor, c.method, path, body).status, 403);
        // ASSERT stops the test if a refused request left an entry, since later counts would all
        // be off by one.
        ASSERT_EQ(changes().size(), before);
        const Reply reply = call(admin, c.method, path, body);
        ASSERT_EQ(reply.status, c.status) << reply.body.constData();
        // The only two 201 rows are the departments. "a department added" ends with "added" and
        // becomes sales; "another department" does not, so it becomes marketing.
        if (reply.status == 201)
            ids.insert(QByteArray(c.name).endsWith("added") ? "sales" : "marketing",
                QByteArray::number(reply.json()[QStringLiteral("id")].toInteger()));
        const QList<audit::AuditEntry> after = changes();
        // Checked-only, refused and no-op requests must leave the count unchanged.
        if (c.action.isEmpty()) {
            EXPECT_EQ(after.size(), before) << after.last().action.toStdString();
            continue;
        }
        // Exactly one new entry, and since changes() is oldest first, it is the last one.
        ASSERT_EQ(after.size(), before + 1);
        const audit::AuditEntry& entry = after.last();
        EXPECT_EQ(entry.actor, QStringLiteral("Admin"));
        // Requests come from the test over the local port, so the recorded address is loopback.
        EXPECT_EQ(entry.address, QStringLiteral("127.0.0.1"));
        EXPECT_EQ(entry.action, c.action);
        EXPECT_EQ(entry.subject, c.subject);
        EXPECT_EQ(entry.before, c.before);
        EXPECT_EQ(entry.after, c.after);
        // These single changes carry no details; only the import below fills them.
        EXPECT_TRUE(entry.details.isEmpty());
    }
    // Checked after all rows, so the chain covers the sign-ins and every change together.
    audit::ChainCheck check;
    ASSERT_EQ(audit::CheckAuditChain(*db, check), Status::Ok);
    EXPECT_TRUE(check.intact());
}

TEST_P(ConsoleAuditTest, AStoredImportIsOneEntryWithEachChangeInItsDetails)
{
    // Added before begin() so that PC-2 already exists, which makes its CSV row the unchanged one.
    addUser(QStringLiteral("PC-2"), QStringLiteral("Bruno"), QStringLiteral("Bianchi"));
    begin();
    const QByteArray csv = "host,name,last_name,department\r\n"
                           "pc-1,Anna,Rossi,Sales\r\n" // joins a new department
                           "PC-2,Bruno,Bianchi,\r\n" // as he was
                           "PC-3,Carla,\"Neri, jr\",sales\r\n"; // new, in the same department
    // Builds the import body as a JSON object holding the CSV text and the confirm flag; false
    // asks only for a preview.
    const auto send = [&](bool confirm) {
        return call(admin, "POST", "/console/api/money/import",
            QJsonDocument(
                QJsonObject{{QStringLiteral("csv"), QString::fromUtf8(csv)}, {QStringLiteral("confirm"), confirm}})
                .toJson());
    };
    ASSERT_EQ(send(false).status, 200);
    EXPECT_TRUE(changes().isEmpty()) << "a preview records nothing";
    EXPECT_EQ(
        call(auditor, "POST", "/console/api/money/import", R"({"csv":"host,name\nPC-9,Z\n","confirm":true})").status,
        403);
    // A row whose name is empty makes the import fail with 422 and record nothing.
    EXPECT_EQ(
        call(admin, "POST", "/console/api/money/import", R"({"csv":"host,name\nPC-9,\n","confirm":true})").status, 422);
    EXPECT_TRUE(changes().isEmpty()) << "nor a refused import";

    // Counts in after: pc-1 changed, PC-2 unchanged, PC-3 added, Sales the one department added.
    // The subject counts the three data rows, not the header.
    ASSERT_EQ(send(true).status, 200);
    const QList<audit::AuditEntry> list = changes();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].action, QStringLiteral("people.import"));
    EXPECT_EQ(list[0].actor, QStringLiteral("Admin"));
    EXPECT_EQ(list[0].subject, QStringLiteral("3 rows"));
    EXPECT_EQ(list[0].after, QStringLiteral(R"({"added":1,"changed":1,"departmentsAdded":1,"unchanged":1})"));
    // ReadAudit's listing is expected to leave details empty even for this entry; the single-entry
    // reply below is where they appear.
    EXPECT_TRUE(list[0].details.isEmpty()) << "the list leaves details out";

    // The list marks it; its own reply has the details, each person's change.
    const Reply listed = get("/console/api/audit?action=people.", auditor.headers());
    // The action filter is a prefix, so "people." finds "people.import".
    ASSERT_EQ(listed.status, 200);
    const QJsonObject shown = listed.json()[QStringLiteral("entries")][0].toObject();
    EXPECT_EQ(shown[QStringLiteral("id")].toInteger(), list[0].id);
    EXPECT_TRUE(shown[QStringLiteral("hasDetails")].toBool());
    // The entry's details come as a string holding JSON, so they are parsed a second time before
    // comparing.
    const Reply one = get("/console/api/audit/" + QByteArray::number(list[0].id), auditor.headers());
    ASSERT_EQ(one.status, 200);
    const QJsonDocument details
        = QJsonDocument::fromJson(one.json()[QStringLiteral("entry")][QStringLiteral("details")].toString().toUtf8());
    const QJsonDocument expected = QJsonDocument::fromJson(R"([
        {"line":2,"change":"changed",
         "before":{"host":"PC-1","name":"Anna","lastName":"Rossi","department":""},
         "after":{"host":"pc-1","name":"Anna","lastName":"Rossi","department":"Sales"}},
        {"line":4,"change":"added",
         "after":{"host":"PC-3","name":"Carla","lastName":"Neri, jr","department":"Sales"}}])");
    // fromJson returns a null document on a parse error, and two null documents would compare
    // equal, so a typo here must fail.
    ASSERT_FALSE(expected.isNull());
    // QJsonDocument equality compares structure, so the key order in details does not matter.
    EXPECT_EQ(details, expected) << one.body.constData();
    audit::ChainCheck check;
    ASSERT_EQ(audit::CheckAuditChain(*db, check), Status::Ok);
    EXPECT_TRUE(check.intact());
}

TEST_P(ConsoleAuditTest, TheLogIsFilteredPagedExportedAndChecked)
{
    // Twelve entries over three days in Rome, one of them of texts a
    // spreadsheet would misread.
    const QDateTime first(QDate(2026, 12, 10), QTime(22, 30), Qt::UTC); // the 10th, 23:30 in Rome
    // Entry i: actor Fin when i % 3 == 0 (0, 3, 6, 9), address 10.0.0.i, person.add for i < 6 and
    // price.set after, stored every 4 hours from 22:30Z. For example i = 11 lands at 22:30 + 44 h,
    // the 12th at 18:30Z, and i = 7 at the 12th, 02:30Z.
    for (int i = 0; i < 12; ++i) {
        audit::AuditEntry entry = audit::NewEntry(i % 3 == 0 ? QStringLiteral("Fin") : QStringLiteral("Admin"),
            QStringLiteral("10.0.0.%1").arg(i), i < 6 ? QStringLiteral("person.add") : QStringLiteral("price.set"),
            QStringLiteral("PC-%1").arg(i));
        // Entry 7's after starts with '=' and holds quotes and a comma, to test the CSV guards
        // below.
        entry.after = i == 7 ? QStringLiteral("=HYPERLINK(\"x\"), \"two\"") : QStringLiteral("after %1").arg(i);
        ASSERT_EQ(audit::AppendAudit(*db, entry, first.addSecs(qint64(i) * 4 * 3600)), Status::Ok);
    }
    // The server starts only after the appends, so the one sign-in gets id 13.
    start();
    const Browser browser = signedIn();
    // Returns the ids on the page with sign-ins dropped, together with the reported total, which
    // does count the sign-in.
    const auto ids = [&](const QByteArray& query) {
        const Reply reply = get("/console/api/audit" + query, browser.headers());
        EXPECT_EQ(reply.status, 200) << query.constData() << ": " << reply.body.constData();
        QList<qint64> list;
        for (const QJsonValue entry : reply.json()[QStringLiteral("entries")].toArray())
            if (!entry[QStringLiteral("action")].toString().startsWith(QLatin1String("signin")))
                list.append(entry[QStringLiteral("id")].toInteger());
        return std::pair{list, reply.json()[QStringLiteral("total")].toInteger()};
    };
    struct Filter {
        const char* query;
        QList<qint64> ids;
        qint64 total;
    };
    // Entry i has id i + 1; the sign-in is the 13th.
    const Filter filters[] = {
        {"?size=10", {12, 11, 10, 9, 8, 7, 6, 5, 4}, 13},
        {"?size=10&page=2", {3, 2, 1}, 13},
        {"?from=2026-12-11&to=2026-12-11", {7, 6, 5, 4, 3, 2}, 6},
        {"?to=2026-12-10", {1}, 1},
        {"?account=fin&action=price.", {10, 7}, 2},
        {"?action=person.add&text=pc-1", {2}, 1},
        {"?text=HYPERLINK", {8}, 1},
        {"?from=2027-01-01", {}, 0},
    };
    for (const Filter& f : filters) {
        SCOPED_TRACE(f.query);
        const auto [list, total] = ids(f.query);
        EXPECT_EQ(list, f.ids);
        EXPECT_EQ(total, f.total);
    }
    // Newest price entry, i = 11, whose at is written with milliseconds and a Z.
    const Reply prices = get("/console/api/audit?action=price.&size=10", browser.headers());
    const QJsonObject newest = prices.json()[QStringLiteral("entries")][0].toObject();
    EXPECT_EQ(newest[QStringLiteral("actor")].toString(), QStringLiteral("Admin"));
    EXPECT_EQ(newest[QStringLiteral("address")].toString(), QStringLiteral("10.0.0.11"));
    EXPECT_EQ(newest[QStringLiteral("subject")].toString(), QStringLiteral("PC-11"));
    EXPECT_EQ(newest[QStringLiteral("after")].toString(), QStringLiteral("after 11"));
    EXPECT_EQ(newest[QStringLiteral("at")].toString(), QStringLiteral("2026-12-12T18:30:00.000Z"));
    // An entry with no details has no hasDetails key at all, not a false one.
    EXPECT_FALSE(newest.contains(QStringLiteral("hasDetails")));

    // Invalid dates, a from after its to, sizes 5 and 201 outside the accepted range (10 is
    // inside), a non-number, pages below 1 and a one-digit day; the list and the CSV export must
    // both answer 400.
    for (const char* bad : {"?from=2026-13-01", "?to=yesterday", "?from=2026-12-12&to=2026-12-11", "?size=5",
             "?size=201", "?size=ten", "?page=0", "?page=-2", "?from=2026-12-1"}) {
        SCOPED_TRACE(bad);
        const Reply reply = get(QByteArray("/console/api/audit") + bad, browser.headers());
        EXPECT_EQ(reply.status, 400);
        EXPECT_FALSE(reply.json()[QStringLiteral("error")].toString().isEmpty());
        EXPECT_EQ(get(QByteArray("/console/api/audit.csv") + bad, browser.headers()).status, 400);
    }
    // An overlong account filter and a text holding a NUL byte are refused rather than searched.
    EXPECT_EQ(get("/console/api/audit?account=" + QByteArray(2000, 'a'), browser.headers()).status, 400);
    EXPECT_EQ(get("/console/api/audit?text=a%00b", browser.headers()).status, 400);

    // The export: the whole filtered view, not a page of it, quoted and
    // guarded as the reports' export is.
    const Reply csv = get("/console/api/audit.csv?action=price.&size=10", browser.headers());
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
    // The file name carries the export's date and minute.
    EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=\"audit-20261213-1300.csv\"");
    // Split on LF only: header, the six price entries (i = 6 to 11), then an empty part after the
    // final line break.
    const QList<QByteArray> lines = csv.body.split('\n');
    ASSERT_EQ(lines.size(), 8) << csv.body.constData(); // header, six entries, the empty end
    EXPECT_EQ(lines[0], "ID,At,Account,Address,Action,Subject,Before,After,Hash\r");
    // Before is empty, hence the two commas in a row; the hash at the end varies, so only the
    // start of the line is checked.
    EXPECT_TRUE(lines[1].startsWith("12,2026-12-12T18:30:00.000Z,Admin,10.0.0.11,price.set,PC-11,,after 11,"))
        << lines[1].constData();
    // Entry 7's text gets a leading apostrophe so a spreadsheet reads no formula, and it is quoted
    // with its inner quotes doubled because it holds quotes and a comma.
    EXPECT_TRUE(lines[5].startsWith("8,2026-12-12T02:30:00.000Z,Admin,10.0.0.7,price.set,PC-7,,"
                                    "\"'=HYPERLINK(\"\"x\"\"), \"\"two\"\"\","))
        << lines[5].constData();
    // Each record ends in CRLF, so every piece but the final empty one keeps a trailing CR.
    for (const QByteArray& line : lines.first(7))
        EXPECT_TRUE(line.endsWith('\r'));
    EXPECT_TRUE(lines[7].isEmpty());
    const Reply all = get("/console/api/audit.csv", browser.headers());
    // Fourteen line ends: the header, the 12 appended entries and the sign-in.
    EXPECT_EQ(all.body.count('\n'), 14) << "every entry and the header";

    // One entry, whole; the chain's check.
    QList<audit::AuditEntry> stored;
    qint64 total = 0;
    // The default query reads newest first, so last() is the oldest entry and first() is the head
    // of the chain.
    ASSERT_EQ(audit::ReadAudit(*db, {}, stored, total), Status::Ok);
    const Reply one = get("/console/api/audit/" + QByteArray::number(stored.last().id), browser.headers());
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.json()[QStringLiteral("entry")][QStringLiteral("hash")].toString(), stored.last().hash);
    // Zero, negative, non-numeric and over-long ids all answer 404 rather than 400.
    for (const char* unknown : {"/console/api/audit/999", "/console/api/audit/0", "/console/api/audit/x",
             "/console/api/audit/-1", "/console/api/audit/1/more"}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(get(unknown, browser.headers()).status, 404);
    }
    // For an intact chain brokenAt is 0, and head is the newest entry's hash.
    const QJsonObject check = get("/console/api/audit/check", browser.headers()).json();
    EXPECT_EQ(check[QStringLiteral("entries")].toInteger(), 13);
    EXPECT_TRUE(check[QStringLiteral("intact")].toBool());
    EXPECT_EQ(check[QStringLiteral("brokenAt")].toInteger(), 0);
    EXPECT_EQ(check[QStringLiteral("head")].toString(), stored.first().hash);
    // The list route takes GET only.
    EXPECT_EQ(Request(port, "POST", "/console/api/audit", browser.headers("application/json"), "{}").status, 405);
    // The two console pages are served to a signed-in browser and carry the sign-out control.
    for (const char* page : {"/console/audit", "/console/accounts"}) {
        const Reply reply = get(page, browser.headers());
        EXPECT_EQ(reply.status, 200) << page;
        EXPECT_TRUE(reply.body.contains("id=\"signout\"")) << page;
    }
}

TEST_P(ConsoleAuditTest, AdministratorsManageAccountsAndTheLastOneStays)
{
    begin();
    const QString secret = QStringLiteral("a new secret 1234");
    // Zoë's name holds a non-ASCII letter and a space, so it is percent-encoded for the path.
    const QByteArray zoe = QUrl::toPercentEncoding(QStringLiteral("Zoë Ann"));
    // Order matters: the demotion and removal of the only administrator (found as "admin" and
    // "Admin", so names ignore case) get 409 until Zoë is promoted; after that Admin can be
    // demoted. Re-setting Fin's current role returns 200 but records nothing, and a 65-character
    // name is refused.
    const Change table[] = {
        {"an account added", "POST", "/console/api/accounts",
            R"({"name":"Zoë Ann","password":"a new secret 1234","role":"auditor"})", 201, QStringLiteral("account.add"),
            QStringLiteral("Zoë Ann"), {}, QStringLiteral("auditor")},
        {"a name taken", "POST", "/console/api/accounts",
            R"({"name":"ZOë ANN","password":"a new secret 1234","role":"auditor"})", 409, {}, {}, {}, {}},
        {"a name with a blank at the end", "POST", "/console/api/accounts",
            R"({"name":"Ugo ","password":"a new secret 1234","role":"auditor"})", 400, {}, {}, {}, {}},
        {"a name too long", "POST", "/console/api/accounts",
            "{\"name\":\"" + QByteArray(65, 'u') + R"(","password":"a new secret 1234","role":"auditor"})", 400, {}, {},
            {}, {}},
        {"a short password", "POST", "/console/api/accounts", R"({"name":"Ugo","password":"short","role":"auditor"})",
            400, {}, {}, {}, {}},
        {"a role that is none", "POST", "/console/api/accounts",
            R"({"name":"Ugo","password":"a new secret 1234","role":"boss"})", 400, {}, {}, {}, {}},
        {"no JSON", "POST", "/console/api/accounts", "name=Ugo", 400, {}, {}, {}, {}},
        {"the last administrator demoted", "PUT", "/console/api/accounts/admin", R"({"role":"auditor"})", 409, {}, {},
            {}, {}},
        {"the last administrator removed", "DELETE", "/console/api/accounts/Admin", {}, 409, {}, {}, {}, {}},
        {"a role for nobody", "PUT", "/console/api/accounts/Nobody", R"({"role":"auditor"})", 404, {}, {}, {}, {}},
        {"the role it has", "PUT", "/console/api/accounts/Fin", R"({"role":"auditor"})", 200, {}, {}, {}, {}},
        {"a role that is none set", "PUT", "/console/api/accounts/Fin", R"({"role":""})", 400, {}, {}, {}, {}},
        {"an auditor made administrator", "PUT", "/console/api/accounts/" + zoe, R"({"role":"administrator"})", 200,
            QStringLiteral("account.role"), QStringLiteral("Zoë Ann"), QStringLiteral("auditor"),
            QStringLiteral("administrator")},
        {"then the first one demoted", "PUT", "/console/api/accounts/ADMIN", R"({"role":"auditor"})", 200,
            QStringLiteral("account.role"), QStringLiteral("Admin"), QStringLiteral("administrator"),
            QStringLiteral("auditor")},
        {"an account removed", "DELETE", "/console/api/accounts/fin", {}, 200, QStringLiteral("account.remove"),
            QStringLiteral("Fin"), QStringLiteral("auditor"), {}},
        {"an account that is gone removed", "DELETE", "/console/api/accounts/Fin", {}, 404, {}, {}, {}, {}},
    };
    // Once the first administrator is demoted, the new one goes on.
    std::optional<Browser> zoeSession;
    for (const Change& c : table) {
        SCOPED_TRACE(c.name);
        const qsizetype before = changes().size();
        // The auditor's try comes first and must change nothing, whatever the row.
        EXPECT_EQ(call(auditor, c.method, c.target, c.body).status, 403);
        ASSERT_EQ(changes().size(), before);
        // After the demotion Admin is an auditor, so the rows that follow are sent by Zoë.
        const Reply reply = call(zoeSession ? *zoeSession : admin, c.method, c.target, c.body);
        ASSERT_EQ(reply.status, c.status) << reply.body.constData();
        // The password text contains "secret", so any reply echoing it would fail here.
        EXPECT_FALSE(reply.body.contains("secret")) << reply.body.constData();
        // The 409s other than POST are the last-administrator refusals; the POST 409 is a taken
        // name and carries another message.
        if (c.status == 409 && c.method != "POST") {
            EXPECT_TRUE(reply.json()[QStringLiteral("error")].toString().contains(QLatin1String("last administrator")))
                << reply.body.constData();
        }
        const QList<audit::AuditEntry> after = changes();
        if (c.action.isEmpty()) {
            EXPECT_EQ(after.size(), before);
            continue;
        }
        ASSERT_EQ(after.size(), before + 1);
        const audit::AuditEntry& entry = after.last();
        EXPECT_EQ(entry.actor, zoeSession ? QStringLiteral("Zoë Ann") : QStringLiteral("Admin"));
        EXPECT_EQ(entry.address, QStringLiteral("127.0.0.1"));
        EXPECT_EQ((QStringList{entry.action, entry.subject, entry.before, entry.after}),
            (QStringList{c.action, c.subject, c.before, c.after}));
        // Only the demotion entry has Admin as its subject; once it is written, Zoë signs in with
        // her new password and the actor expected becomes her.
        if (entry.subject == QLatin1String("Admin"))
            zoeSession = signedIn(QStringLiteral("Zoë Ann"), secret);
    }
    // The new account signs in with its password; no password is in the log.
    Admin added;
    // Found by a lower-cased name, and the stored hash must verify against the plain password sent
    // at creation.
    ASSERT_EQ(db->findAdmin(QStringLiteral("zoë ann"), added), Status::Ok);
    EXPECT_TRUE(VerifyPassword(added.passwordHash, secret));
    // No field of any entry may hold the password or an argon2 hash.
    for (const audit::AuditEntry& entry : entries())
        for (const QString& field : {entry.subject, entry.before, entry.after, entry.details})
            EXPECT_FALSE(field.contains(QLatin1String("secret")) || field.contains(QLatin1String("$argon2")));
    // Everyone sees the accounts and their roles.
    const Reply list = get("/console/api/accounts", auditor.headers());
    ASSERT_EQ(list.status, 200);
    EXPECT_FALSE(list.body.contains("argon") || list.body.contains("password")) << list.body.constData();
    QStringList roles;
    for (const QJsonValue account : list.json()[QStringLiteral("accounts")].toArray())
        roles << account[QStringLiteral("name")].toString() + QLatin1Char('=')
                + account[QStringLiteral("role")].toString();
    // Fin was removed, so two accounts remain, with roles swapped from the start.
    EXPECT_EQ(roles, (QStringList{QStringLiteral("Admin=auditor"), QStringLiteral("Zoë Ann=administrator")}));
    // A 403, not a method error: Admin's auditor role is expected to be refused before anything is
    // checked about PATCH.
    EXPECT_EQ(
        Request(port, "PATCH", "/console/api/accounts/Admin", admin.headers("application/json"), "{}").status, 403)
        << "Admin is an auditor now";
}

// Runs every test once on SQLite and once on Postgres, with StoreName naming each run.
INSTANTIATE_TEST_SUITE_P(
    Stores, ConsoleAuditTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres), StoreName);

} // namespace
