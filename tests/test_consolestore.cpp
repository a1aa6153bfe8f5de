// What the console reads from and changes in the store: the reports
// filtered, sorted and paged, their totals, the people and the agents.
// Every case runs on an SQLite file and on a private PostgreSQL.
#include <thread>

#include <QTemporaryDir>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "server/accounting/departments.h"
#include "server/storage.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/storetarget.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using Status = Storage::Status;

// Runs `sql` on a PostgreSQL database: the first value a query returns,
// "ok" for a command, else the server's error.
QString RunOnPostgres(const QString& target, const QByteArray& sql)
{
    // Each call opens and closes its own connection, so the setup SQL has finished before the
    // store under test opens the same database.
    PGconn* conn = PQconnectdb(target.toUtf8().constData());
    // Given several statements in one string, PQexec returns the result of the last one. "ok"
    // therefore means every statement ran and the last was a command. A failing statement stops
    // the rest and yields the error text instead.
    PGresult* result = PQexec(conn, sql.constData());
    // Only row 0, column 0 of a query result is read, which is what the count(*) checks below
    // need.
    QString value = PQresultStatus(result) == PGRES_TUPLES_OK ? QString::fromUtf8(PQgetvalue(result, 0, 0))
        : PQresultStatus(result) == PGRES_COMMAND_OK          ? QStringLiteral("ok")
                                                              : QString::fromUtf8(PQerrorMessage(conn));
    // QString::fromUtf8 has already copied the text, so freeing the result and the connection
    // leaves `value` intact.
    PQclear(result);
    PQfinish(conn);
    return value;
}

// Parameterized over StorageKind, so every TEST_P on this fixture runs once on SQLite and once on
// PostgreSQL.
class ConsoleStoreTest : public ::testing::TestWithParam<StorageKind> {
protected:
    void SetUp() override
    {
        // MakeStoreTarget fills `target` for the chosen store, using `dir` or `postgres`.
        // ASSERT_NO_FATAL_FAILURE ends SetUp when it fails, so no test body runs without a target.
        ASSERT_NO_FATAL_FAILURE(test::MakeStoreTarget(GetParam(), postgres, dir, target));
    }
    // Kept apart from SetUp so the schema tests can write old tables into the target before the
    // store first opens it.
    void open()
    {
        db = MakeStorage(GetParam());
        ASSERT_TRUE(db->open(target)) << db->lastError().toStdString();
    }
    // The id starts at -1, and addUser writes the new id into `added`, which is returned. A failed
    // add is only a non-fatal failure, so the test goes on.
    qint64 user(const QString& host, const QString& name, const QString& lastName, bool enrolled = false)
    {
        User added{-1, host, name, lastName, enrolled};
        EXPECT_EQ(db->addUser(added), Status::Ok) << db->lastError().toStdString();
        return added.id;
    }
    qint64 report(qint64 userId, const QString& received, const QString& printer, int pages, bool color,
        const QString& document, const QString& host = QStringLiteral("PC-1"))
    {
        // ++jobs numbers the reports made through this helper in turn, starting at 1 in every
        // test.
        const Report stored = test::ReportOf({userId, ++jobs, received, printer, pages, color, document, host});
        EXPECT_EQ(db->addReport(stored), Status::Ok) << db->lastError().toStdString();
        // The new id is read back as the last row reports() lists. The tests take that row to be
        // the report just added, even when its received time is earlier than the others'.
        QList<StoredReport> all;
        EXPECT_EQ(db->reports(all), Status::Ok);
        return all.isEmpty() ? -1 : all.last().id;
    }
    // Keeps the ids in the order given, so comparing two lists checks order as well as membership.
    QList<qint64> idsOf(const QList<StoredReport>& rows)
    {
        QList<qint64> ids;
        for (const StoredReport& row : rows)
            ids.append(row.id);
        return ids;
    }

    // Members are destroyed in reverse order: db closes first, and only then do the PostgreSQL
    // instance and the temporary directory that hold the target go away.
    QTemporaryDir dir;
    test::PrivatePostgres postgres;
    QString target;
    std::unique_ptr<Storage> db;
    // Counter behind report(); each test gets a fresh fixture, so it starts at zero.
    int jobs = 0;
};

// Eight reports of three people on two printers over three days; documents
// hold the characters LIKE treats specially.
class ConsoleReportsTest : public ConsoleStoreTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so `target` exists before open().
        ConsoleStoreTest::SetUp();
        open();
        // The last names Rossi and Rossini share a prefix, which the user-filter cases below rely
        // on.
        anna = user(QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
        bruno = user(QStringLiteral("PC-2"), QStringLiteral("Bruno"), QStringLiteral("Bianchi"));
        carla = user(QStringLiteral("PC-3"), QStringLiteral("Carla"), QStringLiteral("Rossini"));
        const QString hp = QStringLiteral("HP-3F");
        const QString canon = QStringLiteral("Canon Colour");
        // Reports are added oldest first, so ids rise with received time. The eight hold
        // 3+10+1+7+2+3+5+3 = 34 pages, of which 10+1+5 = 16 are colour.
        r[0] = report(anna, QStringLiteral("2026-12-11T08:00:00.000Z"), hp, 3, false, QStringLiteral("Budget.xlsx"));
        r[1] = report(bruno, QStringLiteral("2026-12-11T09:00:00.000Z"), canon, 10, true, QStringLiteral("100% sure"),
            QStringLiteral("PC-2"));
        r[2] = report(anna, QStringLiteral("2026-12-12T10:00:00.000Z"), canon, 1, true, QStringLiteral("a_b.txt"));
        r[3] = report(carla, QStringLiteral("2026-12-12T11:00:00.000Z"), hp, 7, false, QStringLiteral("C:\\x\\y.doc"),
            QStringLiteral("PC-3"));
        r[4] = report(bruno, QStringLiteral("2026-12-12T12:00:00.000Z"), hp, 2, false, QStringLiteral("ab.txt"),
            QStringLiteral("PC-2"));
        r[5] = report(anna, QStringLiteral("2026-12-13T07:00:00.000Z"), hp, 3, false, QStringLiteral("BUDGET 2027"));
        r[6] = report(carla, QStringLiteral("2026-12-13T08:00:00.000Z"), canon, 5, true, QStringLiteral("Plan"),
            QStringLiteral("PC-3"));
        r[7] = report(bruno, QStringLiteral("2026-12-13T09:00:00.000Z"), hp, 3, false,
            QStringLiteral("Notes d’été \"2026\""), QStringLiteral("PC-2"));
    }
    // Filled in SetUp. Pages per user: bruno 10+2+3 = 15, carla 7+5 = 12, anna 3+1+3 = 7.
    qint64 anna = 0, bruno = 0, carla = 0;
    // r[i] holds the id of the i-th report added; all entries are zero until SetUp fills them.
    qint64 r[8] = {};
};

// For each case, findReports must return exactly the listed reports, newest first. totalReports
// with the same filter must match their count and the page sums taken from those rows.
TEST_P(ConsoleReportsTest, FiltersFindWhatTheyNameAndNothingElse)
{
    struct Case {
        const char* name;
        ReportFilter filter;
        QList<int> expected; // indexes into r, newest first
    };
    // Bounds covering the middle day, which hold r[2], r[3] and r[4].
    ReportFilter day;
    day.receivedFrom = QStringLiteral("2026-12-12T00:00:00.000Z");
    day.receivedBefore = QStringLiteral("2026-12-13T00:00:00.000Z");
    // Starts from a default filter, which the "nothing" case shows matches every report, and
    // applies one setter, so each case names only what it filters on.
    const auto with = [](auto set) {
        ReportFilter filter;
        set(filter);
        return filter;
    };
    // Matching ignores case and finds a part anywhere: "rOSSI" finds Rossi and Rossini, and a full
    // name is first and last name with one space. If % were a wildcard, "0%" would also find
    // "BUDGET 2027" and the "2026" note, and "x\y" would lose its backslash and find nothing.
    // "b.t" finds both .txt names because the dot is literal, while "ab" does not find "a_b.txt".
    const Case cases[] = {
        {"nothing", {}, {7, 6, 5, 4, 3, 2, 1, 0}},
        {"one day", day, {4, 3, 2}},
        {"user by last name, any case", with([](ReportFilter& f) { f.user = QStringLiteral("rOSSI"); }),
            {6, 5, 3, 2, 0}},
        {"user by full name", with([](ReportFilter& f) { f.user = QStringLiteral("anna rossi"); }), {5, 2, 0}},
        {"computer", with([](ReportFilter& f) { f.computer = QStringLiteral("pc-2"); }), {7, 4, 1}},
        {"printer", with([](ReportFilter& f) { f.printer = QStringLiteral("canon"); }), {6, 2, 1}},
        {"colour", with([](ReportFilter& f) { f.color = true; }), {6, 2, 1}},
        {"mono", with([](ReportFilter& f) { f.color = false; }), {7, 5, 4, 3, 0}},
        {"document, any case", with([](ReportFilter& f) { f.document = QStringLiteral("budget"); }), {5, 0}},
        {"a percent sign is a percent sign", with([](ReportFilter& f) { f.document = QStringLiteral("0%"); }), {1}},
        {"an underscore is an underscore", with([](ReportFilter& f) { f.document = QStringLiteral("a_b"); }), {2}},
        {"a backslash is a backslash", with([](ReportFilter& f) { f.document = QStringLiteral("x\\y"); }), {3}},
        {"quotes are text", with([](ReportFilter& f) { f.document = QStringLiteral("' OR '1'='1"); }), {}},
        {"double quotes are text", with([](ReportFilter& f) { f.document = QStringLiteral("\"2026\""); }), {7}},
        {"a lone double quote", with([](ReportFilter& f) { f.document = QStringLiteral("\""); }), {7}},
        {"three characters", with([](ReportFilter& f) { f.document = QStringLiteral("b.t"); }), {4, 2}},
        {"two characters", with([](ReportFilter& f) { f.document = QStringLiteral("ab"); }), {4}},
        {"letters beyond ASCII", with([](ReportFilter& f) { f.document = QStringLiteral("d’été"); }), {7}},
        {"a word that no document holds", with([](ReportFilter& f) { f.document = QStringLiteral("budgets"); }), {}},
        {"all at once", with([&day](ReportFilter& f) {
             // Keeps the day bounds and narrows them: of r[2], r[3] and r[4], only r[2] is anna's,
             // colour and on the Canon printer.
             f = day;
             f.user = QStringLiteral("anna");
             f.color = true;
             f.printer = QStringLiteral("Canon");
         }),
            {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the filter is set. The expected lists assume the default query lists newest first
        // and holds all eight reports.
        ReportPageQuery query;
        query.filter = c.filter;
        QList<StoredReport> rows;
        ASSERT_EQ(db->findReports(query, rows), Status::Ok) << db->lastError().toStdString();
        QList<qint64> expected;
        // Sums are taken from the rows returned, so totals are checked against what the list
        // shows. For "colour" that is 3 reports and 10+1+5 = 16 pages, all of them colour pages.
        qint64 pages = 0;
        qint64 colorPages = 0;
        for (int index : c.expected)
            expected.append(r[index]);
        EXPECT_EQ(idsOf(rows), expected);
        for (const StoredReport& row : rows) {
            pages += row.pages;
            colorPages += row.color ? row.pages : 0;
        }
        ReportTotals totals;
        // totalReports gets the bare filter, with no paging or order.
        ASSERT_EQ(db->totalReports(c.filter, totals), Status::Ok) << db->lastError().toStdString();
        EXPECT_EQ(totals.reports, c.expected.size());
        EXPECT_EQ(totals.pages, pages);
        EXPECT_EQ(totals.colorPages, colorPages);
    }
}

// Each order and direction is paged three at a time at offsets 0, 3, 6 and 9. That gives twelve
// slots for at most eight reports, so the last pages come back short or empty.
TEST_P(ConsoleReportsTest, EverySortPagesThroughEveryReportOnce)
{
    const ReportOrder orders[] = {ReportOrder::Received, ReportOrder::User, ReportOrder::Computer, ReportOrder::Printer,
        ReportOrder::Pages, ReportOrder::Document};
    // Also through the reports a document search finds (walked by time
    // on SQLite).
    const std::pair<QString, int> searches[] = {{QString(), 8}, {QStringLiteral("bud"), 2}, {QStringLiteral(".tx"), 2}};
    for (const auto& [search, found] : searches) {
        for (const ReportOrder order : orders) {
            for (const bool descending : {false, true}) {
                // Order times two plus direction gives each order/direction pair its own trace
                // number.
                SCOPED_TRACE(search.toStdString() + " " + std::to_string(int(order) * 2 + int(descending)));
                ReportPageQuery query;
                query.filter.document = search;
                query.order = order;
                query.descending = descending;
                query.limit = 3;
                QList<StoredReport> seen;
                // With all eight reports the pages hold 3, 3, 2 and 0; with a search finding two,
                // 2, 0, 0 and 0.
                for (query.offset = 0; query.offset < 12; query.offset += 3) {
                    QList<StoredReport> page;
                    ASSERT_EQ(db->findReports(query, page), Status::Ok) << db->lastError().toStdString();
                    seen += page;
                }
                // The count catches a report skipped between pages, and the sorted adjacent_find
                // catches one repeated. Ties make both possible: r[0], r[5] and r[7] all have 3
                // pages, and printers and hosts repeat. So the split must be the same on every
                // page.
                ASSERT_EQ(seen.size(), found);
                QList<qint64> ids = idsOf(seen);
                std::sort(ids.begin(), ids.end());
                EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a report came twice";
                for (qsizetype i = 1; i < seen.size(); ++i) {
                    const StoredReport& a = seen[i - 1];
                    const StoredReport& b = seen[i];
                    // Only the sort key is compared, so equal keys pass in either direction.
                    int comparison = 0;
                    switch (order) {
                    case ReportOrder::Received:
                        // Every received value here has the same text format, so text order is
                        // time order.
                        comparison = a.received.compare(b.received);
                        break;
                    case ReportOrder::User:
                        // The User order is checked on userName, the first name, alone.
                        comparison = a.userName.compare(b.userName);
                        break;
                    case ReportOrder::Computer:
                        comparison = a.host.compare(b.host);
                        break;
                    case ReportOrder::Printer:
                        comparison = a.printer.compare(b.printer);
                        break;
                    case ReportOrder::Pages:
                        // Page counts are small, so the difference cannot overflow int.
                        comparison = a.pages - b.pages;
                        break;
                    case ReportOrder::Document:
                        // Collations differ between the stores; ASCII letters of one case sort alike.
                        continue;
                    }
                    // The Document order skips this check through `continue`, so for it only the
                    // count and the absence of repeats are tested.
                    EXPECT_TRUE(descending ? comparison >= 0 : comparison <= 0) << "out of order at " << i;
                }
            }
        }
    }
}

// Top lists and export slices are checked against page sums worked out by hand from the fixture's
// reports.
TEST_P(ConsoleReportsTest, TopListsAndSlicesFollowTheFilter)
{
    QList<PageCount> users;
    // Limit 2 keeps the two users with most pages and drops the third.
    ASSERT_EQ(db->topUsers({}, 2, users), Status::Ok) << db->lastError().toStdString();
    // Bruno 15, Carla 12, Anna 7.
    ASSERT_EQ(users.size(), 2);
    EXPECT_EQ(users[0].name, QStringLiteral("Bruno Bianchi"));
    EXPECT_EQ(users[0].pages, 15);
    EXPECT_EQ(users[1].name, QStringLiteral("Carla Rossini"));
    EXPECT_EQ(users[1].pages, 12);

    // Two computers of people with one name make one line, also when the
    // name filters.
    const qint64 otherBruno = user(QStringLiteral("PC-4"), QStringLiteral("Bruno"), QStringLiteral("Bianchi"));
    // The second Bianchi, on PC-4, adds 4 pages. Grouping by full name gives one row of 15 + 4 =
    // 19, and the filter "bianchi" keeps only that row.
    report(otherBruno, QStringLiteral("2026-12-13T10:00:00.000Z"), QStringLiteral("HP-3F"), 4, false,
        QStringLiteral("Notes"), QStringLiteral("PC-4"));
    ReportFilter bianchi;
    bianchi.user = QStringLiteral("bianchi");
    ASSERT_EQ(db->topUsers(bianchi, 5, users), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(users.size(), 1);
    EXPECT_EQ(users[0].name, QStringLiteral("Bruno Bianchi"));
    EXPECT_EQ(users[0].pages, 19);

    // Only Canon Colour has colour pages: 10 + 1 + 5 = 16. HP-3F has none and is not listed at
    // all.
    ReportFilter colour;
    colour.color = true;
    QList<PageCount> printers;
    ASSERT_EQ(db->topPrinters(colour, 5, printers), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(printers.size(), 1);
    EXPECT_EQ(printers[0].name, QStringLiteral("Canon Colour"));
    EXPECT_EQ(printers[0].pages, 16);

    // "Rossi" matches anna and carla. Their HP-3F pages are 3 + 3 + 7 = 13 against Canon's 1 + 5 =
    // 6, so HP-3F comes first.
    ReportFilter rossi;
    rossi.user = QStringLiteral("Rossi");
    ASSERT_EQ(db->topPrinters(rossi, 5, printers), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(printers.size(), 2);
    EXPECT_EQ(printers[0].name, QStringLiteral("HP-3F"));
    EXPECT_EQ(printers[0].pages, 13);

    // An export reads the filtered view in slices, in the order received.
    QList<qint64> walked;
    // reportsAfter gives at most 2 matches with an id above `after`. Passing back the last id
    // resumes after that slice, until a slice comes back empty. The five matches come as 2, 2 and
    // 1. The report of the second Bianchi is not a Rossi's and stays out.
    qint64 after = 0;
    for (;;) {
        QList<StoredReport> slice;
        ASSERT_EQ(db->reportsAfter(rossi, after, 2, slice), Status::Ok) << db->lastError().toStdString();
        if (slice.isEmpty())
            break;
        EXPECT_LE(slice.size(), 2);
        walked += idsOf(slice);
        after = slice.last().id;
    }
    EXPECT_EQ(walked, (QList<qint64>{r[0], r[2], r[3], r[5], r[6]}));

    // An export walks the view in the order received, whatever the ids say.
    const qint64 late = report(anna, QStringLiteral("2026-12-10T00:00:00.000Z"), QStringLiteral("HP-3F"), 1, false,
        QStringLiteral("stored last, received first"));
    QList<qint64> exported;
    // A default cursor starts at the beginning. exportSlice moves it itself, so the loop only
    // stops on the first empty slice.
    Storage::ExportCursor cursor;
    for (;;) {
        QList<StoredReport> slice;
        ASSERT_EQ(db->exportSlice(rossi, cursor, 2, slice), Status::Ok) << db->lastError().toStdString();
        if (slice.isEmpty())
            break;
        exported += idsOf(slice);
    }
    // Export goes by received time, so `late` comes first, although the id-ordered walk above
    // would put it last.
    EXPECT_EQ(exported, (QList<qint64>{late, r[0], r[2], r[3], r[5], r[6]}));
}

// For each pair of bounds, the totals must equal what the listed rows add up to.
TEST_P(ConsoleReportsTest, TotalsOverWholeQuartersComeFromTheCountsAndAgreeWithTheReports)
{
    // Bounds on quarters (the counts answer) and off them (the reports do).
    const char* bounds[][2] = {
        {"", ""},
        {"2026-12-12T00:00:00.000Z", "2026-12-13T00:00:00.000Z"},
        {"2026-12-11T08:45:00.000Z", "2026-12-12T10:15:00.000Z"},
        {"2026-12-11T08:00:00.001Z", ""},
        {"", "2026-12-12T10:00:00.000Z"},
    };
    // Worked cases: the third pair holds r[1] and r[2], 2 reports of 10 + 1 = 11 pages, all
    // colour. The fourth starts one millisecond after r[0], leaving 7 reports and 31 pages. The
    // fifth ends exactly at r[2]'s received time.
    for (const auto& [from, before] : bounds) {
        SCOPED_TRACE(std::string(from) + " to " + before);
        ReportFilter filter;
        filter.receivedFrom = QLatin1String(from);
        filter.receivedBefore = QLatin1String(before);
        ReportTotals totals;
        ASSERT_EQ(db->totalReports(filter, totals), Status::Ok) << db->lastError().toStdString();
        ReportPageQuery query;
        query.filter = filter;
        // Limit 100 is far above the 8 reports, so `rows` holds every match and the sums are
        // complete.
        query.limit = 100;
        QList<StoredReport> rows;
        ASSERT_EQ(db->findReports(query, rows), Status::Ok);
        qint64 pages = 0;
        qint64 colorPages = 0;
        for (const StoredReport& row : rows) {
            pages += row.pages;
            colorPages += row.color ? row.pages : 0;
        }
        EXPECT_EQ(totals.reports, rows.size());
        EXPECT_EQ(totals.pages, pages);
        EXPECT_EQ(totals.colorPages, colorPages);
    }
    // A report sent again is stored once, and counted once.
    QList<StoredReport> all;
    ASSERT_EQ(db->reports(all), Status::Ok);
    // The first stored report is sent again unchanged. It must come back Duplicate, and the totals
    // stay at 8 reports and 34 pages.
    const Report again = all.first();
    EXPECT_EQ(db->addReport(again), Status::Duplicate);
    ReportTotals totals;
    ASSERT_EQ(db->totalReports({}, totals), Status::Ok);
    EXPECT_EQ(totals.reports, 8);
    EXPECT_EQ(totals.pages, 34);
}

TEST_P(ConsoleStoreTest, PeopleAreEditedAndRemovedButNeverWhileBilled)
{
    open();
    // An enrolled user is made with its host as its name and no last name.
    const qint64 enrolled = user(QStringLiteral("PC-NEW"), QStringLiteral("PC-NEW"), QString(), true);
    const qint64 anna = user(QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    report(anna, QStringLiteral("2026-12-13T07:00:00.000Z"), QStringLiteral("HP"), 2, false, QStringLiteral("x"));

    QList<Person> people;
    // people() gives each user with a count of their reports. The test expects PC-1 before PC-NEW.
    ASSERT_EQ(db->people(people), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(people.size(), 2);
    EXPECT_EQ(people[0].host, QStringLiteral("PC-1"));
    EXPECT_FALSE(people[0].enrolled);
    EXPECT_EQ(people[0].reports, 1);
    EXPECT_EQ(people[1].host, QStringLiteral("PC-NEW"));
    EXPECT_TRUE(people[1].enrolled);
    EXPECT_EQ(people[1].reports, 0);

    // Filling in the real person ends the enrolled mark.
    User filled{enrolled, QStringLiteral("PC-NEW"), QStringLiteral("Dario"), QStringLiteral("Neri")};
    // updateUser finds the row by id. Giving the same host a real name and last name clears
    // `enrolled`, as people() then shows.
    EXPECT_EQ(db->updateUser(filled), Status::Ok) << db->lastError().toStdString();
    User found;
    // Looked up in lower case, the host still finds PC-NEW.
    ASSERT_EQ(db->findUserByHost(QStringLiteral("pc-new"), found), Status::Ok);
    EXPECT_EQ(found.name, QStringLiteral("Dario"));
    ASSERT_EQ(db->people(people), Status::Ok);
    EXPECT_FALSE(people[1].enrolled);

    // Moving this user onto "pc-1" clashes with anna's "PC-1".
    User taken{enrolled, QStringLiteral("pc-1"), QStringLiteral("Dario"), QString()};
    EXPECT_EQ(db->updateUser(taken), Status::Duplicate) << "hosts compare ignoring case";
    // Id 9999 names no user in this store.
    User missing{9999, QStringLiteral("PC-9"), QStringLiteral("Nobody"), QString()};
    EXPECT_EQ(db->updateUser(missing), Status::NotFound);

    // anna has a report, so her removal is refused with InUse, and the report is still there
    // afterwards.
    EXPECT_EQ(db->removeUser(anna), Status::InUse);
    QList<StoredReport> reports;
    ASSERT_EQ(db->reports(reports), Status::Ok);
    EXPECT_EQ(reports.size(), 1) << "the report stays billed";
    // The enrolled user has no reports and goes; a second removal finds nothing.
    EXPECT_EQ(db->removeUser(enrolled), Status::Ok);
    EXPECT_EQ(db->removeUser(enrolled), Status::NotFound);
    ASSERT_EQ(db->people(people), Status::Ok);
    EXPECT_EQ(people.size(), 1);
}

TEST_P(ConsoleStoreTest, AgentsJoinRegistrationsAndNoticesByHostIgnoringCase)
{
    open();
    // An ASSERT inside a lambda returning void ends only the lambda on failure, and the test goes
    // on.
    const auto registration = [this](const char* host, const char* ip, int version, const char* received) {
        // The address text fills two fields, and every message carries the same fixed program
        // text.
        Registration seen{version, QLatin1String(host), QLatin1String(ip), QStringLiteral("PrinterMonitor"),
            QLatin1String(ip), QLatin1String(received)};
        ASSERT_EQ(db->addRegistration(seen), Status::Ok) << db->lastError().toStdString();
    };
    const auto notice = [this](const char* host, const char* ip, const char* received) {
        ClientNotice seen{QLatin1String(host), QLatin1String(ip), QStringLiteral("PrinterMonitor"), QLatin1String(ip),
            QLatin1String(received)};
        ASSERT_EQ(db->addClientNotice(seen), Status::Ok) << db->lastError().toStdString();
    };
    // One computer appears under three spellings of its host. The last message, a notice, is also
    // the latest and gives the host spelling and address the agent shows. First seen comes from
    // the first registration. The version, 402, comes from the later registration, since a notice
    // carries none.
    registration("pc-1", "10.0.0.1", 401, "2026-12-10T08:00:00.000Z");
    notice("PC-1", "10.0.0.1", "2026-12-10T08:00:01.000Z");
    registration("PC-1", "10.0.0.9", 402, "2026-12-12T08:00:00.000Z");
    notice("Pc-1", "10.0.0.7", "2026-12-13T08:00:00.000Z");
    // A second computer is known only from a notice.
    notice("PC-2", "10.0.0.2", "2026-12-11T08:00:00.000Z");

    QList<Agent> agents;
    ASSERT_EQ(db->agents(agents), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(agents.size(), 2);
    const Agent& one = agents[0];
    EXPECT_EQ(one.host, QStringLiteral("Pc-1")) << "named as in its latest message";
    EXPECT_EQ(one.ip, QStringLiteral("10.0.0.7"));
    EXPECT_EQ(one.version, 402);
    EXPECT_EQ(one.firstSeen, QStringLiteral("2026-12-10T08:00:00.000Z"));
    EXPECT_EQ(one.lastSeen, QStringLiteral("2026-12-13T08:00:00.000Z"));
    EXPECT_EQ(one.registrations, 2);
    EXPECT_EQ(one.notices, 2);
    const Agent& two = agents[1];
    EXPECT_EQ(two.host, QStringLiteral("PC-2"));
    // The version is optional and stays empty when no registration exists.
    EXPECT_FALSE(two.version.has_value()) << "only notices were seen";
    EXPECT_EQ(two.notices, 1);
    EXPECT_EQ(two.registrations, 0);
}

TEST_P(ConsoleStoreTest, AgentPagesAgreeWithTheWholeListAndSearchWhatIsShown)
{
    open();
    // 30 computers; every third also sent notices, the later message
    // naming it in another case and from another address.
    for (int i = 0; i < 30; ++i) {
        // Hosts WS-00 to WS-29 have two digits, so text order matches number order.
        const QString host = QStringLiteral("WS-%1").arg(i, 2, 10, QLatin1Char('0'));
        // Received on one of three days, chosen by i mod 3.
        const QString at = QStringLiteral("2026-12-%1T08:00:00.000Z").arg(10 + i % 3);
        Registration seen{400 + i, host, QStringLiteral("10.0.0.%1").arg(i), QStringLiteral("PrinterMonitor"),
            QStringLiteral("10.0.0.%1").arg(i), at};
        ASSERT_EQ(db->addRegistration(seen), Status::Ok) << db->lastError().toStdString();
        // For i = 0, 3, …, 27, ten hosts get a later notice in lower case from another address.
        // That notice becomes what the agent shows.
        if (i % 3 == 0) {
            ClientNotice later{host.toLower(), QStringLiteral("10.9.0.%1").arg(i), QStringLiteral("PrinterMonitor"),
                QStringLiteral("10.9.0.%1").arg(i), QStringLiteral("2026-12-13T09:00:00.000Z")};
            ASSERT_EQ(db->addClientNotice(later), Status::Ok) << db->lastError().toStdString();
        }
    }
    QList<Agent> whole;
    ASSERT_EQ(db->agents(whole), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(whole.size(), 30);

    // Pages of 7 by name: the whole list, each agent as it tells it.
    AgentQuery query;
    query.order = AgentOrder::Host;
    query.descending = false;
    // Pages of 7 at offsets 0 to 28 hold 7, 7, 7, 7 and 2 agents; offset 35 ends the loop.
    query.limit = 7;
    QList<Agent> paged;
    // findAgents sets `total` to the full number of matches on every page, whatever the limit and
    // offset.
    qint64 total = -1;
    for (query.offset = 0; query.offset < 35; query.offset += 7) {
        QList<Agent> page;
        ASSERT_EQ(db->findAgents(query, page, total), Status::Ok) << db->lastError().toStdString();
        EXPECT_LE(page.size(), 7);
        paged += page;
    }
    EXPECT_EQ(total, 30);
    ASSERT_EQ(paged.size(), whole.size());
    // Comparing by index also requires agents() to list in the same order that findAgents gives by
    // host.
    for (qsizetype i = 0; i < whole.size(); ++i) {
        SCOPED_TRACE(whole[i].host.toStdString());
        EXPECT_EQ(paged[i].host, whole[i].host);
        EXPECT_EQ(paged[i].ip, whole[i].ip);
        EXPECT_EQ(paged[i].peer, whole[i].peer);
        EXPECT_EQ(paged[i].version, whole[i].version);
        EXPECT_EQ(paged[i].firstSeen, whole[i].firstSeen);
        EXPECT_EQ(paged[i].lastSeen, whole[i].lastSeen);
        EXPECT_EQ(paged[i].registrations, whole[i].registrations);
        EXPECT_EQ(paged[i].notices, whole[i].notices);
    }

    struct Case {
        const char* search;
        qint64 found;
    };
    const Case cases[] = {
        {"ws-0", 10}, // names, ignoring case
        {"10.9.0.", 10}, // the latest message's address only
        {"10.0.0.3", 0}, // WS-03's latest came from 10.9.0.3
        {"10.0.0.1", 8}, // 10.0.0.1 and 10.0.0.1x, less the three whose notices came later
        {"4.05", 1}, // the version as shown
        {"printermonitor", 30},
        {"", 30},
    };
    // With limit 50, above 30, the rows must equal the total for each search. For the search
    // ending in 1, i = 1 and 10 to 19 give eleven hosts; 12, 15 and 18 now show their notice
    // address, so 8 remain.
    query.offset = 0;
    query.limit = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        query.search = QString::fromUtf8(c.search);
        QList<Agent> found;
        ASSERT_EQ(db->findAgents(query, found, total), Status::Ok) << db->lastError().toStdString();
        EXPECT_EQ(total, c.found);
        EXPECT_EQ(found.size(), c.found);
    }
}

TEST_P(ConsoleStoreTest, ListsReadLongTextsCutWhileTheStoreAndTheExportKeepThemWhole)
{
    open();
    // 50000 characters, far beyond ListedTextLength, are used as user name and document, and as
    // the agent's host and address. The printer name has 2000.
    const QString longText = QString(50000, QLatin1Char('d'));
    const qint64 anna = user(QStringLiteral("PC-1"), longText, QStringLiteral("Rossi"));
    report(anna, QStringLiteral("2026-12-13T08:00:00.000Z"), QString(2000, QLatin1Char('p')), 1, false, longText);
    Registration seen{402, longText, longText, QStringLiteral("2"), QStringLiteral("10.0.0.1"),
        QStringLiteral("2026-12-13T08:00:00.000Z")};
    ASSERT_EQ(db->addRegistration(seen), Status::Ok) << db->lastError().toStdString();

    // Read for a list: the listed length and one character more.
    QList<StoredReport> page;
    // Lists return ListedTextLength + 1 characters, so a cut text is longer than the listed length
    // while one that fits is not. Short texts such as "Rossi" come back unchanged.
    ASSERT_EQ(db->findReports(ReportPageQuery{}, page), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(page.size(), 1);
    EXPECT_EQ(page[0].document.size(), ListedTextLength + 1);
    EXPECT_EQ(page[0].printer.size(), ListedTextLength + 1);
    EXPECT_EQ(page[0].userName.size(), ListedTextLength + 1);
    EXPECT_EQ(page[0].userLastName, QStringLiteral("Rossi"));
    QList<StoredReport> live;
    // reportsAfter cuts the document in the same way.
    ASSERT_EQ(db->reportsAfter({}, 0, 10, live), Status::Ok);
    ASSERT_EQ(live.size(), 1);
    EXPECT_EQ(live[0].document.size(), ListedTextLength + 1);
    QList<Agent> agents;
    qint64 total = 0;
    ASSERT_EQ(db->findAgents(AgentQuery{}, agents, total), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(agents.size(), 1);
    EXPECT_EQ(agents[0].host.size(), ListedTextLength + 1);
    EXPECT_EQ(agents[0].ip.size(), ListedTextLength + 1);
    QList<PageCount> top;
    ASSERT_EQ(db->topUsers({}, 10, top), Status::Ok);
    ASSERT_EQ(top.size(), 1);
    // topUsers cuts the first name before joining it to the last name.
    EXPECT_EQ(top[0].name, FullName(longText.left(ListedTextLength + 1), QStringLiteral("Rossi")));
    QList<Person> people;
    // An explicit length of 100 gives 101 characters: the same one-extra rule with a chosen
    // length.
    ASSERT_EQ(db->people(people, 100), Status::Ok);
    EXPECT_EQ(people[0].name.size(), 101);

    // Whole when asked for, in the store and in the export.
    StoredReport one;
    // With length 0 the document comes back whole. The next id names no report, since only one
    // exists.
    ASSERT_EQ(db->findReport(page[0].id, 0, one), Status::Ok);
    EXPECT_EQ(one.document, longText);
    EXPECT_EQ(db->findReport(page[0].id + 1, 0, one), Status::NotFound);
    QList<StoredReport> all;
    ASSERT_EQ(db->reports(all), Status::Ok);
    EXPECT_EQ(all[0].document, longText);
    // Export from a fresh cursor gives document and user name whole.
    Storage::ExportCursor cursor;
    QList<StoredReport> slice;
    ASSERT_EQ(db->exportSlice({}, cursor, 10, slice), Status::Ok);
    ASSERT_EQ(slice.size(), 1);
    EXPECT_EQ(slice[0].document, longText);
    EXPECT_EQ(slice[0].userName, longText);
}

// A statement's values by number, also used twice, out of order, beside a
// quoted text that holds the same characters, and by the thousand.
TEST_P(ConsoleStoreTest, ValuesAreBoundByTheirNumber)
{
    open();
    QStringList texts;
    // The literal holds "$1" and a quoted "$2" that must stay text. $2 used twice, and $1 after
    // it, show that values go by number, not by position.
    ASSERT_EQ(db->query("SELECT '$1 and ''$2''', CAST($2 AS TEXT), CAST($1 AS TEXT), CAST($2 AS TEXT)",
                  {QStringLiteral("one"), QStringLiteral("two")},
                  [&texts](const SqlRow& row) {
                      // The callback reads all four columns of the single row and returns false.
                      for (int i = 0; i < 4; ++i)
                          texts.append(row.text(i));
                      return false;
                  }),
        Status::Ok)
        << db->lastError().toStdString();
    EXPECT_EQ(texts,
        (QStringList{
            QStringLiteral("$1 and '$2'"), QStringLiteral("two"), QStringLiteral("one"), QStringLiteral("two")}));
    // Builds rows (CAST($1 AS BIGINT)) up to $3000, with a comma before all but the first, and
    // binds value i to $i.
    QByteArray many = "SELECT SUM(column1) FROM (VALUES ";
    QList<SqlValue> values;
    for (int i = 1; i <= 3000; ++i) {
        many += (i > 1 ? ", (CAST($" : "(CAST($") + QByteArray::number(i) + " AS BIGINT))";
        values.append(qint64(i));
    }
    many += ") AS t";
    qint64 sum = 0;
    ASSERT_EQ(db->query(many, values,
                  [&sum](const SqlRow& row) {
                      sum = row.integer(0);
                      return false;
                  }),
        Status::Ok)
        << db->lastError().toStdString();
    // 1 + 2 + … + 3000 = 3000 × 3001 / 2 = 4501500, which fits in int.
    EXPECT_EQ(sum, 3000 * 3001 / 2);
}

TEST_P(ConsoleStoreTest, AStoreOfTheFirstSchemaKeepsItsUsersAndGainsTheEnrolledMark)
{
    // Each store's own auto-numbered key type, so the hand-written old tables match the store's
    // kind.
    const QByteArray key
        = GetParam() == StorageKind::Postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    // Old schema: users with a unique host and no enrolled column, and reports referencing users.
    // The two reports are one millisecond apart on either side of a quarter-hour mark: the first
    // colour with 3 pages, the second mono with 5.
    const QByteArray oldUsers = "CREATE TABLE users (id " + key
        + ", host TEXT NOT NULL UNIQUE, name TEXT NOT NULL, last_name TEXT NOT NULL);"
          " INSERT INTO users (host, name, last_name) VALUES ('PC-OLD', 'Olga', 'Verdi');"
          " CREATE TABLE reports (id "
        + key
        + ", received TEXT NOT NULL, user_id BIGINT NOT NULL REFERENCES users(id), job_id INTEGER NOT NULL,"
          " pages INTEGER NOT NULL, printer TEXT NOT NULL, color INTEGER NOT NULL, host TEXT NOT NULL,"
          " document TEXT NOT NULL, start_date TEXT NOT NULL, start_time TEXT NOT NULL, peer TEXT NOT NULL);"
          " INSERT INTO reports (received, user_id, job_id, pages, printer, color, host, document, start_date,"
          " start_time, peer) VALUES"
          " ('2026-12-01T10:14:59.999Z', 1, 1, 3, 'HP', 1, 'PC-OLD', 'Old budget', 'x', 'y', 'p'),"
          " ('2026-12-01T10:15:00.000Z', 1, 2, 5, 'HP', 0, 'PC-OLD', 'b', 'x', 'y', 'p');";
    if (GetParam() == StorageKind::Postgres) {
        ASSERT_EQ(RunOnPostgres(target,
                      oldUsers
                          + " CREATE TABLE corvessa_schema (version INTEGER NOT NULL);"
                            " INSERT INTO corvessa_schema VALUES (1);"),
            QStringLiteral("ok"));
    } else {
        sqlite3* file = nullptr;
        // sqlite3_exec runs the string statement by statement. The file is closed before open(),
        // so the store has it alone.
        ASSERT_EQ(sqlite3_open(target.toUtf8().constData(), &file), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(file, (oldUsers + " PRAGMA user_version=1;").constData(), nullptr, nullptr, nullptr),
            SQLITE_OK)
            << sqlite3_errmsg(file);
        sqlite3_close(file);
    }
    // After the first open, people() shows Olga unchanged, not enrolled, and with her 2 reports.
    open();
    QList<Person> people;
    ASSERT_EQ(db->people(people), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people[0].name, QStringLiteral("Olga"));
    EXPECT_FALSE(people[0].enrolled);
    EXPECT_EQ(people[0].reports, 2);
    // A user of before departments can join one.
    accounting::Department finance{-1, QStringLiteral("Finance")};
    // The -1 id is replaced by the id AddDepartment stores, which SetDepartmentOf then uses.
    ASSERT_EQ(accounting::AddDepartment(*db, finance), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(accounting::SetDepartmentOf(*db, people[0].id, finance.id), Status::Ok) << db->lastError().toStdString();
    // The reports stored before are counted per quarter at the first opening.
    ReportFilter quarter;
    // The quarter from 10:15 to 10:30 holds only the second old report, 1 report of 5 pages. Over
    // everything there are 2 reports, with 3 colour pages from the first.
    quarter.receivedFrom = QStringLiteral("2026-12-01T10:15:00.000Z");
    quarter.receivedBefore = QStringLiteral("2026-12-01T10:30:00.000Z");
    ReportTotals totals;
    ASSERT_EQ(db->totalReports(quarter, totals), Status::Ok) << db->lastError().toStdString();
    EXPECT_EQ(totals.reports, 1);
    EXPECT_EQ(totals.pages, 5);
    ASSERT_EQ(db->totalReports({}, totals), Status::Ok);
    EXPECT_EQ(totals.reports, 2);
    EXPECT_EQ(totals.colorPages, 3);
    // And their document names are found by a search.
    ReportPageQuery search;
    // Upper-case "BUDGET" must find "Old budget" among the reports written before the first
    // opening.
    search.filter.document = QStringLiteral("BUDGET");
    QList<StoredReport> found;
    ASSERT_EQ(db->findReports(search, found), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].document, QStringLiteral("Old budget"));
    // Added after opening, the enrolled PC-NEW lists ahead of PC-OLD, whose user is not enrolled.
    user(QStringLiteral("PC-NEW"), QStringLiteral("PC-NEW"), QString(), true);
    ASSERT_EQ(db->people(people), Status::Ok);
    ASSERT_EQ(people.size(), 2);
    EXPECT_EQ(people[0].host, QStringLiteral("PC-NEW"));
    EXPECT_TRUE(people[0].enrolled);
    EXPECT_FALSE(people[1].enrolled);
    // A person of before may now be without a computer, keeping id and reports,
    // and the foreign keys still hold.
    User olga;
    ASSERT_EQ(db->findUserByHost(QStringLiteral("pc-old"), olga), Status::Ok);
    // Clearing the host keeps the id. Lookup by id finds the user with an empty host, and lookup
    // by the old host fails.
    olga.host.clear();
    ASSERT_EQ(db->updateUser(olga), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(db->findUserById(olga.id, olga), Status::Ok);
    EXPECT_TRUE(olga.host.isEmpty());
    EXPECT_EQ(db->findUserByHost(QStringLiteral("PC-OLD"), olga), Status::NotFound);
    ASSERT_EQ(db->people(people), Status::Ok);
    // After the host is cleared, the order of people() may change, so the row holding the 2
    // reports is found by its count.
    EXPECT_EQ(people[people[0].reports == 2 ? 0 : 1].reports, 2);
    // user_id 999 names no user, so the insert must fail on the foreign key of the opened store's
    // reports table.
    EXPECT_NE(db->query("INSERT INTO reports (received, user_id, job_id, pages, printer, color, host, document,"
                        " start_date, start_time, peer) VALUES ('t', 999, 9, 1, 'HP', 0, 'X', 'd', 'x', 'y', 'p')",
                  {}),
        Status::Ok);
    // The two stores word the error differently, so either spelling is accepted.
    EXPECT_TRUE(db->lastError().contains(QStringLiteral("FOREIGN KEY"), Qt::CaseInsensitive)
        || db->lastError().contains(QStringLiteral("foreign key")))
        << db->lastError().toStdString();
}

// Where the store's user may not add pg_trgm, PostgreSQL still opens and a
// document search still finds what it names, by reading every report; a
// user who may adds the index at a later opening.
TEST_P(ConsoleStoreTest, AccountsHaveRolesAndTheLastAdministratorStays)
{
    open();
    const auto add = [this](const char* name, AdminRole role) {
        // Fields: id -1, name, password hash, two time stamps and role.
        Admin admin{-1, QString::fromLatin1(name), "hash", QStringLiteral("2026-12-01T00:00:00Z"),
            QStringLiteral("2026-12-01T00:00:00Z"), role};
        EXPECT_EQ(db->addAdmin(admin), Status::Ok) << db->lastError().toStdString();
    };
    add("Anna", AdminRole::Administrator);
    add("Bruno", AdminRole::Auditor);
    // roles() lists each account as name=role and checks that admins() leaves password hashes
    // empty, while findAdmin below returns the stored hash.
    const auto roles = [this] {
        QList<Admin> admins;
        EXPECT_EQ(db->admins(admins), Status::Ok) << db->lastError().toStdString();
        QStringList listed;
        for (const Admin& admin : std::as_const(admins)) {
            EXPECT_TRUE(admin.passwordHash.isEmpty());
            listed << admin.name + QLatin1Char('=') + AdminRoleName(admin.role);
        }
        return listed;
    };
    EXPECT_EQ(roles(), (QStringList{QStringLiteral("Anna=administrator"), QStringLiteral("Bruno=auditor")}));
    Admin found;
    // Account names are matched ignoring case.
    ASSERT_EQ(db->findAdmin(QStringLiteral("BRUNO"), found), Status::Ok);
    EXPECT_EQ(found.role, AdminRole::Auditor);
    EXPECT_EQ(found.passwordHash, QByteArray("hash"));

    // Anna is the only administrator: she stays one.
    EXPECT_EQ(db->setAdminRole(QStringLiteral("anna"), AdminRole::Auditor), Status::InUse);
    EXPECT_EQ(db->removeAdmin(QStringLiteral("Anna")), Status::InUse);
    // An auditor goes whenever; an administrator is one again at no cost.
    EXPECT_EQ(db->setAdminRole(QStringLiteral("Anna"), AdminRole::Administrator), Status::Ok);
    EXPECT_EQ(db->setAdminRole(QStringLiteral("Nobody"), AdminRole::Auditor), Status::NotFound);
    EXPECT_EQ(db->removeAdmin(QStringLiteral("Nobody")), Status::NotFound);
    EXPECT_EQ(roles(), (QStringList{QStringLiteral("Anna=administrator"), QStringLiteral("Bruno=auditor")}));

    // With a second administrator the first may step down, or go.
    EXPECT_EQ(db->setAdminRole(QStringLiteral("bruno"), AdminRole::Administrator), Status::Ok);
    EXPECT_EQ(db->setAdminRole(QStringLiteral("Anna"), AdminRole::Auditor), Status::Ok);
    EXPECT_EQ(db->removeAdmin(QStringLiteral("Anna")), Status::Ok);
    EXPECT_EQ(roles(), QStringList{QStringLiteral("Bruno=administrator")});
    EXPECT_EQ(db->removeAdmin(QStringLiteral("Bruno")), Status::InUse);
}

TEST_P(ConsoleStoreTest, TwoAdministratorsDemotingEachOtherAtOnceLeaveOne)
{
    open();
    // A second Storage on the same target, so the two demotions below run on separate connections.
    std::unique_ptr<Storage> other = MakeStorage(GetParam());
    ASSERT_TRUE(other->open(target)) << other->lastError().toStdString();
    db->setBusyTimeout(10000);
    other->setBusyTimeout(10000);
    for (const char* name : {"Anna", "Bruno"}) {
        // No role is given, so the default applies; each round sets both accounts to Administrator
        // anyway.
        Admin admin{-1, QString::fromLatin1(name), "hash", QStringLiteral("2026-12-01T00:00:00Z"),
            QStringLiteral("2026-12-01T00:00:00Z")};
        ASSERT_EQ(db->addAdmin(admin), Status::Ok) << db->lastError().toStdString();
    }
    // Twenty rounds give the two threads many chances to overlap.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(db->setAdminRole(QStringLiteral("Anna"), AdminRole::Administrator), Status::Ok);
        ASSERT_EQ(db->setAdminRole(QStringLiteral("Bruno"), AdminRole::Administrator), Status::Ok);
        // Failed is the start value, so a thread that never stores its result counts as a failure.
        Status anna = Status::Failed;
        Status bruno = Status::Failed;
        // Each demotion alone would be allowed, since the other account is still an administrator;
        // both together would leave none.
        std::thread first([&] { anna = db->setAdminRole(QStringLiteral("Anna"), AdminRole::Auditor); });
        std::thread second([&] { bruno = other->setAdminRole(QStringLiteral("Bruno"), AdminRole::Auditor); });
        first.join();
        second.join();
        // In every round exactly one demotion succeeds and exactly one administrator remains.
        EXPECT_FALSE(anna == Status::Ok && bruno == Status::Ok);
        EXPECT_TRUE(anna == Status::Ok || bruno == Status::Ok)
            << db->lastError().toStdString() << " / " << other->lastError().toStdString();
        QList<Admin> admins;
        ASSERT_EQ(db->admins(admins), Status::Ok);
        EXPECT_EQ(std::count_if(admins.cbegin(), admins.cend(),
                      [](const Admin& admin) { return admin.role == AdminRole::Administrator; }),
            1);
    }
}

TEST_P(ConsoleStoreTest, AdministratorsFromBeforeRolesStayAdministrators)
{
    const QByteArray key
        = GetParam() == StorageKind::Postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    // An admins table without a role column, marked as schema version 5.
    const QByteArray oldAdmins = "CREATE TABLE admins (id " + key
        + ", name TEXT NOT NULL, password_hash TEXT NOT NULL, created TEXT NOT NULL, changed TEXT NOT NULL);"
          " INSERT INTO admins (name, password_hash, created, changed) VALUES ('Olga', 'h', 'c', 'c');";
    if (GetParam() == StorageKind::Postgres) {
        ASSERT_EQ(RunOnPostgres(target,
                      oldAdmins
                          + " CREATE TABLE corvessa_schema (version INTEGER NOT NULL);"
                            " INSERT INTO corvessa_schema VALUES (5);"),
            QStringLiteral("ok"));
    } else {
        sqlite3* file = nullptr;
        ASSERT_EQ(sqlite3_open(target.toUtf8().constData(), &file), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(file, (oldAdmins + " PRAGMA user_version=5;").constData(), nullptr, nullptr, nullptr),
            SQLITE_OK)
            << sqlite3_errmsg(file);
        sqlite3_close(file);
    }
    open();
    Admin olga;
    // Opened, the old account is an administrator, and as the only one it cannot be removed.
    ASSERT_EQ(db->findAdmin(QStringLiteral("Olga"), olga), Status::Ok) << db->lastError().toStdString();
    EXPECT_EQ(olga.role, AdminRole::Administrator);
    EXPECT_EQ(db->removeAdmin(QStringLiteral("Olga")), Status::InUse);
    // Opened again, nothing is added twice.
    db.reset();
    open();
    Admin auditor{-1, QStringLiteral("Piet"), "h", QStringLiteral("c"), QStringLiteral("c"), AdminRole::Auditor};
    EXPECT_EQ(db->addAdmin(auditor), Status::Ok) << db->lastError().toStdString();
}

TEST(PostgresTrigramsTest, AUserWhoMayNotAddTheExtensionStillSearchesDocuments)
{
    test::PrivatePostgres postgres;
    // Not parameterized: this case needs PostgreSQL roles, so it starts its own private server.
    ASSERT_TRUE(postgres.start()) << postgres.error().toStdString();
    // createDatabase returns the owner's connection string, empty on failure.
    const QString owner = postgres.createDatabase(QStringLiteral("corvessa"));
    ASSERT_FALSE(owner.isEmpty()) << postgres.error().toStdString();
    const auto sql = [&postgres](const QByteArray& statement) {
        return RunOnPostgres(postgres.conninfo(QStringLiteral("corvessa")), statement);
    };
    // May create tables, not extensions: CREATE on the schema, not on the database.
    ASSERT_EQ(sql("CREATE ROLE clerk LOGIN; GRANT CREATE ON SCHEMA public TO clerk"), QStringLiteral("ok"));
    // clerk's connection string is the owner's with the user part swapped; ASSERT_NE confirms the
    // swap happened.
    QString clerk = owner;
    clerk.replace(QStringLiteral("//corvessa@"), QStringLiteral("//clerk@"));
    ASSERT_NE(clerk, owner);
    // Counts indexes with the trigram index's name, giving "0" or "1".
    const QByteArray trigramIndexes = "SELECT count(*) FROM pg_indexes WHERE indexname = 'reports_document_trigrams'";

    // clerk goes first: it opens a store without the index and adds the reports. Then the owner
    // opens the same database, the index exists, and the search must still find the report clerk
    // stored.
    for (const QString& target : {clerk, owner}) {
        SCOPED_TRACE(target.toStdString());
        const std::unique_ptr<Storage> db = MakeStorage(StorageKind::Postgres);
        ASSERT_TRUE(db->open(target)) << db->lastError().toStdString();
        EXPECT_EQ(sql(trigramIndexes), target == clerk ? QStringLiteral("0") : QStringLiteral("1"));
        if (target == clerk) {
            User anna{-1, QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi")};
            ASSERT_EQ(db->addUser(anna), Status::Ok) << db->lastError().toStdString();
            // Job numbers 1 and 2 give the two reports different jobs.
            qint32 job = 0;
            for (const char* document : {"Budget 2027.xlsx", "Notes"}) {
                ASSERT_EQ(db->addReport(test::ReportOf({anna.id, ++job, QStringLiteral("2026-12-13T08:00:00.000Z"),
                              QStringLiteral("HP"), 1, false, QString::fromUtf8(document), QStringLiteral("PC-1")})),
                    Status::Ok)
                    << db->lastError().toStdString();
            }
        }
        ReportPageQuery search;
        search.filter.document = QStringLiteral("BUDGET");
        QList<StoredReport> found;
        // "BUDGET" must find only "Budget 2027.xlsx", not "Notes", both without the index and with
        // it.
        ASSERT_EQ(db->findReports(search, found), Status::Ok) << db->lastError().toStdString();
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(found[0].document, QStringLiteral("Budget 2027.xlsx"));
    }
}

// Names the instances Sqlite and Postgres, so test names show the store.
const auto StoreName = [](const ::testing::TestParamInfo<StorageKind>& store) {
    return std::string(store.param == StorageKind::Postgres ? "Postgres" : "Sqlite");
};
// Each fixture class is instantiated on its own. ConsoleReportsTest derives from ConsoleStoreTest
// but still needs this second line for its cases to run.
INSTANTIATE_TEST_SUITE_P(
    Stores, ConsoleStoreTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres), StoreName);
INSTANTIATE_TEST_SUITE_P(
    Stores, ConsoleReportsTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres), StoreName);

} // namespace
