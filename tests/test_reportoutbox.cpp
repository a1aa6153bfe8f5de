// The outbox file: kept across restarts, in order, and never a reason to
// stop when the disk is full or the file is damaged.
#include <csignal>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "monitor/reportoutbox.h"

using namespace corvessa;

namespace {

// Builds a report whose every field follows from the id, so a test can rebuild the expected report
// later from the id alone. For example, id 3 gives userId -1 (every third id), pages 6, colour
// false, host "PC3" and start time "10:00:13"; id 4 gives userId 104, pages 8, colour true and
// "10:00:14".
JobReport report(int id, const QByteArray& document = QByteArray())
{
    JobReport r;
    r.userId = id % 3 == 0 ? -1 : 100 + id;
    r.jobId = id;
    r.pages = id * 2;
    // The printer name carries quotes, a comma and a byte above 127, so a store that quoted, split
    // or re-encoded it would not give back the same bytes.
    r.printer = "HP \"Laser\", 2\xB0 piano";
    r.color = id % 2 == 0;
    r.host = "PC" + QByteArray::number(id);
    // isNull tells the default argument apart from an explicitly empty QByteArray(""): only the
    // null one gets the made-up name with CR LF in it, while "" stays empty, which is how job 4 in
    // the order test keeps an empty document.
    r.document = document.isNull() ? "Fattura\r\nn\xE8 " + QByteArray::number(id) + ".pdf" : document;
    r.startDate = "12/12/2026";
    r.startTime = "10:00:" + QByteArray::number(10 + id % 50);
    return r;
}

// Checks each field one by one, so a failure names the field that differs, and then compares the
// bodies built from both reports.
void expectSame(const JobReport& a, const JobReport& b)
{
    EXPECT_EQ(a.userId, b.userId);
    EXPECT_EQ(a.jobId, b.jobId);
    EXPECT_EQ(a.pages, b.pages);
    EXPECT_EQ(a.printer, b.printer);
    EXPECT_EQ(a.color, b.color);
    EXPECT_EQ(a.host, b.host);
    EXPECT_EQ(a.document, b.document);
    EXPECT_EQ(a.startDate, b.startDate);
    EXPECT_EQ(a.startTime, b.startTime);
    // What goes on the wire is byte for byte what would have gone the first time.
    EXPECT_EQ(JobReportBody(a), JobReportBody(b));
}

// Empties the file, oldest first, and says what it held.
QList<int> takeAllFromFile(const ReportOutbox& outbox)
{
    QList<int> ids;
    // A second outbox opened on the same path sees only what is in the file, not the entries the
    // given outbox still holds in memory, so this proves what actually reached the disk. Removing
    // through the copy also empties the file for any later reader.
    ReportOutbox copy(outbox.path());
    // oldest() gives null once nothing is left, which ends the loop.
    while (const ReportOutbox::Entry* entry = copy.oldest()) {
        ids.append(entry->report.jobId);
        copy.remove(entry->sequence);
    }
    return ids;
}

// Sorts what an outbox reports into two lists: Damaged details go to damaged, and every other kind
// goes to notKept.
struct Troubles {
    ReportOutbox::TroubleHandler handler()
    {
        // The lambda captures this, so the Troubles must outlive every outbox given this handler;
        // as a fixture member it does.
        return [this](ReportOutbox::Trouble trouble, const QString& detail) {
            (trouble == ReportOutbox::Trouble::Damaged ? damaged : notKept).append(detail);
        };
    }
    QStringList damaged;
    QStringList notKept;
};

class ReportOutboxTest : public ::testing::Test {
protected:
    QString path() const
    {
        // The file lies in the temporary folder, so each test starts without one and leaves
        // nothing behind.
        return dir.filePath(QStringLiteral("PendingReports.db"));
    }
    QStringList setAside() const
    {
        // Lists only the files set aside as damaged, found by the name pattern the outbox gives
        // them.
        return QDir(dir.path()).entryList({QStringLiteral("PendingReports.db.damaged-*")}, QDir::Files);
    }

    // The outbox's clock: a winter morning, an hour east of UTC.
    static QDateTime morning()
    {
        // QTimeZone(3600) is a fixed offset of one hour, so the UTC stamp does not depend on the
        // machine's zone or on daylight saving.
        return QDateTime(QDate(2026, 12, 12), QTime(9, 5, 7, 250), QTimeZone(3600));
    }

    QTemporaryDir dir;
    Troubles troubles;
};

TEST_F(ReportOutboxTest, EntriesAreStampedWithTheClocksTimeInUtc)
{
    {
        // The third argument is the outbox's clock; the inner scope closes the outbox before the
        // raw SQLite reader opens the file.
        ReportOutbox outbox(path(), troubles.handler(), [] { return morning(); });
        outbox.add(report(1));
    }
    sqlite3* db = nullptr;
    // Read-only, so reading the row cannot change the file the outbox left.
    ASSERT_EQ(sqlite3_open_v2(path().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT queued FROM pending_reports", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // 09:05:07.250 at one hour east becomes 08:05:07.250 in UTC; the milliseconds and the Z suffix
    // are both kept.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "2026-12-12T08:05:07.250Z");
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST_F(ReportOutboxTest, EntriesOutliveTheAgentInTheirOrder)
{
    {
        ReportOutbox outbox(path(), troubles.handler());
        // The folder exists, so the file opens and entries go to disk rather than to memory.
        ASSERT_TRUE(outbox.isDurable());
        for (int id = 1; id <= 6; ++id)
            outbox.add(report(id, id == 4 ? QByteArray("") : QByteArray()));
        // The second one is settled; the third's owed look-up found user 55.
        outbox.remove(outbox.oldest()->sequence + 1);
        outbox.setUser(outbox.oldest()->sequence + 2, 55);
    }
    // A new outbox on the same path after the first one's scope closed: only what was written to
    // the file can come back.
    ReportOutbox again(path(), troubles.handler());
    ASSERT_EQ(again.size(), 5);
    // Job 2 was removed before the restart, so it must not return; the rest keep the order they
    // were added in.
    const int expected[] = {1, 3, 4, 5, 6};
    for (const int id : expected) {
        const ReportOutbox::Entry* entry = again.oldest();
        ASSERT_NE(entry, nullptr);
        JobReport want = report(id, id == 4 ? QByteArray("") : QByteArray());
        // Job 3 was stored with userId -1 (3 is a multiple of 3); setUser changed it on disk to
        // 55.
        if (id == 3)
            want.userId = 55;
        expectSame(entry->report, want);
        again.remove(entry->sequence);
    }
    EXPECT_TRUE(again.isEmpty());
    // A further outbox finds the file empty, so each remove() was written through and not just
    // dropped from memory.
    EXPECT_TRUE(ReportOutbox(path()).isEmpty());
    EXPECT_TRUE(troubles.damaged.isEmpty());
    EXPECT_TRUE(troubles.notKept.isEmpty());
}

struct DamageCase {
    // Used as the test's name suffix through the naming lambda of the instantiation.
    const char* name;
    // Spoils the file that holds ten entries.
    void (*spoil)(const QString& path);
    // Whether at least one entry must come back from the spoiled file.
    bool someRecovered;
};

class ReportOutboxDamageTest : public ReportOutboxTest, public ::testing::WithParamInterface<DamageCase> { };

TEST_P(ReportOutboxDamageTest, ADamagedFileIsSetAsideAndWhatCanBeReadIsKept)
{
    {
        ReportOutbox outbox(path());
        for (int id = 1; id <= 10; ++id)
            outbox.add(report(id, QByteArray(3000, char('a' + id))));
    }
    // Spoiled after the writing outbox has closed, so nothing rewrites the file before the next
    // open.
    GetParam().spoil(path());
    // The spoiled bytes are kept to prove later that the set-aside file is the very same file, not
    // a copy the outbox rewrote; if the file cannot be read this gives an empty array.
    const QByteArray spoiled = [&] {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();

    // This clock runs in local time, and the set-aside name is built from it as yyyyMMdd-HHmmss.
    ReportOutbox outbox(
        path(), troubles.handler(), [] { return QDateTime(QDate(2026, 12, 12), QTime(9, 5, 7), Qt::LocalTime); });
    // Exactly one Damaged report per damaged file, however many rows were lost.
    ASSERT_EQ(troubles.damaged.size(), 1) << troubles.notKept.value(0).toStdString();
    EXPECT_TRUE(troubles.notKept.isEmpty()) << troubles.notKept.value(0).toStdString();
    // After setting the old file aside the outbox makes a new file and writes to disk again.
    EXPECT_TRUE(outbox.isDurable());

    // The damaged file stays on disk, unchanged, beside the new one.
    // Named by the local time it was found damaged.
    const QStringList aside = setAside();
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(aside[0], QStringLiteral("PendingReports.db.damaged-20261212-090507"));
    // The trouble text names the set-aside file, so whoever reads it can find the damaged copy.
    EXPECT_TRUE(troubles.damaged[0].contains(aside[0])) << troubles.damaged[0].toStdString();
    QFile kept(dir.filePath(aside[0]));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // Byte for byte what the spoiler left: recovery only reads the damaged file and never writes
    // to it.
    EXPECT_EQ(kept.readAll(), spoiled);

    // Recovered entries are whole and in their order.
    QList<int> ids;
    // remove() shrinks size(), and the --i below keeps i at 0, so the loop runs until the outbox
    // is empty. With three entries: i is 0 and the size goes from 3 to 2, then i goes to -1 and
    // back to 0, and so on until the size is 0.
    for (qsizetype i = 0; i < outbox.size(); ++i) {
        const ReportOutbox::Entry* entry = outbox.oldest();
        ids.append(entry->report.jobId);
        // Each recovered entry must match the report it was built from in full, with its 3000-byte
        // document, not merely carry the right id.
        expectSame(entry->report, report(entry->report.jobId, QByteArray(3000, char('a' + entry->report.jobId))));
        outbox.remove(entry->sequence);
        --i;
    }
    // Recovery may leave gaps, but whatever comes back must stay in ascending job order.
    QList<int> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ids, sorted);
    // If the damage loses every row the list is empty, and whether that may happen is set by each
    // case.
    EXPECT_EQ(!ids.isEmpty(), GetParam().someRecovered) << ids.size() << " recovered";

    // The new file works and is not damaged.
    outbox.add(report(42));
    Troubles later;
    ReportOutbox reopened(path(), later.handler());
    EXPECT_TRUE(later.damaged.isEmpty());
    ASSERT_EQ(reopened.size(), 1);
    EXPECT_EQ(reopened.oldest()->report.jobId, 42);
}

void overwrite(const QString& path, qint64 offset, const QByteArray& bytes)
{
    // ReadWrite does not truncate, so only the bytes at the offset change; an ASSERT failure here
    // returns from this helper alone.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(offset));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Three ways to spoil the file, run as three instances of the damage test.
INSTANTIATE_TEST_SUITE_P(Cases, ReportOutboxDamageTest,
    ::testing::Values(DamageCase{"NotADatabase",
                          [](const QString& path) {
                              QFile file(path);
                              ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                              // The file is truncated and then filled with 8192 copies of one
                              // byte, so no database header is left at all.
                              file.write(QByteArray(8192, '\x5a'));
                          },
                          false},
        DamageCase{"HeaderOverwritten", [](const QString& path) { overwrite(path, 0, QByteArray(100, '\0')); }, false},
        // The last page holds the newest rows; the earlier ones stay readable.
        DamageCase{"LastPageSpoiled",
            [](const QString& path) {
                // The size is read after the writing outbox has closed, so the last 4096 bytes are
                // the end of the main file.
                const qint64 size = QFileInfo(path).size();
                // The whole last 4096 bytes get one byte value, spoiling the newest rows and
                // leaving earlier pages as they were.
                overwrite(path, size - 4096, QByteArray(4096, '\xff'));
            },
            true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ReportOutboxTest, AFileThatCannotBeOpenedKeepsEntriesInMemory)
{
    // A folder that does not exist: nothing can be created there.
    ReportOutbox outbox(dir.filePath(QStringLiteral("missing/PendingReports.db")), troubles.handler());
    // The folder is missing, so the file cannot be made and the outbox holds entries only in
    // memory.
    EXPECT_FALSE(outbox.isDurable());
    for (int id = 1; id <= 3; ++id)
        outbox.add(report(id));
    EXPECT_EQ(outbox.size(), 3);
    // Every entry is in memory and none is on disk.
    EXPECT_EQ(outbox.memoryOnlyCount(), 3);
    // Said once, not for every entry.
    ASSERT_EQ(troubles.notKept.size(), 1);
    // The single report names the path, so whoever reads it can tell which file failed.
    EXPECT_TRUE(troubles.notKept[0].contains(QStringLiteral("missing/PendingReports.db")));

    // Once the folder is there, the entries go to disk, the older first.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("missing")));
    // The next add tries the file again and writes the three held in memory before this one.
    outbox.add(report(4));
    EXPECT_TRUE(outbox.isDurable());
    EXPECT_EQ(outbox.memoryOnlyCount(), 0);
    // Read back from the file alone: the entries held in memory reached the disk in the order they
    // were added.
    EXPECT_EQ(takeAllFromFile(outbox), (QList<int>{1, 2, 3, 4}));
}

TEST_F(ReportOutboxTest, NoPathMeansMemoryOnlyWithoutComplaint)
{
    // An empty path means no file is wanted, so memory-only is not reported as a trouble.
    ReportOutbox outbox(QString(), troubles.handler());
    outbox.add(report(1));
    EXPECT_EQ(outbox.size(), 1);
    EXPECT_TRUE(troubles.notKept.isEmpty());
}

// The process may write no file beyond a size: the outbox meets a full disk.
class FileSizeLimit {
public:
    // Lowers only the soft limit of RLIMIT_FSIZE. SIGXFSZ is ignored first because its default
    // action ends the process once a write passes the limit; ignored, the write just fails, which
    // is what a full disk looks like to the outbox.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Puts back the limit before the signal handler, so no write beyond the old limit can meet the
    // default action.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    // The limits as they were before, put back by the destructor.
    rlimit m_saved = {};
    // The handler SIGXFSZ had before, put back by the destructor.
    void (*m_handler)(int) = nullptr;
};

TEST_F(ReportOutboxTest, AFullDiskKeepsEntriesInMemoryAndLosesNothingStored)
{
    ReportOutbox outbox(path(), troubles.handler());
    for (int id = 1; id <= 5; ++id)
        outbox.add(report(id));
    const QByteArray big(8000, 'x');
    {
        // The WAL file grows before the main file, so the larger of the two is the room already in
        // use; 64 KiB more is left free.
        const qint64 used = std::max(QFileInfo(path()).size(), QFileInfo(path() + QStringLiteral("-wal")).size());
        FileSizeLimit full(rlim_t(used + 64 * 1024));
        // 55 entries with 8000-byte documents are about 440000 bytes, far past the 64 KiB left, so
        // the disk fills partway through the loop.
        for (int id = 6; id <= 60; ++id)
            outbox.add(report(id, big));
        // Nothing is lost: the entries that do not fit on disk stay in memory.
        EXPECT_EQ(outbox.size(), 60);
        EXPECT_GT(outbox.memoryOnlyCount(), 0);
        // One report for the whole spell of a full disk, not one per entry.
        ASSERT_EQ(troubles.notKept.size(), 1);

        // What reached the disk before it filled is still there, in order.
        ReportOutbox reader(path());
        ASSERT_GE(reader.size(), 5);
        EXPECT_EQ(reader.oldest()->report.jobId, 1);
        // File and memory together hold exactly the 60 added, so no entry is both written and
        // held, and none is dropped.
        EXPECT_EQ(reader.size() + outbox.memoryOnlyCount(), 60);
    }
    // Room again: the next entry takes the ones held in memory along.
    outbox.add(report(61));
    EXPECT_EQ(outbox.memoryOnlyCount(), 0);
    QList<int> expected;
    for (int id = 1; id <= 61; ++id)
        expected.append(id);
    EXPECT_EQ(takeAllFromFile(outbox), expected);
}

} // namespace

TEST_F(ReportOutboxTest, JobsTakenInAndNotSettledOutliveTheAgent)
{
    // Today's date, because jobs older than UnsettledKeepDays are not kept, as job 2 below shows.
    const QDate today = QDate::currentDate();
    const QTime exact(10, 11, 12, 345);
    {
        ReportOutbox outbox(path(), troubles.handler());
        EXPECT_TRUE(outbox.resumePoints().empty());
        // The fields after the job are start date, exact start time, the date and time texts and
        // the host; the texts may be empty.
        outbox.jobTakenIn("Office", 5, {today, exact, "13/12/26", "10:11:12", "PC01"});
        outbox.jobTakenIn("Office", 3, {today, exact, {}, {}, {}});
        // Taken in after job 5: lastJob keeps the highest number seen, not the latest call.
        outbox.jobTakenIn("Office", 4, {today, exact, {}, {}, {}}); // late: the newest stays 5
        outbox.jobTakenIn("Colour \xE8", 9, {today.addDays(-1), exact, {}, {}, {}});
        // One day past the keep window, so it is left out of the resume points on reopening.
        outbox.jobTakenIn("Office", 2, {today.addDays(-ReportOutbox::UnsettledKeepDays - 1), exact, {}, {}, {}});
        outbox.jobSettled("Office", 3);
        outbox.jobSettled("Office", 4);
        // Settling a job that was never taken in changes nothing and reports no trouble.
        outbox.jobSettled("Office", 77); // never taken in: nothing happens
    }
    ReportOutbox again(path(), troubles.handler());
    const ResumePoints points = again.resumePoints();
    ASSERT_EQ(points.size(), 2u);
    // The highest of 5, 3, 4 and 2.
    EXPECT_EQ(points.at("Office").lastJob, 5u);
    // Jobs 3 and 4 were settled and job 2 is too old, which leaves only 5.
    EXPECT_EQ(points.at("Office").unsettled, (std::set<quint32>{5})) << "job 2 is too old to wait for";
    EXPECT_EQ(points.at("Colour \xE8").lastJob, 9u);
    EXPECT_EQ(points.at("Colour \xE8").unsettled, (std::set<quint32>{9}));

    // Hands back the stored start and removes it, so a second call gives nothing.
    const auto start = again.takeEarlierStart("Office", 5);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->date, today);
    EXPECT_EQ(start->time, exact) << "to the millisecond: the report names the same second";
    // The texts the report was built with, byte for byte.
    EXPECT_EQ(start->dateText, QByteArray("13/12/26"));
    EXPECT_EQ(start->timeText, QByteArray("10:11:12"));
    EXPECT_EQ(start->host, QByteArray("PC01"));
    EXPECT_FALSE(again.takeEarlierStart("Office", 5)) << "given once";
    // Job 3 was settled, so it has no stored start.
    EXPECT_FALSE(again.takeEarlierStart("Office", 3));
    // Printer names compare as whole exact strings, with no prefix or case matching.
    EXPECT_FALSE(again.takeEarlierStart("Colour", 9)) << "printers are told apart by their exact name";
    EXPECT_TRUE(troubles.damaged.isEmpty());
    EXPECT_TRUE(troubles.notKept.isEmpty());
}

TEST_F(ReportOutboxTest, AFileOfTheFirstLayoutKeepsItsReportsAndLearnsTheJobs)
{
    // The layout of the first release: waiting reports only.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path()).constData(), &db), SQLITE_OK);
        // Builds by hand a file with only the reports table, marked as user_version 1, in WAL
        // mode.
        const char* sql = "PRAGMA journal_mode=WAL;"
                          "CREATE TABLE pending_reports (id INTEGER PRIMARY KEY AUTOINCREMENT, queued TEXT NOT NULL,"
                          " user_id INTEGER NOT NULL, job_id INTEGER NOT NULL, pages INTEGER NOT NULL,"
                          " printer BLOB NOT NULL, color INTEGER NOT NULL, host BLOB NOT NULL,"
                          " document BLOB NOT NULL, start_date BLOB NOT NULL, start_time BLOB NOT NULL);"
                          "INSERT INTO pending_reports VALUES (1, 'x', 101, 1, 2, 'Office', 0, 'PC1', 'Doc',"
                          " '12/12/2026', '10:00:11');"
                          "PRAGMA user_version=1;";
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    {
        // Opening upgrades the file: the waiting report stays, and the job tables are added
        // without any damage being reported.
        ReportOutbox outbox(path(), troubles.handler());
        ASSERT_EQ(outbox.size(), 1);
        EXPECT_EQ(outbox.oldest()->report.host, QByteArray("PC1"));
        // Taking in a job works on the upgraded file and survives the reopen below.
        outbox.jobTakenIn("Office", 12, {QDate::currentDate(), QTime(8, 0), {}, {}, {}});
    }
    ReportOutbox again(path(), troubles.handler());
    EXPECT_EQ(again.size(), 1);
    EXPECT_EQ(again.resumePoints().at("Office").unsettled, (std::set<quint32>{12}));
    EXPECT_TRUE(troubles.damaged.isEmpty()) << troubles.damaged.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(troubles.notKept.isEmpty());
}

// The second layout kept a job's start but not the texts its report was
// built with: its jobs come back with empty texts (built afresh), new ones
// keep theirs.
TEST_F(ReportOutboxTest, AFileOfTheSecondLayoutLearnsToKeepTheReportTexts)
{
    // ISO date text, the form the start_date column holds in this layout.
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path()).constData(), &db), SQLITE_OK);
        // A version 2 file with the job tables but no columns for the report texts, holding one
        // unsettled job 7.
        const QByteArray sql
            = "PRAGMA journal_mode=WAL;"
              "CREATE TABLE pending_reports (id INTEGER PRIMARY KEY AUTOINCREMENT, queued TEXT NOT NULL,"
              " user_id INTEGER NOT NULL, job_id INTEGER NOT NULL, pages INTEGER NOT NULL,"
              " printer BLOB NOT NULL, color INTEGER NOT NULL, host BLOB NOT NULL,"
              " document BLOB NOT NULL, start_date BLOB NOT NULL, start_time BLOB NOT NULL);"
              "CREATE TABLE unsettled_jobs (printer BLOB NOT NULL, job_id INTEGER NOT NULL,"
              " start_date TEXT NOT NULL, start_ms INTEGER NOT NULL, PRIMARY KEY (printer, job_id));"
              "CREATE TABLE printer_progress (printer BLOB PRIMARY KEY, last_job INTEGER NOT NULL);"
              "INSERT INTO unsettled_jobs VALUES (CAST('Office' AS BLOB), 7, '"
            + today.toLatin1()
            + "', 36000000);"
              "INSERT INTO printer_progress VALUES (CAST('Office' AS BLOB), 7);"
              "PRAGMA user_version=2;";
        EXPECT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    {
        ReportOutbox outbox(path(), troubles.handler());
        const auto old = outbox.takeEarlierStart("Office", 7);
        ASSERT_TRUE(old);
        // The start time comes back from start_ms at full precision.
        EXPECT_EQ(old->time, QTime(10, 0));
        // A job from the old layout has no stored texts, so they come back empty.
        EXPECT_TRUE(old->dateText.isEmpty());
        EXPECT_TRUE(old->host.isEmpty());
        // A job taken in after the upgrade carries texts, so the new columns exist and can be
        // written.
        outbox.jobTakenIn("Office", 8, {QDate::currentDate(), QTime(11, 0), "1.12.26", "11:00:00", "PC02"});
    }
    ReportOutbox again(path(), troubles.handler());
    const auto kept = again.takeEarlierStart("Office", 8);
    ASSERT_TRUE(kept);
    // The new columns keep the texts exactly as given.
    EXPECT_EQ(kept->dateText, QByteArray("1.12.26"));
    EXPECT_EQ(kept->timeText, QByteArray("11:00:00"));
    EXPECT_EQ(kept->host, QByteArray("PC02"));
    EXPECT_TRUE(troubles.damaged.isEmpty()) << troubles.damaged.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(troubles.notKept.isEmpty());
}
