// Departments on an SQLite file and on a private PostgreSQL: names folded
// as computer names are, renames and merges that keep every member, a
// person in one department at most.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "server/accounting/departments.h"
#include "server/accounting/peopleimport.h"
#include "server/storage.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/storetarget.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::server::accounting;
using Status = Storage::Status;

// Runs each test once per storage kind, and each run must give the same result on the SQLite file
// and on PostgreSQL.
class DepartmentsTest : public ::testing::TestWithParam<StorageKind> {
protected:
    void SetUp() override
    {
        // ASSERT_NO_FATAL_FAILURE stops SetUp if the helper failed, so the store is never opened
        // on an empty or half-made target.
        ASSERT_NO_FATAL_FAILURE(test::MakeStoreTarget(GetParam(), postgres, dir, target));
        db = MakeStorage(GetParam());
        ASSERT_TRUE(db->open(target)) << db->lastError().toStdString();
    }
    // Adds a user on the given host and returns the id that addUser writes back into `user`;
    // EXPECT rather than ASSERT, since a fatal assertion cannot return a value.
    qint64 person(const char* host)
    {
        User user{-1, QString::fromLatin1(host), QStringLiteral("N"), QStringLiteral("L")};
        EXPECT_EQ(db->addUser(user), Status::Ok) << db->lastError().toStdString();
        return user.id;
    }
    // Returns the id AddDepartment writes into `added`; on Duplicate the id stays -1, as the first
    // test shows.
    qint64 department(const char* name)
    {
        Department added{-1, QString::fromLatin1(name)};
        EXPECT_EQ(AddDepartment(*db, added), Status::Ok) << db->lastError().toStdString();
        return added.id;
    }
    // Lists departments as {id, name, member count}, and the tests expect them ordered by name,
    // e.g. Lab before Sales, Research before SALES.
    QList<Department> all()
    {
        QList<Department> result;
        EXPECT_EQ(Departments(*db, result), Status::Ok) << db->lastError().toStdString();
        return result;
    }
    std::optional<qint64> departmentOf(qint64 user)
    {
        std::optional<qint64> id;
        EXPECT_EQ(DepartmentOf(*db, user, id), Status::Ok) << db->lastError().toStdString();
        return id;
    }

    // Declared before `db`, so members are destroyed in reverse order and the store is closed
    // before PostgreSQL stops and the directory is removed.
    QTemporaryDir dir;
    test::PrivatePostgres postgres;
    QString target;
    std::unique_ptr<Storage> db;
};

TEST_P(DepartmentsTest, NamesAreUniqueFoldingAToZ)
{
    // Surrounding spaces are trimmed: the stored name is "Sales", and "SALES" then folds to the
    // same name.
    const qint64 sales = department(" Sales ");
    Department again{-1, QStringLiteral("SALES")};
    EXPECT_EQ(AddDepartment(*db, again), Status::Duplicate);
    EXPECT_EQ(again.id, -1);
    const qint64 lab = department("Lab");
    Department found;
    ASSERT_EQ(FindDepartment(*db, QStringLiteral("sales"), found), Status::Ok);
    EXPECT_EQ(found, (Department{sales, QStringLiteral("Sales"), 0}));
    EXPECT_EQ(FindDepartment(*db, QStringLiteral("Nowhere"), found), Status::NotFound);

    EXPECT_EQ(RenameDepartment(*db, lab, QStringLiteral("sales")), Status::Duplicate);
    // Renaming a department to its own name in other case is no clash, while the same name on
    // another department is Duplicate.
    EXPECT_EQ(RenameDepartment(*db, sales, QStringLiteral("SALES")), Status::Ok) << "its own name, in other case";
    EXPECT_EQ(RenameDepartment(*db, lab, QStringLiteral("Research")), Status::Ok);
    EXPECT_EQ(RenameDepartment(*db, 9999, QStringLiteral("Ghost")), Status::NotFound);
    EXPECT_EQ(all(), (QList<Department>{{lab, QStringLiteral("Research"), 0}, {sales, QStringLiteral("SALES"), 0}}));
}

TEST_P(DepartmentsTest, APersonIsInOneDepartmentAtMost)
{
    const qint64 anna = person("PC-1");
    const qint64 sales = department("Sales");
    const qint64 lab = department("Lab");
    EXPECT_EQ(departmentOf(anna), std::nullopt);
    ASSERT_EQ(SetDepartmentOf(*db, anna, sales), Status::Ok) << db->lastError().toStdString();
    EXPECT_EQ(departmentOf(anna), sales);
    // Setting a new department replaces the old membership, so Sales drops to 0 members and Lab
    // holds 1.
    ASSERT_EQ(SetDepartmentOf(*db, anna, lab), Status::Ok);
    EXPECT_EQ(departmentOf(anna), lab);
    EXPECT_EQ(all(), (QList<Department>{{lab, QStringLiteral("Lab"), 1}, {sales, QStringLiteral("Sales"), 0}}));
    ASSERT_EQ(SetDepartmentOf(*db, anna, std::nullopt), Status::Ok);
    EXPECT_EQ(departmentOf(anna), std::nullopt);

    // Unknown department or unknown user gives NotFound and leaves the membership untouched.
    EXPECT_EQ(SetDepartmentOf(*db, anna, 9999), Status::NotFound);
    EXPECT_EQ(departmentOf(anna), std::nullopt) << "an unknown department changes nothing";
    EXPECT_EQ(SetDepartmentOf(*db, 9999, sales), Status::NotFound);
    std::optional<qint64> none;
    EXPECT_EQ(DepartmentOf(*db, 9999, none), Status::NotFound);
}

TEST_P(DepartmentsTest, AMergeMovesEveryMemberAndRemovesTheOldDepartment)
{
    const qint64 anna = person("PC-1");
    const qint64 bruno = person("PC-2");
    const qint64 carla = person("PC-3");
    const qint64 sales = department("Sales");
    const qint64 shop = department("Shop");
    ASSERT_EQ(SetDepartmentOf(*db, anna, shop), Status::Ok);
    ASSERT_EQ(SetDepartmentOf(*db, bruno, shop), Status::Ok);
    ASSERT_EQ(SetDepartmentOf(*db, carla, sales), Status::Ok);

    // MergeDepartments(from, into): an unknown id on either side is NotFound, and merging a
    // department into itself succeeds without change, as the counts 1 and 2 confirm.
    EXPECT_EQ(MergeDepartments(*db, shop, 9999), Status::NotFound);
    EXPECT_EQ(MergeDepartments(*db, 9999, sales), Status::NotFound);
    EXPECT_EQ(MergeDepartments(*db, sales, sales), Status::Ok);
    EXPECT_EQ(all(), (QList<Department>{{sales, QStringLiteral("Sales"), 1}, {shop, QStringLiteral("Shop"), 2}}));

    // Shop's two members join Carla in Sales, giving 3, and Shop itself is removed.
    ASSERT_EQ(MergeDepartments(*db, shop, sales), Status::Ok) << db->lastError().toStdString();
    EXPECT_EQ(all(), (QList<Department>{{sales, QStringLiteral("Sales"), 3}}));
    for (const qint64 member : {anna, bruno, carla})
        EXPECT_EQ(departmentOf(member), sales);
    // The old name is free again.
    EXPECT_GT(department("Shop"), 0);
}

// A CSV import stored whole: people added and renamed (a self-enrolled one
// named at last), departments added once, memberships set; the same file
// again changes nothing; a file with an error stores nothing.
TEST_P(DepartmentsTest, AnImportIsStoredWholeAndTheSameFileAgainChangesNothing)
{
    // The trailing true marks a self-enrolled user whose name is its host; the import must rename
    // it and clear that flag.
    User enrolled{-1, QStringLiteral("PC-3"), QStringLiteral("PC-3"), QString(), true};
    ASSERT_EQ(db->addUser(enrolled), Status::Ok);
    const qint64 bruno = person("PC-2");
    const qint64 shop = department("Shop");
    ASSERT_EQ(SetDepartmentOf(*db, bruno, shop), Status::Ok);

    // "pc-2" and "SALES" differ only in case from stored names, so they match PC-2 and the Sales
    // of the first row rather than adding new entries.
    const ImportPreview preview = ReadPeopleCsv("host,name,last_name,department\n"
                                                "PC-1,Anna,Rossi,Sales\n"
                                                "pc-2,Bruno,Bianchi,SALES\n"
                                                "PC-3,Carla,Verdi,\n");
    ASSERT_EQ(preview.errors, QList<ImportError>());
    ImportOutcome outcome;
    ASSERT_EQ(ApplyPeopleImport(*db, preview, outcome), Status::Ok) << db->lastError().toStdString();
    EXPECT_EQ(outcome, (ImportOutcome{1, 2, 0, 1}));
    Department sales;
    ASSERT_EQ(FindDepartment(*db, QStringLiteral("sales"), sales), Status::Ok);
    EXPECT_EQ(sales.name, QStringLiteral("Sales")) << "named as its first row writes it";
    QList<User> users;
    ASSERT_EQ(db->users(users), Status::Ok);
    // Three users, not four: the lowercase host matched Bruno. The order follows insertion: PC-3,
    // PC-2, then the new PC-1.
    ASSERT_EQ(users.size(), 3);
    EXPECT_EQ(
        users[0], (User{enrolled.id, QStringLiteral("PC-3"), QStringLiteral("Carla"), QStringLiteral("Verdi"), false}));
    EXPECT_EQ(
        users[1], (User{bruno, QStringLiteral("PC-2"), QStringLiteral("Bruno"), QStringLiteral("Bianchi"), false}));
    EXPECT_EQ(users[2].host, QStringLiteral("PC-1"));
    // Carla's empty department cell leaves her in no department.
    EXPECT_EQ(departmentOf(users[0].id), std::nullopt);
    EXPECT_EQ(departmentOf(bruno), sales.id);
    EXPECT_EQ(departmentOf(users[2].id), sales.id);

    // The same preview again must store nothing new; every row now matches what is stored.
    ASSERT_EQ(ApplyPeopleImport(*db, preview, outcome), Status::Ok) << db->lastError().toStdString();
    EXPECT_EQ(outcome, (ImportOutcome{0, 0, 3, 0}));

    // Without the column, memberships stay as they are.
    ASSERT_EQ(ApplyPeopleImport(*db, ReadPeopleCsv("host,name,last_name\nPC-1,Anna,Rossi\n"), outcome), Status::Ok);
    EXPECT_EQ(outcome, (ImportOutcome{0, 0, 1, 0}));
    EXPECT_EQ(departmentOf(users[2].id), sales.id);

    // The second row's "=1" name is the one error; the valid PC-9 row and its Lab department must
    // not be stored either.
    const ImportPreview bad = ReadPeopleCsv("host,name,last_name,department\nPC-9,Zoe,Verdi,Lab\nPC-10,=1,,\n");
    ASSERT_EQ(bad.errors.size(), 1);
    EXPECT_EQ(ApplyPeopleImport(*db, bad, outcome), Status::Failed);
    User none;
    EXPECT_EQ(db->findUserByHost(QStringLiteral("PC-9"), none), Status::NotFound);
    Department lab;
    EXPECT_EQ(FindDepartment(*db, QStringLiteral("Lab"), lab), Status::NotFound);
}

// Names each instance Sqlite or Postgres; any kind other than Sqlite is labelled Postgres.
const auto StoreName = [](const ::testing::TestParamInfo<StorageKind>& store) {
    return std::string(store.param == StorageKind::Sqlite ? "Sqlite" : "Postgres");
};
INSTANTIATE_TEST_SUITE_P(
    Stores, DepartmentsTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres), StoreName);

} // namespace
