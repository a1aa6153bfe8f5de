// Money in the console over HTTP, on both stores: prices set after a
// preview of what they reach, costs on the reports, the Overview and the
// drill-down pages, departments added, renamed and merged, the people
// import previewed before anything is stored, and statements downloaded.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "server/accounting/departments.h"
#include "server/accounting/statements.h"
#include "server/console/consoleservice.h"
#include "server/csvexport.h"
#include "tests/support/consolefixture.h"
#include "tests/support/runprogram.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::test;
using Status = Storage::Status;

// Fixture shared by the three tests, each run once per store (see the instantiation at the end).
// Every test calls fill() first: it seeds two people and five reports, starts the server and signs
// a browser in, so call() and data() have a session to use.
class MoneyConsoleTest : public ConsoleFixture {
protected:
    // Anna (PC-1) prints on the HP in mono, Bruno (PC-2) on the Canon in
    // colour; "now" is Sunday 13 December 2026, 13:00 in Rome.
    void fill()
    {
        anna = addUser(QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
        bruno = addUser(QStringLiteral("PC-2"), QStringLiteral("Bruno"), QStringLiteral("Bianchi"));
        // Anna's reports are on the HP in mono, Bruno's on the Canon in colour. With "now" at
        // 13:00 on 13 December, the Dec 13 report falls in today, Dec 8 in this week, and Dec 2
        // only in this month. The November reports fall only in the year.
        addReport(anna, QStringLiteral("2026-11-10T10:00:00.000Z"), QStringLiteral("HP"), 10, false,
            QStringLiteral("Budget"));
        addReport(bruno, QStringLiteral("2026-11-20T10:00:00.000Z"), QStringLiteral("Canon"), 4, true,
            QStringLiteral("Flyer"));
        addReport(anna, QStringLiteral("2026-12-13T08:00:00.000Z"), QStringLiteral("HP"), 6, false,
            QStringLiteral("Minutes"));
        addReport(bruno, QStringLiteral("2026-12-08T09:00:00.000Z"), QStringLiteral("Canon"), 2, true,
            QStringLiteral("Poster"));
        addReport(
            anna, QStringLiteral("2026-12-02T09:00:00.000Z"), QStringLiteral("HP"), 3, false, QStringLiteral("Budget"));
        // The server starts only after the reports are stored, and the session is opened against
        // that running server. Tests that need more data later write it through db directly, as
        // the registration does.
        start();
        browser = signedIn();
    }
    // Sends any method with a JSON body and the session's headers. The reply comes back unchecked,
    // so the caller judges the status itself.
    Reply call(const QByteArray& method, const QByteArray& path, const QByteArray& body = {})
    {
        return Request(port, method, path, browser.headers("application/json"), body);
    }
    // GET that expects 200 and logs at most 300 bytes of the body if not. It still returns the
    // parsed JSON, so a failing status shows up as further failed expectations on an empty object
    // rather than aborting the test.
    QJsonObject data(const QByteArray& path)
    {
        const Reply reply = get(path, browser.headers());
        EXPECT_EQ(reply.status, 200) << path.constData() << ": " << reply.body.left(300).constData();
        return reply.json();
    }
    // Sets a price after its preview, which must reach `reaches` reports and store nothing.
    void setPrice(const char* printer, bool color, const char* from, const char* amount, qint64 reaches)
    {
        // An empty printer name makes the price apply to every printer of that colour mode. In the
        // first test, "" mono reaches all three HP reports and "" colour both Canon ones. The
        // amount is sent as text, and a comma decimal such as "0,20" is accepted.
        QJsonObject asked{{QStringLiteral("printer"), QString::fromUtf8(printer)}, {QStringLiteral("color"), color},
            {QStringLiteral("from"), QString::fromLatin1(from)},
            {QStringLiteral("amount"), QString::fromLatin1(amount)}};
        // The list is counted before the preview, so the check after it can prove that the
        // unconfirmed POST added no price.
        const qsizetype before = data("/console/api/money/prices")[QStringLiteral("prices")].toArray().size();
        const Reply preview = call("POST", "/console/api/money/prices", QJsonDocument(asked).toJson());
        ASSERT_EQ(preview.status, 200) << preview.body.constData();
        EXPECT_EQ(preview.json()[QStringLiteral("reports")].toInteger(), reaches);
        EXPECT_FALSE(preview.json()[QStringLiteral("stored")].toBool());
        EXPECT_EQ(data("/console/api/money/prices")[QStringLiteral("prices")].toArray().size(), before);
        // The same body, now with confirm set, is what actually stores the price; without it the
        // endpoint only reports how many reports the price would reach.
        asked.insert(QStringLiteral("confirm"), true);
        const Reply stored = call("POST", "/console/api/money/prices", QJsonDocument(asked).toJson());
        ASSERT_EQ(stored.status, 200) << stored.body.constData();
        EXPECT_TRUE(stored.json()[QStringLiteral("stored")].toBool());
    }
    // Costs come back as integers in minor units. For example, 10 mono pages at 0.05 give 50, so
    // 50 means 0.50 EUR.
    static qint64 cost(const QJsonValue& figures)
    {
        return figures[QStringLiteral("cost")].toInteger();
    }

    // -1 until fill() stores the ids returned by addUser.
    qint64 anna = -1;
    qint64 bruno = -1;
    Browser browser;
};

TEST_P(MoneyConsoleTest, PricesCostTheReportsTheOverviewAndTheStatements)
{
    fill();
    // Mono at 0.05 from 1 November reaches the three HP reports.
    setPrice("", false, "2026-11-01", "0.05", 3);
    // Colour at 0,20 (comma decimal) reaches the two Canon reports.
    setPrice("", true, "2026-11-01", "0,20", 2);
    // A cheaper HP from December: November keeps what it cost.
    setPrice("HP", false, "2026-12-01", "0.03", 2);
    // Costs: Nov 10 HP 10×5 = 50, Nov 20 Canon 4×20 = 80, Dec 13 HP 6×3 = 18,
    // Dec 8 Canon 2×20 = 40, Dec 2 HP 3×3 = 9.
    const QJsonObject overview = data("/console/api/overview")[QStringLiteral("money")].toObject();
    // EUR is the currency before any change; the refused-cases table later switches it to CHF.
    EXPECT_EQ(overview[QStringLiteral("currency")].toString(), QStringLiteral("EUR"));
    // Today holds only the Dec 13 HP report: 6 pages × 3 = 18.
    EXPECT_EQ(cost(overview[QStringLiteral("today")]), 18);
    // Week is 18 + 40 (Dec 8 Canon); Dec 2 falls outside it.
    EXPECT_EQ(cost(overview[QStringLiteral("week")]), 58);
    // Month is 18 + 40 + 9 = 67.
    EXPECT_EQ(cost(overview[QStringLiteral("month")]), 67);
    // Sheets this month are 6 + 2 + 3 = 11, one sheet per page for these reports.
    EXPECT_EQ(overview[QStringLiteral("paperMonth")][QStringLiteral("sheets")].toInteger(), 11);

    // Sorted by received time, not by insertion order: Nov 10, Nov 20, Dec 2, Dec 8, Dec 13 give
    // 50, 80, 9, 40, 18.
    const QJsonObject page = data("/console/api/reports?sort=received&dir=asc");
    QList<qint64> costs;
    for (const QJsonValue row : page[QStringLiteral("rows")].toArray())
        costs.append(cost(row));
    EXPECT_EQ(costs, (QList<qint64>{50, 80, 9, 40, 18}));
    // Each view is a query string for reports-cost with its expected total. "" is all five
    // reports: 50+80+18+40+9 = 197. from=2026-12-01 gives 18+40+9 = 67. printer=hp matches "HP"
    // whatever the case, giving 50+18+9 = 77. Colour up to Nov 30 is only the 80. person=2 picks
    // Bruno's 80+40 = 120.
    struct Case {
        const char* view;
        qint64 cost;
    } views[] = {
        {"", 197},
        {"from=2026-12-01", 67},
        {"printer=hp", 77},
        {"color=color&to=2026-11-30", 80},
        {"person=2", 120},
    };
    for (const Case& c : views) {
        SCOPED_TRACE(c.view);
        EXPECT_EQ(cost(data("/console/api/money/reports-cost?" + QByteArray(c.view))), c.cost);
    }

    // The costed export: export-csv's lines with the department and the cost after them.
    const Reply costed = get("/console/api/money/reports.csv?printer=hp", browser.headers());
    ASSERT_EQ(costed.status, 200) << costed.body.constData();
    // Splitting on '\n' leaves the header, three HP rows and an empty piece after the last
    // newline, hence 5. Each piece keeps its trailing '\r'.
    QList<QByteArray> exported = costed.body.split('\n');
    ASSERT_EQ(exported.size(), 5) << costed.body.constData();
    EXPECT_TRUE(exported[0].endsWith(",Peer,Department,Cost (EUR)\r"));
    // The same HP filter is run straight on the store, so the expected lines come from the plain
    // export in the same row order.
    ReportFilter hp;
    hp.printer = QStringLiteral("hp");
    Storage::ExportCursor cursor;
    QList<StoredReport> rows;
    ASSERT_EQ(db->exportSlice(hp, cursor, 10, rows), Status::Ok);
    const QList<QByteArray> amounts{",,0.50\r", ",,0.09\r", ",,0.18\r"};
    for (int i = 0; i < 3; ++i) {
        // chop(2) drops the plain line's "\r\n". The costed export appends an empty department
        // (Anna has none yet) and the cost as a decimal: 0.50 for Nov 10, 0.09 for Dec 2, 0.18 for
        // Dec 13.
        QByteArray plain = ReportCsvLine(rows[i]);
        plain.chop(2);
        EXPECT_EQ(exported[i + 1], plain + amounts[i]);
    }

    const Reply csv = get("/console/api/money/statement.csv?month=2026-11", browser.headers());
    ASSERT_EQ(csv.status, 200) << csv.body.constData();
    // With no department or person chosen, the file name ends in "-all".
    EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=\"statement-2026-11-all.csv\"");
    QList<accounting::StatementLine> lines;
    // The endpoint's CSV must match the library's own statement for November, built in Rome time
    // over all departments (std::nullopt).
    ASSERT_EQ(accounting::MonthStatement(
                  *db, QStringLiteral("2026-11"), std::nullopt, lines, QTimeZone(QByteArray("Europe/Rome"))),
        Status::Ok);
    EXPECT_EQ(csv.body, accounting::StatementCsv(lines, QStringLiteral("EUR")));
    // The November total is 10 mono and 4 colour pages costing 0.50 + 0.80 = 1.30.
    EXPECT_TRUE(csv.body.endsWith("Total,,,10,4,1.30\r\n")) << csv.body.constData();

    // The same statement as PDF, read back as text.
    const Reply pdf = get("/console/api/money/statement.pdf?month=2026-11", browser.headers());
    ASSERT_EQ(pdf.status, 200) << pdf.body.left(300).constData();
    EXPECT_EQ(pdf.header("content-type"), "application/pdf");
    EXPECT_EQ(pdf.header("content-disposition"), "attachment; filename=\"statement-2026-11-all.pdf\"");
    ASSERT_TRUE(pdf.body.startsWith("%PDF-"));
    // dir is the fixture's scratch directory; pdftotext needs a file to read, and "-" sends its
    // text to stdout.
    const QString file = dir.filePath(QStringLiteral("statement.pdf"));
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::WriteOnly) && saved.write(pdf.body) == pdf.body.size());
    saved.close();
    const ProgramRun text
        = RunProgram(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), file, QStringLiteral("-")});
    ASSERT_TRUE(text.finished && text.exitCode == 0) << text.error.toStdString();
    const QString read = QString::fromUtf8(text.output);
    for (const char* expected :
        {"Statement for November 2026", "All departments", "Anna Rossi", "Bruno Bianchi", "1.30"})
        EXPECT_TRUE(read.contains(QString::fromUtf8(expected))) << expected << " in:\n" << read.toStdString();

    // One person's statement.
    const Reply his
        = get("/console/api/money/statement.csv?month=2026-11&person=" + QByteArray::number(bruno), browser.headers());
    ASSERT_EQ(his.status, 200) << his.body.constData();
    EXPECT_EQ(his.body,
        "Department,Person,Printer,Mono pages,Colour pages,Cost (EUR)\r\n,Bruno Bianchi,Canon,0,4,0.80\r\n"
        "Total,,,0,4,0.80\r\n");
    EXPECT_EQ(his.header("content-disposition"),
        "attachment; filename=\"statement-2026-11-person-" + QByteArray::number(bruno) + ".csv\"");
    // An unknown person gives 404 for the PDF as well.
    EXPECT_EQ(get("/console/api/money/statement.pdf?month=2026-11&person=999", browser.headers()).status, 404);

    // The amount must have at most two decimals and must not be negative, and the date must be
    // ISO. A currency change is refused with 409 when its minor units differ from the current one.
    // "chf" is accepted and becomes CHF, which the reports page shows afterwards.
    const ApiCase refused[] = {
        {"no amount", "POST", "/console/api/money/prices", R"({"from":"2026-01-01","amount":""})", 400},
        {"more decimals than cents", "POST", "/console/api/money/prices", R"({"from":"2026-01-01","amount":"0.001"})",
            400},
        {"a negative price", "POST", "/console/api/money/prices", R"({"from":"2026-01-01","amount":"-1"})", 400},
        {"no date", "POST", "/console/api/money/prices", R"({"from":"13/12/2026","amount":"1"})", 400},
        {"a printer with a control character", "POST", "/console/api/money/prices",
            "{\"printer\":\"HP\\u0007\",\"from\":\"2026-01-01\",\"amount\":\"1\"}", 400},
        {"a currency with other minor units", "PUT", "/console/api/money/currency", R"({"currency":"JPY"})", 409},
        {"a currency that is none", "PUT", "/console/api/money/currency", R"({"currency":"E1"})", 400},
        {"a currency with the same minor units", "PUT", "/console/api/money/currency", R"({"currency":"chf"})", 200},
        {"a month that is none", "GET", "/console/api/money/statement.csv?month=2026-13", {}, 400},
        {"an unknown department's statement", "GET", "/console/api/money/statement.csv?month=2026-11&department=99", {},
            404},
        {"a view that is none", "GET", "/console/api/money/reports-cost?person=0", {}, 400},
    };
    for (const ApiCase& c : refused) {
        SCOPED_TRACE(c.name);
        const Reply reply = call(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.constData();
    }
    // Still the three prices set above: none of the refused requests stored one.
    EXPECT_EQ(data("/console/api/money/prices")[QStringLiteral("prices")].toArray().size(), 3);
    EXPECT_EQ(data("/console/api/reports")[QStringLiteral("currency")].toString(), QStringLiteral("CHF"));
}

TEST_P(MoneyConsoleTest, DepartmentsAreKeptAndEveryNameHasItsPage)
{
    fill();
    // Prices from 1 January cover the whole year at 5 and 20 per page, which the drill-down
    // figures below rely on.
    setPrice("", false, "2026-01-01", "0.05", 3);
    setPrice("", true, "2026-01-01", "0.20", 2);
    // Adding a department answers 201 with its id, which the later requests use in paths and
    // bodies.
    const Reply added = call("POST", "/console/api/money/departments", R"({"name":"Sales"})");
    ASSERT_EQ(added.status, 201) << added.body.constData();
    const QByteArray sales = QByteArray::number(added.json()[QStringLiteral("id")].toInteger());
    // Department names clash regardless of case, and a name of only spaces counts as none. A
    // department given as text rather than a number is 400, while an unknown number is 404.
    const ApiCase changes[] = {
        {"the same name in other case", "POST", "/console/api/money/departments", R"({"name":"SALES"})", 409},
        {"no name", "POST", "/console/api/money/departments", R"({"name":" "})", 400},
        {"renamed", "PUT", "/console/api/money/departments/" + sales, R"({"name":"Sales EU"})", 200},
        {"an unknown one renamed", "PUT", "/console/api/money/departments/999", R"({"name":"X"})", 404},
        {"Anna joins", "PUT", "/console/api/money/people/" + QByteArray::number(anna) + "/department",
            "{\"department\":" + sales + "}", 200},
        {"into a department that is none", "PUT",
            "/console/api/money/people/" + QByteArray::number(bruno) + "/department", R"({"department":999})", 404},
        {"a department that is no number", "PUT", "/console/api/money/people/1/department", R"({"department":"x"})",
            400},
    };
    for (const ApiCase& c : changes) {
        SCOPED_TRACE(c.name);
        const Reply reply = call(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.constData();
    }
    // Anna, added first, carries her departmentId; Bruno has no department, so the key is absent
    // rather than null.
    const QJsonArray people = data("/console/api/people")[QStringLiteral("people")].toArray();
    ASSERT_EQ(people.size(), 2);
    EXPECT_EQ(people[0][QStringLiteral("departmentId")].toInteger(), sales.toLongLong());
    EXPECT_FALSE(people[1].toObject().contains(QStringLiteral("departmentId")));

    // Sales EU has Anna's December pages 6 + 3 = 9 at 5 each, so 45. The second entry, with id 0,
    // groups the people of no department.
    const QJsonArray top
        = data("/console/api/overview")[QStringLiteral("money")][QStringLiteral("topDepartments")].toArray();
    ASSERT_EQ(top.size(), 2);
    EXPECT_EQ(top[0][QStringLiteral("department")].toString(), QStringLiteral("Sales EU"));
    EXPECT_EQ(top[0][QStringLiteral("pages")].toInteger(), 9);
    EXPECT_EQ(cost(top[0]), 45);
    EXPECT_EQ(top[1][QStringLiteral("id")].toInteger(), 0) << "people of no department";

    // The department's year is Anna's 10 + 6 + 3 = 19 pages, costing 19 × 5 = 95.
    const QJsonObject department = data("/console/api/money/drill?kind=department&id=" + sales);
    EXPECT_EQ(department[QStringLiteral("name")].toString(), QStringLiteral("Sales EU"));
    EXPECT_EQ(department[QStringLiteral("people")].toInteger(), 1);
    EXPECT_EQ(department[QStringLiteral("year")][QStringLiteral("pages")].toInteger(), 19);
    EXPECT_EQ(cost(department[QStringLiteral("year")]), 95);
    const QJsonArray months = department[QStringLiteral("months")].toArray();
    // Twelve months end at the current one, so index 10 is November with its 10 pages. Thirty days
    // end today with the Dec 13 report's 6 pages.
    ASSERT_EQ(months.size(), 12);
    EXPECT_EQ(months.last()[QStringLiteral("month")].toString(), QStringLiteral("2026-12"));
    EXPECT_EQ(months.last()[QStringLiteral("pages")].toInteger(), 9);
    EXPECT_EQ(months[10][QStringLiteral("pages")].toInteger(), 10);
    const QJsonArray days = department[QStringLiteral("days")].toArray();
    ASSERT_EQ(days.size(), 30);
    EXPECT_EQ(days.last()[QStringLiteral("date")].toString(), QStringLiteral("2026-12-13"));
    EXPECT_EQ(days.last()[QStringLiteral("pages")].toInteger(), 6);
    EXPECT_EQ(
        department[QStringLiteral("topPeople")][0][QStringLiteral("person")].toString(), QStringLiteral("Anna Rossi"));
    EXPECT_EQ(department[QStringLiteral("topDocuments")][0][QStringLiteral("document")].toString(),
        QStringLiteral("Minutes"));
    EXPECT_EQ(department[QStringLiteral("paperYear")][QStringLiteral("sheets")].toInteger(), 19);

    // Id 0 is the people of no department, here Bruno: 80 + 40 = 120.
    const QJsonObject none = data("/console/api/money/drill?kind=department&id=0");
    EXPECT_EQ(cost(none[QStringLiteral("year")]), 120);
    const QJsonObject person = data("/console/api/money/drill?kind=person&id=" + QByteArray::number(bruno));
    EXPECT_EQ(person[QStringLiteral("name")].toString(), QStringLiteral("Bruno Bianchi"));
    EXPECT_EQ(person[QStringLiteral("computer")].toString(), QStringLiteral("PC-2"));
    // All of Bruno's pages are colour, so the share is exactly 1.0.
    EXPECT_DOUBLE_EQ(person[QStringLiteral("year")][QStringLiteral("colorShare")].toDouble(), 1.0);

    // A computer is one thing whatever the case its agent or reports used.
    Registration seen{402, QStringLiteral("pc-1"), QStringLiteral("10.0.0.1"), QStringLiteral("2"),
        QStringLiteral("10.0.0.1"), QStringLiteral("2026-12-13T08:00:00.000Z")};
    ASSERT_EQ(db->addRegistration(seen), Status::Ok);
    // Asked as "Pc-1", the page still answers with the name "PC-1" and with the agent from the
    // "pc-1" registration. This shows that computer names are matched without regard to case.
    const QJsonObject computer = data("/console/api/money/drill?kind=computer&name=Pc-1");
    EXPECT_EQ(computer[QStringLiteral("name")].toString(), QStringLiteral("PC-1"));
    EXPECT_EQ(computer[QStringLiteral("person")].toString(), QStringLiteral("Anna Rossi"));
    EXPECT_EQ(computer[QStringLiteral("agent")][QStringLiteral("version")].toInt(), 402);
    EXPECT_EQ(computer[QStringLiteral("year")][QStringLiteral("pages")].toInteger(), 19);
    const QJsonObject printer = data("/console/api/money/drill?kind=printer&name=Canon");
    EXPECT_EQ(printer[QStringLiteral("topPeople")].toArray().size(), 1);
    EXPECT_EQ(printer[QStringLiteral("topPrinters")][0][QStringLiteral("printer")].toString(), QStringLiteral("Canon"));
    // The department filter finds Anna's three reports. printerIs and computerIs also match names
    // whatever the case, as "pc-2" finds Bruno's two.
    EXPECT_EQ(data("/console/api/reports?department=" + sales)[QStringLiteral("total")].toInt(), 3);
    EXPECT_EQ(data("/console/api/reports?printerIs=HP")[QStringLiteral("total")].toInt(), 3);
    EXPECT_EQ(data("/console/api/reports?computerIs=pc-2")[QStringLiteral("total")].toInt(), 2);

    // Merged, the old department is gone and its people moved.
    const Reply marketing = call("POST", "/console/api/money/departments", R"({"name":"Marketing"})");
    const QByteArray into = QByteArray::number(marketing.json()[QStringLiteral("id")].toInteger());
    EXPECT_EQ(
        call("POST", "/console/api/money/departments/" + sales + "/merge", "{\"into\":" + into + "}").status, 200);
    EXPECT_EQ(get("/console/api/money/drill?kind=department&id=" + sales, browser.headers()).status, 404);
    EXPECT_EQ(data("/console/api/money/drill?kind=department&id=" + into)[QStringLiteral("people")].toInteger(), 1);

    const ApiCase asked[] = {
        {"an unknown person", "GET", "/console/api/money/drill?kind=person&id=999", {}, 404},
        {"a kind that is none", "GET", "/console/api/money/drill?kind=planet&id=1", {}, 400},
        {"a printer without a name", "GET", "/console/api/money/drill?kind=printer", {}, 400},
        {"a person of id zero", "GET", "/console/api/money/drill?kind=person&id=0", {}, 400},
    };
    for (const ApiCase& c : asked) {
        SCOPED_TRACE(c.name);
        // These are GETs, so no body is passed.
        EXPECT_EQ(call(c.method, c.target).status, c.status);
    }
    // The HTML pages load for the signed-in browser, and each carries the sign-out control.
    for (const char* page : {"/console/money", "/console/drill"}) {
        const Reply reply = get(page, browser.headers());
        EXPECT_EQ(reply.status, 200) << page;
        EXPECT_TRUE(reply.body.contains("id=\"signout\"")) << page;
    }
}

TEST_P(MoneyConsoleTest, AnImportIsPreviewedAndStoredOnlyWhenConfirmed)
{
    fill();
    // Counts people straight from the store, bypassing the HTTP API, so it shows what an import
    // really stored.
    const auto people = [this] {
        QList<Person> all;
        EXPECT_EQ(db->people(all), Status::Ok);
        return all.size();
    };
    // The CSV travels as a string inside a JSON body, next to the confirm flag.
    const auto send = [this](const QByteArray& csv, bool confirm) {
        return call("POST", "/console/api/money/import",
            QJsonDocument(
                QJsonObject{{QStringLiteral("csv"), QString::fromUtf8(csv)}, {QStringLiteral("confirm"), confirm}})
                .toJson());
    };
    // Bad rows: each error is told, and confirming stores nothing.
    const QByteArray bad = "host,name,last_name,department\nPC-7,,X,Sales\nPC-8,Carla,Verdi,Sales\npc-8,Dario,,Sales\n";
    for (const bool confirm : {false, true}) {
        const Reply reply = send(bad, confirm);
        // A preview with errors still answers 200, listing them; confirming the same file answers
        // 422.
        EXPECT_EQ(reply.status, confirm ? 422 : 200);
        const QJsonArray errors = reply.json()[QStringLiteral("errors")].toArray();
        ASSERT_EQ(errors.size(), 2) << reply.body.constData();
        EXPECT_EQ(errors[0][QStringLiteral("line")].toInt(), 2);
        EXPECT_EQ(errors[0][QStringLiteral("column")].toInt(), 2);
        EXPECT_EQ(errors[1][QStringLiteral("line")].toInt(), 4);
        EXPECT_FALSE(reply.json()[QStringLiteral("stored")].toBool());
    }
    EXPECT_EQ(people(), 2);

    // A file larger than other requests may be (1,500 people, some 50 KB
    // beyond the usual 64 KiB): the preview says what storing would do.
    QByteArray good = "host,name,last_name,department\nPC-1,Anna,Rossi,Sales\n";
    for (int i = 0; i < 1500; ++i)
        good += QStringLiteral("WS-%1,Person %1,Of Many Rows Here,Department %2\n").arg(i).arg(i % 40).toUtf8();
    ASSERT_GT(good.size(), 64 * 1024);
    const Reply preview = send(good, false);
    ASSERT_EQ(preview.status, 200) << preview.body.left(300).constData();
    const QJsonObject outcome = preview.json()[QStringLiteral("outcome")].toObject();
    EXPECT_EQ(outcome[QStringLiteral("added")].toInt(), 1500);
    EXPECT_EQ(outcome[QStringLiteral("changed")].toInt(), 1) << "Anna joins Sales";
    EXPECT_EQ(outcome[QStringLiteral("departmentsAdded")].toInt(), 41);
    EXPECT_EQ(preview.json()[QStringLiteral("rowCount")].toInt(), 1501);
    // A preview carries the full row count but lists only the first 500 rows.
    EXPECT_EQ(preview.json()[QStringLiteral("rows")].toArray().size(), 500) << "a preview lists a part";
    EXPECT_EQ(people(), 2) << "a preview stores nothing";
    QList<accounting::Department> departments;
    ASSERT_EQ(accounting::Departments(*db, departments), Status::Ok);
    // No department exists yet, so neither the preview nor the rejected import above created one.
    EXPECT_TRUE(departments.isEmpty());

    const Reply stored = send(good, true);
    ASSERT_EQ(stored.status, 200) << stored.body.left(300).constData();
    EXPECT_TRUE(stored.json()[QStringLiteral("stored")].toBool());
    // Storing does exactly what the preview said, and people go from 2 to 2 + 1,500 = 1,502.
    EXPECT_EQ(stored.json()[QStringLiteral("outcome")].toObject(), outcome);
    EXPECT_EQ(people(), 1502);
    const QJsonObject again = send(good, false).json()[QStringLiteral("outcome")].toObject();
    EXPECT_EQ(again[QStringLiteral("unchanged")].toInt(), 1501) << "the same file again changes nothing";

    // Past the import's own bound the server refuses before reading it.
    EXPECT_EQ(send(QByteArray(17 * 1024 * 1024, 'a'), false).status, 413);
    // A body without a csv field is a bad request.
    EXPECT_EQ(call("POST", "/console/api/money/import", R"({"file":"x"})").status, 400);
    // A 70,000-byte name exceeds the usual 64 KiB limit, so the import's larger limit applies to
    // that endpoint alone.
    EXPECT_EQ(
        call("POST", "/console/api/money/departments", "{\"name\":\"" + QByteArray(70000, 'n') + "\"}").status, 413)
        << "other requests keep the usual bound";
}

// Each test runs once on SQLite and once on Postgres; StoreName names the instances.
INSTANTIATE_TEST_SUITE_P(
    Stores, MoneyConsoleTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres), StoreName);

} // namespace
