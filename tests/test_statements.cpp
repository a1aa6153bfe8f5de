// A month's statement: each person's pages by printer with their cost, the
// same bytes from an SQLite file and from a private PostgreSQL.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "server/accounting/departments.h"
#include "server/accounting/prices.h"
#include "server/accounting/statements.h"
#include "server/storage.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/storetarget.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::server::accounting;
using Status = Storage::Status;

// Two departments, three people (one in none), prices changing mid-month,
// reports inside and outside November.
void Fill(Storage& db)
{
    // ASSERT_* inside this void helper only returns from Fill, so each caller wraps it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(SetCurrency(db, QStringLiteral("EUR")), Status::Ok) << db.lastError().toStdString();
    // Judging by the expected costs, prices with an empty printer name apply to any printer
    // without its own: Epson pages cost 5 mono and 20 colour all month, while HP mono drops to 3
    // from 15 November.
    ASSERT_EQ(SetPrice(db, {QString(), false, DayStart(QStringLiteral("2026-01-01")), 5}), Status::Ok);
    ASSERT_EQ(SetPrice(db, {QString(), true, DayStart(QStringLiteral("2026-01-01")), 20}), Status::Ok);
    ASSERT_EQ(SetPrice(db, {QStringLiteral("HP"), false, DayStart(QStringLiteral("2026-11-15")), 3}), Status::Ok);
    // The -1 ids are replaced by AddDepartment, and people reads sales.id and lab.id, so both
    // departments must be added before that array is built.
    Department sales{-1, QStringLiteral("Sales")};
    Department lab{-1, QStringLiteral("lab")};
    ASSERT_EQ(AddDepartment(db, sales), Status::Ok);
    ASSERT_EQ(AddDepartment(db, lab), Status::Ok);
    struct Person {
        const char* host;
        const char* name;
        const char* lastName;
        std::optional<qint64> department;
    };
    // PC-4's user differs from PC-1's only in the case of the first name and gets a line of its
    // own; Bruno has no department and is listed with an empty one.
    const Person people[] = {{"PC-1", "Anna", "Rossi", sales.id}, {"PC-2", "\xC3\x89mile", "Zola", lab.id},
        {"PC-3", "Bruno", "Bianchi", std::nullopt}, {"PC-4", "anna", "Rossi", sales.id}};
    QList<qint64> ids;
    for (const Person& p : people) {
        // addUser fills user.id, and ids keeps the ids in the order of people so that Job::person
        // can index it.
        User user{-1, QString::fromLatin1(p.host), QString::fromUtf8(p.name), QString::fromUtf8(p.lastName)};
        ASSERT_EQ(db.addUser(user), Status::Ok);
        ASSERT_EQ(SetDepartmentOf(db, user.id, p.department), Status::Ok);
        ids.append(user.id);
    }
    struct Job {
        int person;
        const char* received;
        const char* printer;
        int pages;
        bool color;
    };
    // Only November counts: the 31 October job and the one a second into December fall outside,
    // while 23:00 on 30 November is inside. Anna's HP line traces as 10 x 5 + 10 x 3 + 2 x 20 =
    // 120 hundredths, shown as 1.20.
    const Job jobs[] = {
        {0, "2026-10-31T12:00:00.000Z", "HP", 100, false}, // October
        {0, "2026-11-02T09:00:00.000Z", "HP", 10, false}, // 10 x 5
        {0, "2026-11-20T09:00:00.000Z", "HP", 10, false}, // 10 x 3
        {0, "2026-11-20T09:05:00.000Z", "HP", 2, true}, // 2 x 20
        {0, "2026-11-21T09:00:00.000Z", "epson", 1, false}, {1, "2026-11-03T09:00:00.000Z", "Epson", 4, true},
        {2, "2026-11-30T23:00:00.000Z", "HP", 7, false}, {3, "2026-11-04T09:00:00.000Z", "HP", 1, false},
        {2, "2026-12-01T00:00:01.000Z", "HP", 50, false}, // December
    };
    int jobId = 0;
    for (const Job& job : jobs) {
        Report report;
        report.userId = ids[job.person];
        report.jobId = ++jobId;
        report.received = QString::fromLatin1(job.received);
        report.printer = QString::fromLatin1(job.printer);
        report.pages = job.pages;
        report.color = job.color;
        report.host = QStringLiteral("PC");
        ASSERT_EQ(db.addReport(report), Status::Ok) << db.lastError().toStdString();
    }
}

// EXPECT rather than ASSERT, because gtest's fatal assertions need a void function; on failure,
// the CSV of whatever lines came back is still compared.
QByteArray Statement(Storage& db, std::optional<qint64> department)
{
    QList<StatementLine> lines;
    EXPECT_EQ(MonthStatement(db, QStringLiteral("2026-11"), department, lines), Status::Ok)
        << db.lastError().toStdString();
    return StatementCsv(lines, QStringLiteral("EUR"));
}

TEST(Statements, AMonthByPersonAndPrinterTheSameOnBothStores)
{
    // The months begin at midnight UTC here.
    qputenv("TZ", "UTC");
    // Each store gets its own target and the same data from Fill, so their statements can be
    // compared byte for byte.
    QTemporaryDir dir;
    test::PrivatePostgres postgres;
    QString sqliteTarget;
    QString postgresTarget;
    ASSERT_NO_FATAL_FAILURE(test::MakeStoreTarget(StorageKind::Sqlite, postgres, dir, sqliteTarget));
    ASSERT_NO_FATAL_FAILURE(test::MakeStoreTarget(StorageKind::Postgres, postgres, dir, postgresTarget));
    std::unique_ptr<Storage> sqlite = MakeStorage(StorageKind::Sqlite);
    std::unique_ptr<Storage> pg = MakeStorage(StorageKind::Postgres);
    ASSERT_TRUE(sqlite->open(sqliteTarget)) << sqlite->lastError().toStdString();
    ASSERT_TRUE(pg->open(postgresTarget)) << pg->lastError().toStdString();
    ASSERT_NO_FATAL_FAILURE(Fill(*sqlite));
    ASSERT_NO_FATAL_FAILURE(Fill(*pg));

    const QByteArray everyone = Statement(*sqlite, std::nullopt);
    // Totals: mono 7 + 1 + 20 + 1 = 29, colour 4 + 2 = 6, cost 0.21 + 0.80 + 0.05 + 1.20 + 0.05 =
    // 2.31. lab comes before Sales and epson before HP, the reverse of byte order, so rows are
    // expected in order regardless of letter case.
    EXPECT_EQ(everyone,
        QByteArray("Department,Person,Printer,Mono pages,Colour pages,Cost (EUR)\r\n"
                   ",Bruno Bianchi,HP,7,0,0.21\r\n"
                   "lab,\xC3\x89mile Zola,Epson,0,4,0.80\r\n"
                   "Sales,Anna Rossi,epson,1,0,0.05\r\n"
                   "Sales,Anna Rossi,HP,20,2,1.20\r\n"
                   "Sales,anna Rossi,HP,1,0,0.05\r\n"
                   "Total,,,29,6,2.31\r\n"));
    EXPECT_EQ(Statement(*pg, std::nullopt), everyone);

    Department sales;
    // Looked up as "sales" though stored as "Sales", so the name lookup is expected to ignore
    // case.
    ASSERT_EQ(FindDepartment(*pg, QStringLiteral("sales"), sales), Status::Ok);
    const QByteArray salesOnly = Statement(*pg, sales.id);
    // Only Sales rows remain, and the total is recomputed over them: 22 mono, 2 colour, 1.30.
    EXPECT_EQ(salesOnly,
        QByteArray("Department,Person,Printer,Mono pages,Colour pages,Cost (EUR)\r\n"
                   "Sales,Anna Rossi,epson,1,0,0.05\r\n"
                   "Sales,Anna Rossi,HP,20,2,1.20\r\n"
                   "Sales,anna Rossi,HP,1,0,0.05\r\n"
                   "Total,,,22,2,1.30\r\n"));
    EXPECT_EQ(Statement(*sqlite, sales.id), salesOnly);

    QList<StatementLine> none;
    // A month number of 13 is rejected with Failed.
    EXPECT_EQ(MonthStatement(*sqlite, QStringLiteral("2026-13"), std::nullopt, none), Status::Failed);
}

} // namespace
