// The store's people following the directory, on both stores: a first sync,
// renames, moves, departures and returns, computers changing hands with
// past reports staying where they were billed, skipped entries, dry runs,
// and a sync the store cannot finish leaving nothing behind.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "server/audit/auditlog.h"
#include "server/directory/directoryschedule.h"
#include "server/directory/directorysync.h"
#include "server/storage.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/storetarget.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::server::directory;
using Status = Storage::Status;
using Kind = SyncChange::Kind;

// The branch every listed person's DN sits under. UsedBy builds its user DNs on it too, so a
// computer names a listed person only when both DNs come from this same base.
const QString Base = QStringLiteral("ou=people,dc=example,dc=test");

// Person n gets login "personN", names "GivenN SurnameN" and a matching mail. A null department
// falls back to "Department n%4", so Listed(7) is in Department 3. Any non-null string, even an
// empty one, is used as given.
DirectoryPerson Listed(int n, const QString& department = {})
{
    const QString number = QString::number(n);
    return DirectoryPerson{QStringLiteral("uid=person%1,%2").arg(number, Base), QStringLiteral("person") + number,
        QStringLiteral("Given") + number, QStringLiteral("Surname") + number,
        QStringLiteral("person%1@example.test").arg(number),
        department.isNull() ? QStringLiteral("Department %1").arg(n % 4) : department};
}

// Gives persons 0 to count-1. Their departments are "Department 0" up to "Department 3", so 20
// people bring four departments and 3 people bring three, which the department counts below rely
// on.
DirectoryListing People(int count)
{
    DirectoryListing listing;
    for (int i = 0; i < count; ++i)
        listing.people.append(Listed(i));
    return listing;
}

// The user DN is built the same way Listed builds it, so UsedBy("PC-3", 2) points at person2's
// entry.
DirectoryComputer UsedBy(const char* name, int person)
{
    return DirectoryComputer{QString::fromLatin1(name), QStringLiteral("uid=person%1,%2").arg(person).arg(Base)};
}

// Parameterized on the store kind: every TEST_P below runs once on SQLite and once on Postgres,
// against a fresh store made in SetUp.
class DirectorySyncTest : public ::testing::TestWithParam<StorageKind> {
protected:
    // MakeStoreTarget fills `target` with what db->open takes for the kind: a file under `dir` for
    // SQLite, or connection details of the private Postgres. A fatal failure there ends the test
    // before any store is opened.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(test::MakeStoreTarget(GetParam(), postgres, dir, target));
        db = MakeStorage(GetParam());
        ASSERT_TRUE(db->open(target)) << db->lastError().toStdString();
    }

    // Each sync is requested by "anna" from a fixed address and directory URI, at the fixture's
    // `now`. Tests move `now` before calling so that departure times and later runs fall at a
    // known moment. The outcome is returned even when the status differs from `expected`.
    SyncOutcome sync(const DirectoryListing& listing, SyncMode mode = SyncMode::Apply, Status expected = Status::Ok)
    {
        SyncOutcome outcome;
        const SyncRequest request{
            QStringLiteral("anna"), QStringLiteral("127.0.0.1"), QStringLiteral("ldaps://directory.example.test"), now};
        EXPECT_EQ(SyncDirectory(*db, listing, request, mode, outcome), expected) << db->lastError().toStdString();
        return outcome;
    }

    // Everyone by login (or by computer, for people without one).
    QMap<QString, User> people()
    {
        // A second user with the same key replaces the first in the map. The tests compare whole
        // maps, so they keep keys unique.
        QList<User> users;
        EXPECT_EQ(db->users(users), Status::Ok);
        QMap<QString, User> byKey;
        for (const User& user : users)
            byKey.insert(user.login.isEmpty() ? user.host : user.login, user);
        return byKey;
    }

    QString departmentOf(qint64 userId)
    {
        QString name;
        // The callback returns false to stop after the first row. A user without a department
        // yields no row and an empty name.
        db->query("SELECT d.name FROM users u JOIN departments d ON d.id = u.department_id WHERE u.id = $1", {userId},
            [&name](const SqlRow& row) {
                name = row.text(0);
                return false;
            });
        return name;
    }

    qint64 count(const QByteArray& table)
    {
        // Stays -1 if the query yields no row. `table` is pasted into the SQL, so callers pass
        // fixed table names only.
        qint64 rows = -1;
        db->query("SELECT COUNT(*) FROM " + table, {}, [&rows](const SqlRow& row) {
            rows = row.integer(0);
            return false;
        });
        return rows;
    }

    // Stores a one-page report on `host` for `userId`. The job number also sets the start seconds,
    // so job 3 starts at "09:00:03" and reports stay distinct. Returns the same userId it was
    // given.
    qint64 report(qint64 userId, const char* host, int job)
    {
        Report r;
        r.userId = userId;
        r.jobId = job;
        r.pages = 1;
        r.printer = QStringLiteral("HP");
        r.host = QString::fromLatin1(host);
        r.document = QStringLiteral("doc");
        r.startDate = QStringLiteral("2026-12-14");
        r.startTime = QStringLiteral("09:00:%1").arg(job, 2, 10, QLatin1Char('0'));
        r.received = QStringLiteral("2026-12-14T09:00:00.000Z");
        EXPECT_EQ(db->addReport(r), Status::Ok) << db->lastError().toStdString();
        return userId;
    }

    // Who each report of `host` is billed to, in the order stored.
    QList<qint64> billed(const char* host)
    {
        QList<qint64> ids;
        // Ordering by id gives the order the reports were added, which lets the tests say which
        // report went to whom.
        db->query("SELECT user_id FROM reports WHERE host = $1 ORDER BY id", {QString::fromLatin1(host)},
            [&ids](const SqlRow& row) {
                ids.append(row.integer(0));
                return true;
            });
        return ids;
    }

    // Runs `sql` with the store's own connection details, outside the server.
    void byHand(const QByteArray& sql)
    {
        // Opens a separate connection on each call, so the statement runs outside the Storage
        // object's own connection. For Postgres, `target` is used as the connection string; for
        // SQLite, as the database file path.
        if (GetParam() == StorageKind::Postgres) {
            PGconn* conn = PQconnectdb(target.toUtf8().constData());
            PGresult* result = PQexec(conn, sql.constData());
            EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(conn);
            PQclear(result);
            PQfinish(conn);
            return;
        }
        sqlite3* file = nullptr;
        sqlite3_open(target.toUtf8().constData(), &file);
        EXPECT_EQ(sqlite3_exec(file, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(file);
        sqlite3_close(file);
    }

    // Only the audit entries of whole syncs. Tests count them to see which runs left a record.
    QList<audit::AuditEntry> syncEntries()
    {
        QList<audit::AuditEntry> entries;
        qint64 total = 0;
        audit::AuditQuery query;
        query.action = QStringLiteral("directory.sync");
        query.limit = 0;
        EXPECT_EQ(audit::ReadAudit(*db, query, entries, total), Status::Ok);
        return entries;
    }

    // `postgres` and `dir` back the two store kinds and live as long as the test. `now` starts at
    // 10:00 UTC on a fixed day.
    test::PrivatePostgres postgres;
    QTemporaryDir dir;
    QString target;
    std::unique_ptr<Storage> db;
    QDateTime now = QDateTime(QDate(2026, 12, 14), QTime(10, 0), QTimeZone::utc());
};

TEST_P(DirectorySyncTest, AFirstSyncAddsEveryoneAndTheNextWithNothingNewWritesNothing)
{
    // 20 people plus two entries that must not count: one without a login, and person3 again under
    // another DN. Written as "PERSON3", the duplicate is still caught, so logins are compared
    // without regard to case.
    DirectoryListing listing = People(20);
    // Neither an entry without a login nor a second entry of one login is a person.
    listing.people.append(
        DirectoryPerson{QStringLiteral("cn=printer-admin,") + Base, {}, QStringLiteral("Printer"), {}, {}, {}});
    DirectoryPerson twice = Listed(3);
    twice.dn = QStringLiteral("uid=person3,ou=old,dc=example,dc=test");
    twice.login = QStringLiteral("PERSON3");
    listing.people.append(twice);

    // Expected: 20 added, 4 departments (n%4 for n = 0..19), and 2 skipped for the two odd
    // entries.
    const SyncOutcome first = sync(listing);
    EXPECT_EQ(first.added, 20);
    EXPECT_EQ(first.departmentsAdded, 4);
    EXPECT_EQ(first.skipped, 2);
    EXPECT_EQ(first.changed + first.left + first.computers + first.unchanged, 0);
    const QMap<QString, User> stored = people();
    ASSERT_EQ(stored.size(), 20);
    const User seven = stored.value(QStringLiteral("person7"));
    EXPECT_EQ(seven.name, QStringLiteral("Given7"));
    EXPECT_EQ(seven.lastName, QStringLiteral("Surname7"));
    EXPECT_EQ(seven.mail, QStringLiteral("person7@example.test"));
    EXPECT_TRUE(seven.host.isEmpty());
    EXPECT_TRUE(seven.leftAt.isEmpty());
    EXPECT_FALSE(seven.enrolled);
    EXPECT_EQ(departmentOf(seven.id), QStringLiteral("Department 3"));

    // One entry for the whole sync: its counts, and each change in the details.
    QList<audit::AuditEntry> entries = syncEntries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].actor, QStringLiteral("anna"));
    EXPECT_EQ(entries[0].subject, QStringLiteral("ldaps://directory.example.test"));
    // The entry's `after` holds the outcome's summary counts; the per-person lines sit in the
    // details, read through FindAuditEntry.
    EXPECT_EQ(entries[0].after, first.counts());
    audit::AuditEntry whole;
    ASSERT_EQ(audit::FindAuditEntry(*db, entries[0].id, whole), Status::Ok);
    EXPECT_TRUE(whole.details.contains(QStringLiteral("added person7: Given7 Surname7 (person7) "
                                                      "<person7@example.test>, Department 3\n")))
        << whole.details.toStdString();
    EXPECT_TRUE(whole.details.contains(QStringLiteral("skipped PERSON3: listed twice")));
    audit::ChainCheck chain;
    ASSERT_EQ(audit::CheckAuditChain(*db, chain), Status::Ok);
    EXPECT_TRUE(chain.intact());

    // The same listing again: nothing to write, and nothing written.
    const qint64 walBefore = QFileInfo(target + QStringLiteral("-wal")).size();
    // Moved an hour on so that any time-stamped write would show as a difference in the stored
    // users.
    now = now.addSecs(3600);
    const SyncOutcome second = sync(listing);
    EXPECT_TRUE(second.changesNothing());
    EXPECT_EQ(second.unchanged, 20);
    EXPECT_EQ(people(), stored);
    EXPECT_EQ(syncEntries().size(), 1);
    EXPECT_EQ(count("departments"), 4);
    if (GetParam() == StorageKind::Sqlite) {
        EXPECT_EQ(QFileInfo(target + QStringLiteral("-wal")).size(), walBefore);
    }
}

TEST_P(DirectorySyncTest, RenamesMovesDeparturesAndReturnsAreFollowedAndWhoLeftKeepsTheirReports)
{
    sync(People(10));
    const QMap<QString, User> before = people();
    // A report billed to person3 on PC-3, to check it stays with them after they leave the
    // directory.
    report(before.value(QStringLiteral("person3")).id, "PC-3", 1);

    // The edits are made before removeAt(3), so indices 4 and 5 still mean person4 and person5.
    // Three people change (1, 2, 4). Person5's cleared department counts as no change, which
    // leaves 6 unchanged: 0, 5, 6, 7, 8, 9.
    DirectoryListing changed = People(10);
    changed.people[1].givenName = QStringLiteral("Renamed");
    changed.people[2].department = QStringLiteral("Department New");
    changed.people[4].mail = QStringLiteral("four@example.test");
    changed.people[5].department.clear(); // no attribute: the department stays
    changed.people.removeAt(3);
    now = now.addDays(1);
    const SyncOutcome outcome = sync(changed);
    EXPECT_EQ(outcome.changed, 3);
    EXPECT_EQ(outcome.left, 1);
    EXPECT_EQ(outcome.departmentsAdded, 1);
    EXPECT_EQ(outcome.unchanged, 6);
    EXPECT_EQ(outcome.added, 0);
    const QStringList lines = outcome.details().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains(QStringLiteral("changed person1: Given1 Surname1 (person1) <person1@example.test>, "
                                              "Department 1 -> Renamed Surname1 (person1) <person1@example.test>, "
                                              "Department 1")))
        << outcome.details().toStdString();
    EXPECT_TRUE(lines.contains(
        QStringLiteral("left person3: Given3 Surname3 (person3) <person3@example.test>, Department 3 -> left")));

    QMap<QString, User> after = people();
    ASSERT_EQ(after.size(), 10); // nobody removed
    EXPECT_EQ(after.value(QStringLiteral("person1")).name, QStringLiteral("Renamed"));
    EXPECT_EQ(departmentOf(after.value(QStringLiteral("person2")).id), QStringLiteral("Department New"));
    EXPECT_EQ(after.value(QStringLiteral("person4")).mail, QStringLiteral("four@example.test"));
    EXPECT_EQ(departmentOf(after.value(QStringLiteral("person5")).id), QStringLiteral("Department 1"));
    // The departure time is the sync's `now` in UTC ISO form with milliseconds.
    EXPECT_EQ(after.value(QStringLiteral("person3")).leftAt, now.toUTC().toString(Qt::ISODateWithMs));
    EXPECT_EQ(billed("PC-3"), QList<qint64>{before.value(QStringLiteral("person3")).id});
    // Still gone an hour later: the day they left stays.
    const QString left = after.value(QStringLiteral("person3")).leftAt;
    // An hour later, with the same listing, nothing changes and the recorded departure is kept.
    now = now.addSecs(3600);
    EXPECT_TRUE(sync(changed).changesNothing());
    EXPECT_EQ(people().value(QStringLiteral("person3")).leftAt, left);

    // Back in the directory: the same person again, not a new one.
    changed.people.append(Listed(3));
    const SyncOutcome back = sync(changed);
    EXPECT_EQ(back.changed, 1);
    EXPECT_EQ(back.added, 0);
    ASSERT_EQ(back.changes.size(), 1);
    EXPECT_EQ(back.changes[0].kind, Kind::Returned);
    after = people();
    EXPECT_TRUE(after.value(QStringLiteral("person3")).leftAt.isEmpty());
    EXPECT_EQ(after.value(QStringLiteral("person3")).id, before.value(QStringLiteral("person3")).id);
}

TEST_P(DirectorySyncTest, ComputersFollowTheDirectoryAndPastReportsStayWithWhoeverUsedThem)
{
    // Added by hand and self-enrolled before the directory came.
    User olga(-1, QStringLiteral("PC-1"), QStringLiteral("Olga"), QStringLiteral("Verdi"));
    // The test later compares olga.id and enrolled.id with the stored ids, so addUser fills in the
    // ids assigned to the passed users.
    ASSERT_EQ(db->addUser(olga), Status::Ok);
    User enrolled(-1, QStringLiteral("PC-2"), QStringLiteral("PC-2"), {}, true);
    ASSERT_EQ(db->addUser(enrolled), Status::Ok);
    report(olga.id, "PC-1", 1);
    report(enrolled.id, "PC-2", 2);

    DirectoryListing listing = People(4);
    // "pc-1" still matches the user on PC-1, whose stored host keeps its "PC-1" spelling. PC-4 is
    // refused because person2 already gets PC-3. PC-9 names a DN no listed person has.
    listing.computers = {UsedBy("pc-1", 0), UsedBy("PC-2", 1), UsedBy("PC-3", 2), UsedBy("PC-4", 2),
        DirectoryComputer{QStringLiteral("PC-9"), QStringLiteral("uid=nobody,") + Base}};
    const SyncOutcome first = sync(listing);
    // The people on PC-1 and PC-2 are the directory's person0 and person1 now,
    // reports and all; person2 gets PC-3, and has one computer here.
    EXPECT_EQ(first.added, 2);
    EXPECT_EQ(first.changed, 2);
    EXPECT_EQ(first.computers, 1);
    EXPECT_EQ(first.skipped, 2);
    QMap<QString, User> stored = people();
    ASSERT_EQ(stored.size(), 4);
    EXPECT_EQ(stored.value(QStringLiteral("person0")).id, olga.id);
    EXPECT_EQ(stored.value(QStringLiteral("person0")).name, QStringLiteral("Given0"));
    EXPECT_EQ(stored.value(QStringLiteral("person0")).host, QStringLiteral("PC-1"));
    EXPECT_EQ(stored.value(QStringLiteral("person1")).id, enrolled.id);
    EXPECT_FALSE(stored.value(QStringLiteral("person1")).enrolled);
    EXPECT_EQ(stored.value(QStringLiteral("person2")).host, QStringLiteral("PC-3"));
    EXPECT_TRUE(stored.value(QStringLiteral("person3")).host.isEmpty());
    const QString details = first.details();
    EXPECT_TRUE(details.contains(QStringLiteral("skipped PC-4: person2 has PC-3 here, and a person has one computer")))
        << details.toStdString();
    EXPECT_TRUE(details.contains(QStringLiteral("skipped PC-9: its user uid=nobody,") + Base));

    // PC-1 and PC-2 change hands with each other, PC-3 goes to person3.
    listing.computers = {UsedBy("PC-1", 1), UsedBy("PC-2", 0), UsedBy("PC-3", 3)};
    const SyncOutcome swapped = sync(listing);
    EXPECT_EQ(swapped.computers, 3);
    EXPECT_EQ(swapped.skipped, 0);
    EXPECT_EQ(swapped.unchanged, 4);
    User holder;
    ASSERT_EQ(db->findUserByHost(QStringLiteral("PC-1"), holder), Status::Ok);
    EXPECT_EQ(holder.login, QStringLiteral("person1"));
    ASSERT_EQ(db->findUserByHost(QStringLiteral("PC-3"), holder), Status::Ok);
    EXPECT_EQ(holder.login, QStringLiteral("person3"));
    EXPECT_TRUE(people().value(QStringLiteral("person2")).host.isEmpty());
    // What PC-1 printed before stays Olga's (person0); what it prints now is person1's.
    ASSERT_EQ(db->findUserByHost(QStringLiteral("PC-1"), holder), Status::Ok);
    // The new report on PC-1 goes to whoever holds PC-1 now.
    report(holder.id, "PC-1", 3);
    // Report 1 was billed to olga's id, which is person0's; report 3 to person1, whose id is
    // enrolled.id. Earlier reports are not moved to the new holder.
    EXPECT_EQ(billed("PC-1"), (QList<qint64>{olga.id, enrolled.id}));
    EXPECT_EQ(billed("PC-2"), QList<qint64>{enrolled.id});
}

TEST_P(DirectorySyncTest, ADryRunTellsWhatTheSyncWouldDoAndChangesNothing)
{
    sync(People(6));
    const QMap<QString, User> before = people();
    DirectoryListing changed = People(6);
    // After removeAt(0), index 0 is person1, who gets the new surname. So the run should show
    // person0 leaving, person6 added in a new department, and person1 changed.
    changed.people.removeAt(0);
    changed.people.append(Listed(6, QStringLiteral("Department New")));
    changed.people[0].surname = QStringLiteral("Moved");
    const SyncOutcome dry = sync(changed, SyncMode::DryRun);
    EXPECT_EQ(people(), before);
    EXPECT_EQ(count("departments"), 4);
    // Still one sync entry: the dry run wrote none.
    EXPECT_EQ(syncEntries().size(), 1);
    EXPECT_EQ(dry.added, 1);
    EXPECT_EQ(dry.changed, 1);
    EXPECT_EQ(dry.left, 1);
    EXPECT_EQ(dry.departmentsAdded, 1);
    // What the sync then does is what the dry run said.
    const SyncOutcome done = sync(changed);
    EXPECT_EQ(done.counts(), dry.counts());
    // The real run reports the same counts and the same list of changes the dry run predicted.
    EXPECT_EQ(done.changes, dry.changes);
    EXPECT_EQ(syncEntries().size(), 2);
}

TEST_P(DirectorySyncTest, ASyncTheStoreCannotFinishLeavesNothingOfIt)
{
    sync(People(3));
    const QMap<QString, User> before = people();
    // The store refuses one of the new people, late in the sync.
    byHand(GetParam() == StorageKind::Postgres
            ? "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN IF NEW.login = ''person40'' THEN"
              " RAISE EXCEPTION ''refused''; END IF; RETURN NEW; END';"
              " CREATE TRIGGER refuse BEFORE INSERT ON users FOR EACH ROW EXECUTE FUNCTION refuse();"
            : "CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.login = 'person40'"
              " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // This run would change person0, move person1 to a new department, mark person2 as left and
    // add persons 3 to 49. Person40 comes late among those inserts, after earlier writes in the
    // same run.
    DirectoryListing listing = People(50);
    listing.people[0].givenName = QStringLiteral("Changed");
    listing.people[1].department = QStringLiteral("Department New");
    listing.people.removeAt(2);
    sync(listing, SyncMode::Apply, Status::Failed);
    EXPECT_TRUE(db->lastError().contains(QStringLiteral("refused"))) << db->lastError().toStdString();
    // None of those earlier writes remain: same users, still three departments, and no new audit
    // entry, so the whole run is undone together.
    EXPECT_EQ(people(), before);
    EXPECT_EQ(count("departments"), 3);
    EXPECT_EQ(syncEntries().size(), 1);
}

// Syncs asked for from many threads at once (the console's connections, the
// timer): one runs at a time, each started one ends and says how it went,
// and the schedule ends cleanly. The directory here cannot be reached, so
// each sync fails fast and changes nothing.
TEST(DirectoryScheduleTest, SyncsAskedFromManyThreadsRunOneAtATime)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DirectorySettings settings;
    // Port 1 on the loopback address, with a 2-second timeout, so each attempt fails quickly.
    settings.uri = QStringLiteral("ldaps://127.0.0.1:1");
    settings.base = QStringLiteral("dc=example,dc=test");
    settings.timeoutSeconds = 2;
    std::mutex mutex;
    std::condition_variable ended;
    int notices = 0;
    int finished = 0;
    // Atomic because the four asker threads bump it without the mutex; `notices` and `finished`
    // are guarded by `mutex`.
    std::atomic<int> started = 0;
    {
        // The notice callback runs for each sync that ends. The schedule is destroyed when this
        // block closes, and `notices` is read only after that.
        DirectorySchedule schedule(
            settings, StorageKind::Sqlite, dir.filePath(QStringLiteral("server.db")), [&](const QString&) {
                const std::lock_guard lock(mutex);
                ++notices;
            });
        std::vector<std::thread> askers;
        for (int t = 0; t < 4; ++t) {
            askers.emplace_back([&] {
                for (int i = 0; i < 25; ++i) {
                    // syncNow returns whether this call started a sync. Calls made while one runs
                    // return false, and their callback is not counted as started.
                    const bool began
                        = schedule.syncNow(SyncMode::Apply, QStringLiteral("anna"), {}, [&](const SyncRun& run) {
                              EXPECT_FALSE(run.ok);
                              EXPECT_FALSE(run.why.isEmpty());
                              const std::lock_guard lock(mutex);
                              ++finished;
                              ended.notify_all();
                          });
                    if (began)
                        ++started;
                    (void)schedule.running();
                    (void)schedule.last();
                }
            });
        }
        for (std::thread& asker : askers)
            asker.join();
        std::unique_lock lock(mutex);
        // After the joins no more syncs can start, so waiting for `finished` to reach `started`
        // waits for the last started run to end.
        ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(30), [&] { return finished == started; }));
        lock.unlock();
        EXPECT_GE(started, 1);
        EXPECT_FALSE(schedule.running());
        ASSERT_TRUE(schedule.last());
        EXPECT_EQ(schedule.last()->actor, QStringLiteral("anna"));
        EXPECT_FALSE(schedule.last()->ok);
        // Once none runs, the next one starts.
        bool dryRunEnded = false;
        // With none running, the next request must be accepted; asserted so a refusal stops the
        // test.
        ASSERT_TRUE(schedule.syncNow(SyncMode::DryRun, QStringLiteral("bruno"), {}, [&](const SyncRun&) {
            const std::lock_guard held(mutex);
            dryRunEnded = true;
            ended.notify_all();
        }));
        lock.lock();
        ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(30), [&] { return dryRunEnded; }));
        lock.unlock();
        EXPECT_EQ(schedule.last()->actor, QStringLiteral("bruno"));
        EXPECT_EQ(schedule.last()->mode, SyncMode::DryRun);
    }
    // Each sync said how it went.
    EXPECT_EQ(notices, started + 1);
}

// Names the instances "Sqlite" and "Postgres" in the test output.
INSTANTIATE_TEST_SUITE_P(Stores, DirectorySyncTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres),
    [](const ::testing::TestParamInfo<StorageKind>& store) {
        return std::string(store.param == StorageKind::Postgres ? "Postgres" : "Sqlite");
    });

} // namespace
