// Prices and what reports cost, on an SQLite file and on a private
// PostgreSQL: the price in force when a report was received, a printer's
// own before the default, what a change from a past date reaches.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "server/accounting/prices.h"
#include "server/storage.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/storetarget.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::server::accounting;
using Status = Storage::Status;

QString At(const char* day)
{
    return QString::fromLatin1(day) + QStringLiteral("T10:00:00.000Z");
}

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
    qint64 report(const char* day, const QString& printer, int pages, bool color)
    {
        const Report stored = test::ReportOf(
            {user, ++jobs, At(day), printer, pages, color, QStringLiteral("Doc"), QStringLiteral("PC-1")});
        EXPECT_EQ(db->addReport(stored), Status::Ok) << db->lastError().toStdString();
        QList<StoredReport> all;
        EXPECT_EQ(db->reports(all), Status::Ok);
        return all.isEmpty() ? -1 : all.last().id;
    }
    qint64 cost(qint64 id)
    {
        qint64 minorUnits = -1;
        EXPECT_EQ(CostOfReport(*db, id, minorUnits), Status::Ok) << db->lastError().toStdString();
        return minorUnits;
    }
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
const QString Default;

// Default prices from January, the HP's own mono price from June, a new
// default colour price from September: each report at what held when it came.
TEST_P(PricesTest, AReportCostsWhatHeldWhenItWasReceived)
{
    price(Default, false, "2026-01-01", 5);
    price(Default, true, "2026-01-01", 20);
    price(Hp, false, "2026-06-01", 3);
    price(Default, true, "2026-09-01", 25);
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
    EXPECT_EQ(cost(3), 6);
    EXPECT_EQ(cost(5), 6);
    EXPECT_EQ(cost(2), 3);
    EXPECT_EQ(cost(6), 7);
}

TEST_P(PricesTest, APriceOfTheSameStartIsReplacedAndTheListIsOrdered)
{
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

const auto StoreName = [](const ::testing::TestParamInfo<StorageKind>& store) {
    return std::string(store.param == StorageKind::Sqlite ? "Sqlite" : "Postgres");
};
INSTANTIATE_TEST_SUITE_P(Stores, PricesTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres), StoreName);

} // namespace
