// The audit log on both stores: entries appended with their chain, read
// back through filters, refused alteration, and a chain check that finds an
// entry altered or removed by hand.
#include <QTemporaryDir>
#include <QTimeZone>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "server/audit/auditlog.h"
#include "server/storage.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/storetarget.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::server::audit;
using Status = Storage::Status;

// Fixture that runs each test once per store kind. SetUp builds the store target, which is a libpq
// connection string for Postgres and a file path for SQLite (byHand opens it both ways). It then
// opens a fresh Storage on that target.
class AuditLogTest : public ::testing::TestWithParam<StorageKind> {
protected:
    void SetUp() override
    {
        // A fatal failure inside MakeStoreTarget only returns from that helper. Wrapping it here
        // makes SetUp return too, so no store is opened on an unset target.
        ASSERT_NO_FATAL_FAILURE(test::MakeStoreTarget(GetParam(), postgres, dir, target));
        db = MakeStorage(GetParam());
        ASSERT_TRUE(db->open(target)) << db->lastError().toStdString();
    }
    // Appends an entry with a loopback address, the given `after` text and a fixed default time of
    // 09:00 UTC, and returns it. The tests then read its id, hash and `at` from the returned copy,
    // which holds only because AppendAudit fills them into the entry it is passed.
    AuditEntry append(const char* actor, const char* action, const char* subject, const QString& after = {},
        const QDateTime& at = QDateTime(QDate(2026, 12, 14), QTime(9, 0), QTimeZone::utc()))
    {
        AuditEntry entry = NewEntry(QString::fromLatin1(actor), QStringLiteral("127.0.0.1"),
            QString::fromLatin1(action), QString::fromLatin1(subject));
        entry.after = after;
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // that return void.
        EXPECT_EQ(AppendAudit(*db, entry, at), Status::Ok) << db->lastError().toStdString();
        return entry;
    }
    // Runs `sql` outside the server, as someone with the store's files or
    // its database account: "ok", else the store's error.
    QString byHand(const QByteArray& sql)
    {
        // Postgres path: opens a separate libpq connection, so the statement never passes through
        // the Storage object. For a string holding several statements, PQexec reports the status
        // of the last one. Only PGRES_COMMAND_OK counts as "ok", so a statement that returns rows
        // would be reported through the error text.
        if (GetParam() == StorageKind::Postgres) {
            PGconn* conn = PQconnectdb(target.toUtf8().constData());
            PGresult* result = PQexec(conn, sql.constData());
            QString outcome = PQresultStatus(result) == PGRES_COMMAND_OK ? QStringLiteral("ok")
                                                                         : QString::fromUtf8(PQerrorMessage(conn));
            // Both the result and the connection are released before returning, whatever the
            // outcome.
            PQclear(result);
            PQfinish(conn);
            return outcome;
        }
        sqlite3* file = nullptr;
        // SQLite path: opens the same database file with a separate handle, again outside the
        // Storage object.
        sqlite3_open(target.toUtf8().constData(), &file);
        char* error = nullptr;
        // sqlite3_exec runs the semicolon-separated statements in turn and stops at the first
        // error, whose message it allocates into `error`. sqlite3_free accepts the null left on
        // success.
        const int rc = sqlite3_exec(file, sql.constData(), nullptr, nullptr, &error);
        QString outcome = rc == SQLITE_OK ? QStringLiteral("ok") : QString::fromUtf8(error);
        sqlite3_free(error);
        sqlite3_close(file);
        return outcome;
    }
    // What someone editing the store by hand does first.
    QByteArray lifted() const
    {
        // Removes the store's guards before a manual edit. On Postgres it disables the user
        // triggers of audit_log; on SQLite it drops the two triggers that refuse UPDATE and
        // DELETE. The trailing "; " lets a test append its own statement directly.
        return GetParam() == StorageKind::Postgres
            ? "ALTER TABLE audit_log DISABLE TRIGGER USER; "
            : "DROP TRIGGER audit_log_no_update; DROP TRIGGER audit_log_no_delete; ";
    }

    // `db` is declared last and so destroyed first, which closes the storage before the temporary
    // folder or the private Postgres behind the target goes away.
    QTemporaryDir dir;
    test::PrivatePostgres postgres;
    QString target;
    std::unique_ptr<Storage> db;
};

// Covers the chain from empty to two entries: the hash links, the UTC timestamp format, ascending
// ids, newest-first reading with a total, and a check whose head is the last hash.
TEST_P(AuditLogTest, EntriesChainAndReadBackNewestFirst)
{
    ChainCheck check;
    // On an empty log the check succeeds, counts zero entries and reports the chain intact.
    ASSERT_EQ(CheckAuditChain(*db, check), Status::Ok);
    EXPECT_TRUE(check.intact());
    EXPECT_EQ(check.entries, 0);

    const AuditEntry first = append("Anna", "signin", "Anna");
    const AuditEntry second = append("Anna", "person.add", "PC-1", QStringLiteral(R"({"name":"Bruno"})"));
    // The first entry chains from a string of 64 '0' characters. Each later entry chains from the
    // hash of the one before it, so altering or removing any entry changes what the next one
    // should hold.
    EXPECT_EQ(first.hash, AuditHash(QString(64, QLatin1Char('0')), first));
    EXPECT_EQ(second.hash, AuditHash(first.hash, second));
    // The time is stored as UTC in ISO form with milliseconds and a trailing Z, so 09:00 becomes
    // "…T09:00:00.000Z".
    EXPECT_EQ(first.at, QStringLiteral("2026-12-14T09:00:00.000Z"));
    EXPECT_LT(first.id, second.id);

    QList<AuditEntry> read;
    qint64 total = 0;
    ASSERT_EQ(ReadAudit(*db, {}, read, total), Status::Ok) << db->lastError().toStdString();
    EXPECT_EQ(total, 2);
    // The list comparison uses AuditEntry equality, so every field written must come back
    // unchanged, in newest-first order.
    EXPECT_EQ(read, (QList<AuditEntry>{second, first}));
    ASSERT_EQ(CheckAuditChain(*db, check), Status::Ok);
    EXPECT_TRUE(check.intact());
    EXPECT_EQ(check.entries, 2);
    // `head` is the hash of the newest entry, the value the next append will chain from.
    EXPECT_EQ(check.head, second.hash);
}

// Five entries an hour apart, from 08:00 to 12:00. Each query resets to defaults and changes one
// filter, and results come back newest first.
TEST_P(AuditLogTest, FiltersFindWhatTheyNameAndPagesCount)
{
    // Builds 2026-12-14 at the given hour in UTC.
    const auto at = [](int hour) { return QDateTime(QDate(2026, 12, 14), QTime(hour, 0), QTimeZone::utc()); };
    append("Anna", "signin", "Anna", {}, at(8));
    append("Anna", "person.add", "PC-1", QStringLiteral("Bruno 100%"), at(9));
    append("bruno", "person.remove", "PC-2", {}, at(10));
    append("Bruno", "account.role", "Carla", QStringLiteral("auditor"), at(11));
    append("Carla", "signin.failed", "Carla", {}, at(12));
    // Runs a query, checks the total the store reports, and returns only the actions found, in the
    // order read.
    const auto actions = [this](const AuditQuery& query, qint64 expectedTotal) {
        QList<AuditEntry> read;
        qint64 total = 0;
        EXPECT_EQ(ReadAudit(*db, query, read, total), Status::Ok) << db->lastError().toStdString();
        EXPECT_EQ(total, expectedTotal);
        QStringList found;
        for (const AuditEntry& entry : std::as_const(read))
            found << entry.action;
        return found;
    };
    AuditQuery query;
    // The actor filter ignores case: "BRUNO" matches both the lower-case and the capitalised
    // actor. The results are account.role (11:00) then person.remove (10:00).
    query.actor = QStringLiteral("BRUNO");
    EXPECT_EQ(actions(query, 2), (QStringList{QStringLiteral("account.role"), QStringLiteral("person.remove")}));
    query = {};
    // The action filter is not an exact match: "person." matches both person actions.
    query.action = QStringLiteral("person.");
    EXPECT_EQ(actions(query, 2), (QStringList{QStringLiteral("person.remove"), QStringLiteral("person.add")}));
    query = {};
    // For the same reason, "signin" also returns "signin.failed".
    query.action = QStringLiteral("signin");
    EXPECT_EQ(actions(query, 2), (QStringList{QStringLiteral("signin.failed"), QStringLiteral("signin")}));
    query = {};
    // The text filter finds the one entry whose `after` holds "100%". No other entry contains
    // "100".
    query.text = QStringLiteral("100%");
    EXPECT_EQ(actions(query, 1), QStringList{QStringLiteral("person.add")});
    query = {};
    // Text matching ignores case. "carla" finds the two entries whose subject is "Carla".
    query.text = QStringLiteral("carla");
    EXPECT_EQ(actions(query, 2), (QStringList{QStringLiteral("signin.failed"), QStringLiteral("account.role")}));
    query = {};
    // `from` is inclusive and `before` exclusive: 09:00 and 10:00 are in, 11:00 is out.
    query.from = QStringLiteral("2026-12-14T09:00:00.000Z");
    query.before = QStringLiteral("2026-12-14T11:00:00.000Z");
    EXPECT_EQ(actions(query, 2), (QStringList{QStringLiteral("person.remove"), QStringLiteral("person.add")}));
    query = {};
    // Newest-first order is signin.failed, account.role, person.remove, person.add, signin. Offset
    // 2 with limit 2 returns the third and fourth, while `total` still counts all 5 matches rather
    // than the page.
    query.limit = 2;
    query.offset = 2;
    EXPECT_EQ(actions(query, 5), (QStringList{QStringLiteral("person.remove"), QStringLiteral("person.add")}));
    // A limit of 0 means no limit, so all five come back.
    query.limit = 0;
    query.offset = 0;
    EXPECT_EQ(actions(query, 5).size(), 5);
}

// Audited stores a change and its audit entry together. The status returned is the change's, or
// Failed when the entry cannot be stored, and a failed entry undoes the change.
TEST_P(AuditLogTest, AChangeIsStoredWithItsEntryOrNotAtAll)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    User user{-1, QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi")};
    // The callback gets the entry before it is written (unused here). Its Status decides whether
    // anything is kept.
    ASSERT_EQ(Audited(*db, NewEntry(QStringLiteral("Admin"), {}, QStringLiteral("person.add"), user.host), now,
                  [&](AuditEntry&) { return db->addUser(user); }),
        Status::Ok);
    // The same computer again: refused, and no entry says otherwise.
    User again{-1, QStringLiteral("pc-1"), QStringLiteral("Other"), QString()};
    // "pc-1" clashes with "PC-1", so host uniqueness ignores case. The change's Duplicate comes
    // back unchanged, and the test relies on no entry being kept for it.
    EXPECT_EQ(Audited(*db, NewEntry(QStringLiteral("Admin"), {}, QStringLiteral("person.add"), again.host), now,
                  [&](AuditEntry&) { return db->addUser(again); }),
        Status::Duplicate);
    // A change whose entry cannot be stored is not kept either.
    ASSERT_EQ(byHand("DROP TABLE audit_log"), QStringLiteral("ok"));
    User third{-1, QStringLiteral("PC-3"), QStringLiteral("Carla"), QString()};
    // With audit_log dropped by hand the entry cannot be written, so Audited reports Failed even
    // though addUser alone would have succeeded.
    EXPECT_EQ(Audited(*db, NewEntry(QStringLiteral("Admin"), {}, QStringLiteral("person.add"), third.host), now,
                  [&](AuditEntry&) { return db->addUser(third); }),
        Status::Failed);
    // Only the first user remains. Neither the duplicate nor the user whose entry failed was kept,
    // so the change was rolled back with its entry.
    QList<User> users;
    ASSERT_EQ(db->users(users), Status::Ok) << db->lastError().toStdString();
    ASSERT_EQ(users.size(), 1);
    EXPECT_EQ(users[0].host, QStringLiteral("PC-1"));
}

// Four entries. Alteration through the server's own connection is refused, while a hand edit with
// the guards lifted is caught by the chain check at the altered entry.
TEST_P(AuditLogTest, TheServerCannotAlterAnEntryAndTheChainShowsAHandThatDid)
{
    append("Anna", "signin", "Anna");
    const AuditEntry second = append("Anna", "person.add", "PC-1", QStringLiteral("Bruno"));
    append("Anna", "person.add", "PC-2", QStringLiteral("Carla"));
    append("Anna", "person.add", "PC-3", QStringLiteral("Dario"));
    // Through the store's own connection, as a fault of the server would try.
    EXPECT_EQ(db->query("UPDATE audit_log SET after = 'Mallory' WHERE id = $1", {second.id}), Status::Failed);
    // The refusal comes from the store itself, and its error text names "append-only". The DELETE
    // below is refused the same way.
    EXPECT_TRUE(db->lastError().contains(QLatin1String("append-only"))) << db->lastError().toStdString();
    EXPECT_EQ(db->query("DELETE FROM audit_log WHERE id = $1", {second.id}), Status::Failed);
    // Refused attempts leave the chain intact.
    ChainCheck check;
    ASSERT_EQ(CheckAuditChain(*db, check), Status::Ok);
    EXPECT_TRUE(check.intact());

    // By hand, the guard lifted: an altered entry breaks the chain there.
    ASSERT_EQ(byHand(lifted() + "UPDATE audit_log SET after = 'Mallory' WHERE id = " + QByteArray::number(second.id)),
        QStringLiteral("ok"));
    // A broken chain is still a successful check (Status::Ok). The break is reported through
    // `check`: `brokenAt` is the altered entry, whose content no longer matches its hash, and
    // `entries` still counts all four.
    ASSERT_EQ(CheckAuditChain(*db, check), Status::Ok);
    EXPECT_FALSE(check.intact());
    EXPECT_EQ(check.brokenAt, second.id);
    EXPECT_EQ(check.entries, 4);
}

// Removing the middle of three entries by hand leaves the third chaining from a hash that is no
// longer present.
TEST_P(AuditLogTest, AnEntryRemovedByHandBreaksTheChainAtTheNext)
{
    append("Anna", "signin", "Anna");
    const AuditEntry second = append("Anna", "person.add", "PC-1");
    const AuditEntry third = append("Anna", "person.add", "PC-2");
    ASSERT_EQ(
        byHand(lifted() + "DELETE FROM audit_log WHERE id = " + QByteArray::number(second.id)), QStringLiteral("ok"));
    // The break shows at the entry after the removed one, and only two entries are counted.
    ChainCheck check;
    ASSERT_EQ(CheckAuditChain(*db, check), Status::Ok);
    EXPECT_EQ(check.brokenAt, third.id);
    EXPECT_EQ(check.entries, 2);
    // The server, opened again, keeps the log append-only.
    db = MakeStorage(GetParam());
    ASSERT_TRUE(db->open(target)) << db->lastError().toStdString();
    EXPECT_EQ(db->query("DELETE FROM audit_log", {}), Status::Failed);
}

// Runs the suite once per store kind. The name generator gives each test a readable Sqlite or
// Postgres suffix.
INSTANTIATE_TEST_SUITE_P(Stores, AuditLogTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres),
    [](const ::testing::TestParamInfo<StorageKind>& store) {
        return std::string(store.param == StorageKind::Postgres ? "Postgres" : "Sqlite");
    });

} // namespace
