// Prices and what reports cost, on an SQLite file and on a private
// PostgreSQL: the price in force when a report was received, a printer's
// own before the default, what a change from a past date reaches.
#include <atomic>
#include <random>
#include <tuple>
#include <vector>

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "server/accounting/prices.h"
#include "server/accounting/usage.h"
#include "server/storage.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/storetarget.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::server::accounting;
using Status = Storage::Status;

// Turns a "YYYY-MM-DD" day into a receipt instant at 10:00 UTC, in the ISO-with-milliseconds form
// the tests compare as strings. For example, At("2026-06-01") gives "2026-06-01T10:00:00.000Z".
QString At(const char* day)
{
    return QString::fromLatin1(day) + QStringLiteral("T10:00:00.000Z");
}

// Every test runs once per StorageKind. SetUp builds a target for the parameter, opens a fresh
// store on it and adds one user. addUser fills in the id that every report made through report()
// is charged to.
class PricesTest : public ::testing::TestWithParam<StorageKind> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(test::MakeStoreTarget(GetParam(), postgres, dir, target));
        db = MakeStorage(GetParam());
        ASSERT_TRUE(db->open(target)) << db->lastError().toStdString();
        User anna{-1, QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi")};
        ASSERT_EQ(db->addUser(anna), Status::Ok) << db->lastError().toStdString();
        user = anna.id;
    }
    // Stores one report with the next job number and returns the id of the last report listed,
    // taken as the one just added (-1 if none). The tests count on ids starting at 1 and rising by
    // one per report, as cost(2) below shows.
    qint64 report(const char* day, const QString& printer, int pages, bool color)
    {
        const Report stored = test::ReportOf(
            {user, ++jobs, At(day), printer, pages, color, QStringLiteral("Doc"), QStringLiteral("PC-1")});
        EXPECT_EQ(db->addReport(stored), Status::Ok) << db->lastError().toStdString();
        QList<StoredReport> all;
        EXPECT_EQ(db->reports(all), Status::Ok);
        return all.isEmpty() ? -1 : all.last().id;
    }
    // Returns the cost of one stored report in minor units of the currency, or -1 if the call
    // fails. The tally test checks that it equals the per-page price in force times the pages.
    qint64 cost(qint64 id)
    {
        qint64 minorUnits = -1;
        EXPECT_EQ(CostOfReport(*db, id, minorUnits), Status::Ok) << db->lastError().toStdString();
        return minorUnits;
    }
    // Sets a price that starts at midnight UTC of the day, since left(10) keeps only the date part
    // of At(day). An empty printer name makes it the default for every printer without a price of
    // its own.
    void price(const QString& printer, bool color, const char* day, qint64 minorUnits)
    {
        ASSERT_EQ(SetPrice(*db, Price{printer, color, At(day).left(10) + QStringLiteral("T00:00:00.000Z"), minorUnits}),
            Status::Ok)
            << db->lastError().toStdString();
    }

    QTemporaryDir dir;
    test::PrivatePostgres postgres;
    QString target;
    std::unique_ptr<Storage> db;
    qint64 user = -1;
    int jobs = 0;
};

const QString Hp = QStringLiteral("HP");
const QString Epson = QStringLiteral("Epson");
// A null name is a price for any printer that has none of its own for that colour mode.
const QString Default;

// Default prices from January, the HP's own mono price from June, a new
// default colour price from September: each report at what held when it came.
TEST_P(PricesTest, AReportCostsWhatHeldWhenItWasReceived)
{
    price(Default, false, "2026-01-01", 5);
    price(Default, true, "2026-01-01", 20);
    price(Hp, false, "2026-06-01", 3);
    price(Default, true, "2026-09-01", 25);
    // The cases work out as follows. Ten mono pages at the default 5 cost 50. From 1 June the
    // printer's own 3 gives 30, because its start is midnight and the report comes at 10:00.
    // Another printer keeps 4 × 5 = 20. Colour on a printer with only a mono price of its own
    // takes the default colour price: 2 × 20 = 40. From September, 2 × 25 = 50. Before any price
    // the cost is 0.
    struct Case {
        const char* name;
        const char* day;
        QString printer;
        int pages;
        bool color;
        qint64 cost;
    } cases[] = {
        {"before any price", "2025-12-31", Hp, 10, false, 0},
        {"the default, before the HP had its own", "2026-03-10", Hp, 10, false, 50},
        {"the HP's own from its first day", "2026-06-01", Hp, 10, false, 30},
        {"another printer keeps the default", "2026-07-02", Epson, 4, false, 20},
        {"colour on the HP: it has no colour price of its own", "2026-07-02", Hp, 2, true, 40},
        {"the new colour price", "2026-09-01", Epson, 2, true, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cost(report(c.day, c.printer, c.pages, c.color)), c.cost);
    }
    // A price set later for the future changes no report before it.
    price(Default, false, "2027-01-01", 99);
    // Report 2 is the March one, 10 pages at 5, and the 2027 price does not touch it. An unknown
    // id gives NotFound.
    EXPECT_EQ(cost(2), 50);
    qint64 none = -1;
    EXPECT_EQ(CostOfReport(*db, 9999, none), Status::NotFound);
}

TEST_P(PricesTest, ARepriceSaysHowManyReportsItReachesBeforeItRuns)
{
    price(Default, false, "2026-01-01", 5);
    price(Hp, false, "2026-06-01", 3);
    price(Default, false, "2026-10-01", 7);
    report("2026-05-01", Hp, 1, false); // before the change
    report("2026-07-01", Hp, 1, false); // the HP's own price holds
    report("2026-07-01", Epson, 1, false); // reached
    report("2026-08-01", Epson, 1, true); // colour: another price
    report("2026-09-30", Epson, 1, false); // reached
    report("2026-10-01", Epson, 1, false); // the next default holds from here
    // Reports get ids 1 to 6 in the order they are made, and every count is asked before any
    // change is set. A default mono price from July reaches reports 3 and 5 only: report 2 keeps
    // the printer's own price, 4 is colour, and 6 falls under the October default. A new own price
    // from July reaches report 2, a default colour price reaches report 4, and a future start
    // reaches none.
    struct Case {
        const char* name;
        Price change;
        qint64 reports;
    } cases[] = {
        {"the default mono price from July",
            {Default, false, At("2026-07-01").left(10) + QStringLiteral("T00:00:00.000Z"), 6}, 2},
        {"the HP's own from July", {Hp, false, QStringLiteral("2026-07-01T00:00:00.000Z"), 2}, 1},
        {"the default colour price from January", {Default, true, QStringLiteral("2026-01-01T00:00:00.000Z"), 30}, 1},
        {"a price for the future", {Default, false, QStringLiteral("2027-01-01T00:00:00.000Z"), 8}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qint64 reached = -1;
        ASSERT_EQ(ReportsPricedBy(*db, c.change, reached), Status::Ok) << db->lastError().toStdString();
        EXPECT_EQ(reached, c.reports);
    }
    // Set, it costs exactly those reports anew.
    ASSERT_EQ(SetPrice(*db, cases[0].change), Status::Ok);
    // Only the first change is set. Reports 3 and 5 now cost 1 × 6, while report 2 keeps its own 3
    // and report 6 the October 7.
    EXPECT_EQ(cost(3), 6);
    EXPECT_EQ(cost(5), 6);
    EXPECT_EQ(cost(2), 3);
    EXPECT_EQ(cost(6), 7);
}

TEST_P(PricesTest, APriceOfTheSameStartIsReplacedAndTheListIsOrdered)
{
    // Setting the default mono price twice with the same start replaces the 5 by 4 rather than
    // adding an entry, so three prices come back. Prices returns them in the order of expected,
    // not in the order they were set.
    price(Hp, true, "2026-02-01", 30);
    price(Default, false, "2026-01-01", 5);
    price(Default, false, "2026-01-01", 4); // a mistake mended
    price(Default, true, "2026-01-01", 20);
    QList<Price> all;
    ASSERT_EQ(Prices(*db, all), Status::Ok) << db->lastError().toStdString();
    const QList<Price> expected{
        {Default, false, QStringLiteral("2026-01-01T00:00:00.000Z"), 4},
        {Default, true, QStringLiteral("2026-01-01T00:00:00.000Z"), 20},
        {Hp, true, QStringLiteral("2026-02-01T00:00:00.000Z"), 30},
    };
    EXPECT_EQ(all, expected);
}

TEST_P(PricesTest, OneCurrencyPerSite)
{
    // A store with no currency set answers EUR. SetCurrency accepts a lower-case code and then
    // GBP. The refused codes (empty, too short, too long, holding a digit or a non-ASCII
    // character) return Failed and leave GBP in place.
    QString code;
    ASSERT_EQ(Currency(*db, code), Status::Ok) << db->lastError().toStdString();
    EXPECT_EQ(code, QStringLiteral("EUR"));
    EXPECT_EQ(SetCurrency(*db, QStringLiteral("chf")), Status::Ok) << db->lastError().toStdString();
    EXPECT_EQ(SetCurrency(*db, QStringLiteral("GBP")), Status::Ok);
    ASSERT_EQ(Currency(*db, code), Status::Ok);
    EXPECT_EQ(code, QStringLiteral("GBP"));
    for (const char* bad : {"", "EU", "EURO", "E1R", "€UR"})
        EXPECT_EQ(SetCurrency(*db, QString::fromUtf8(bad)), Status::Failed) << bad;
    ASSERT_EQ(Currency(*db, code), Status::Ok);
    EXPECT_EQ(code, QStringLiteral("GBP"));
}

// Summing many reports at once cuts the window at every price's start; it
// must cost exactly what each report costs alone, for any window, prices
// starting at any time and printers with and without prices of their own.
TEST_P(PricesTest, ATallyCostsWhatEachReportCostsAlone)
{
    // A fixed seed makes every run draw the same data. First come 12 prices on any of the four
    // names, the empty default among them, at any minute of the first 90 days (1440 minutes a
    // day), each 0 to 39 minor units. Then come 300 reports over 100 days on the three named
    // printers, one in three belonging to a second user.
    std::mt19937 random(20261214);
    const QDateTime origin(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    // Converts minutes after 1 January 2026 00:00 UTC into an ISO string with milliseconds; for
    // example, instant(7 * 1440) is midnight seven days in.
    const auto instant = [&origin](qint64 minutes) { return origin.addSecs(minutes * 60).toString(Qt::ISODateWithMs); };
    const QStringList printers{Hp, Epson, QStringLiteral("Canon"), QString()};
    // Prices at odd minutes too: the CLI sets midnights, the store takes any time.
    for (int i = 0; i < 12; ++i) {
        const QString& printer = printers[random() % printers.size()];
        ASSERT_EQ(
            SetPrice(*db, Price{printer, random() % 2 == 0, instant(random() % (90 * 1440)), qint64(random() % 40)}),
            Status::Ok);
    }
    User bruno{-1, QStringLiteral("PC-2"), QStringLiteral("Bruno"), QString()};
    ASSERT_EQ(db->addUser(bruno), Status::Ok);
    QList<StoredReport> stored;
    for (int i = 0; i < 300; ++i) {
        const Report one = test::ReportOf(
            {i % 3 == 0 ? bruno.id : user, ++jobs, instant(random() % (100 * 1440)), printers[random() % 3],
                int(random() % 20) + 1, random() % 2 == 0, QStringLiteral("Doc"), QStringLiteral("PC-1")});
        ASSERT_EQ(db->addReport(one), Status::Ok) << db->lastError().toStdString();
    }
    ASSERT_EQ(db->reports(stored), Status::Ok);
    // The book is loaded once, after every price is set. Tally uses it, and the check below asks
    // it directly for each report's per-page price.
    PriceBook book;
    ASSERT_EQ(book.load(*db), Status::Ok) << db->lastError().toStdString();

    struct Case {
        const char* name;
        // Edges bound consecutive parts, so n edges give n - 1 parts, and an empty first or last
        // edge leaves that end open. A report falls in a part when the part's edge <= received <
        // the next edge, as the check below tests.
        QStringList edges;
    } cases[] = {
        {"all time, open at both ends", {QString(), QString()}},
        {"weeks, open before", {QString(), instant(7 * 1440), instant(30 * 1440), instant(50 * 1440)}},
        {"a day on a price's start",
            {book.starts().value(3), instant(1440 + 1).left(10) + QStringLiteral("T00:00:00.000Z"), QString()}},
        {"odd minutes", {instant(17), instant(4000), instant(40000), instant(99999)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList edges = c.edges;
        // Sorted as the callers sort them, the open ends kept at the ends.
        std::sort(edges.begin() + (edges.first().isEmpty() ? 1 : 0), edges.end() - (edges.last().isEmpty() ? 1 : 0));
        QList<Money> parts(edges.size() - 1);
        // Tally may deliver several rows for one part, since the rows carry printer, colour and
        // user, so they are summed by part index.
        ASSERT_EQ(Tally(*db, book, ReportFilter(), edges, [&](const TallyRow& row) { parts[row.part].add(row.money); }),
            Status::Ok)
            << db->lastError().toStdString();
        QList<Money> expected(edges.size() - 1);
        for (const StoredReport& report : std::as_const(stored)) {
            for (int part = 0; part + 1 < edges.size(); ++part) {
                if ((edges[part].isEmpty() || report.received >= edges[part])
                    && (edges[part + 1].isEmpty() || report.received < edges[part + 1])) {
                    // The expected Money for each report is one report, its pages, its pages again
                    // when it is colour, and its cost asked alone.
                    expected[part].add(Money{1, report.pages, report.color ? report.pages : 0, cost(report.id)});
                    EXPECT_EQ(book.at(report.printer, report.color, report.received) * report.pages, cost(report.id));
                }
            }
        }
        // Equal sums in every part show that cutting a part at price starts neither loses a report
        // nor counts one twice.
        EXPECT_EQ(parts, expected);
    }
    // Per person: the filter narrows, the sums still match.
    ReportFilter hisOwn;
    // The tally is filtered to the second user: every delivered row must name that user, and the
    // sum must match that user's reports alone. The guard below makes sure that sum is not zero.
    hisOwn.userId = bruno.id;
    Money his;
    ASSERT_EQ(Tally(*db, book, hisOwn, {QString(), QString()},
                  [&](const TallyRow& row) {
                      EXPECT_EQ(row.userId, bruno.id);
                      his.add(row.money);
                  }),
        Status::Ok);
    Money expected;
    for (const StoredReport& report : std::as_const(stored))
        if (report.userId == bruno.id)
            expected.add(Money{1, report.pages, report.color ? report.pages : 0, cost(report.id)});
    EXPECT_EQ(his, expected);
    EXPECT_GT(expected.cost, 0) << "the case proves nothing without money";

    // Shared with a second connection, the tally is the same, row for row.
    const std::unique_ptr<Storage> second = MakeStorage(GetParam());
    ASSERT_TRUE(second->open(target)) << second->lastError().toStdString();
    const QStringList weeks{QString(), instant(7 * 1440), instant(30 * 1440), instant(50 * 1440), QString()};
    const auto rowsOf = [&](const QList<Storage*>& stores) {
        // TallyTasks splits the tally into StoreTasks, RunTasks spreads them over the given
        // stores, and deliver then hands over the rows. Requiring more tasks than edges shows that
        // price starts did cut parts. Rows are kept in delivery order, so one store and two stores
        // must agree row for row and in the same order.
        const TallyTasks tally(book, ReportFilter(), weeks);
        EXPECT_EQ(RunTasks(stores, tally.tasks()), Status::Ok);
        EXPECT_GT(tally.tasks().size(), weeks.size()) << "no price start cut a part";
        QList<std::tuple<int, QString, bool, qint64, qint64, qint64>> rows;
        tally.deliver([&rows](const TallyRow& row) {
            rows.append({row.part, row.printer, row.color, row.userId, row.money.pages, row.money.cost});
        });
        return rows;
    };
    const auto alone = rowsOf({db.get()});
    EXPECT_FALSE(alone.isEmpty());
    EXPECT_EQ(rowsOf({db.get(), second.get()}), alone);
}

// Tasks shared between stores: each runs once; one that fails on a further
// store is run again on the first; a failure there is the answer.
TEST_P(PricesTest, TasksSharedBetweenStoresRunOnceAndFailuresEndOnTheFirst)
{
    // Three connections are opened to the same target, and each case uses the first storeCount of
    // them. Every task reads the totals once so that it takes a little time, and counts both its
    // runs and its runs on the first store.
    const std::unique_ptr<Storage> second = MakeStorage(GetParam());
    const std::unique_ptr<Storage> third = MakeStorage(GetParam());
    ASSERT_TRUE(second->open(target) && third->open(target));
    const QList<Storage*> stores{db.get(), second.get(), third.get()};
    constexpr int Count = 40;
    struct Case {
        const char* name;
        int storeCount;
        int failsOnFurther; // -1: none; else this task fails on any store but the first
        int failsEverywhere; // -1: none
        // A task that fails only on further stores returns NotFound there and is run again on the
        // first store, where it succeeds, so the answer stays Ok. A task that fails everywhere
        // returns Failed and makes the whole answer Failed, as in the case with one of each.
        Status expected;
    } cases[] = {
        {"one store", 1, -1, -1, Status::Ok},
        {"three stores", 3, -1, -1, Status::Ok},
        {"a failure on a further store is tried again", 3, 7, -1, Status::Ok},
        {"a failure everywhere is the answer", 3, -1, 5, Status::Failed},
        {"one of each", 2, 3, 8, Status::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters are atomic so that the counts stay exact if tasks on different stores run
        // at the same time.
        std::vector<std::atomic<int>> runs(Count);
        std::vector<std::atomic<int>> onFirst(Count);
        QList<StoreTask> tasks;
        for (int i = 0; i < Count; ++i)
            tasks.append([&, i](Storage& on) {
                ++runs[size_t(i)];
                const bool first = &on == db.get();
                onFirst[size_t(i)] += first ? 1 : 0;
                // A little work, so that the stores take turns.
                ReportTotals totals;
                EXPECT_EQ(on.totalReports(ReportFilter(), totals), Status::Ok);
                if (i == c.failsEverywhere)
                    return Status::Failed;
                return i == c.failsOnFurther && !first ? Status::NotFound : Status::Ok;
            });
        EXPECT_EQ(RunTasks(stores.mid(0, c.storeCount), tasks), c.expected);
        if (c.expected == Status::Ok) {
            for (int i = 0; i < Count; ++i) {
                // On success, every other task ran exactly once. The retried task ran once on the
                // first store and at most twice in all.
                if (i != c.failsOnFurther) {
                    EXPECT_EQ(runs[size_t(i)], 1) << i;
                } else {
                    // Once on a further store and again on the first, or on the first alone.
                    EXPECT_EQ(onFirst[size_t(i)], 1) << "the failed task ends on the first store";
                    EXPECT_LE(runs[size_t(i)], 2);
                }
            }
        }
        // With one store, each task runs on the first store exactly once.
        if (c.storeCount == 1) {
            for (int i = 0; i < Count; ++i)
                EXPECT_EQ(onFirst[size_t(i)], 1);
        }
    }
    // No stores and no tasks gives Ok; a task with no store to run on gives Failed.
    EXPECT_EQ(RunTasks({}, {}), Status::Ok);
    EXPECT_EQ(RunTasks({}, {[](Storage&) { return Status::Ok; }}), Status::Failed);
}

// Names the instances Sqlite and Postgres instead of by index.
const auto StoreName = [](const ::testing::TestParamInfo<StorageKind>& store) {
    return std::string(store.param == StorageKind::Sqlite ? "Sqlite" : "Postgres");
};
INSTANTIATE_TEST_SUITE_P(Stores, PricesTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres), StoreName);

} // namespace
