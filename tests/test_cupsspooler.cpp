/*
 * Runs the CUPS-backed spooler against a private cupsd started for each test, with three queues
 * added out of order: "Zulu" (raw), "alpha" (shared, counts pages) and "Mike" (slow). Each test
 * opens a change-notification handle on a printer, submits jobs through the private scheduler and
 * reads notifications with ReadUntil until a wanted job status arrives. A Deadline thread raises
 * the stop signal that bounds every such wait. CupsFixture builds the scheduler and the spooler,
 * and its subclasses pick the event path: pushed over a bus of the test's own, or polled. Further
 * groups restart cupsd, resume from a saved point, lose the bus, or have their subscription
 * refused so that the job list is watched instead.
 */
#include "platform/linux/cupsspooler.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <thread>

#include <cups/cups.h>

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "common/hosts.h"
#include "tests/support/changenotifications.h"
#include "tests/support/eventloop.h"
#include "tests/support/privatecups.h"
#include "tests/support/temphome.h"

using namespace corvessa;
using namespace corvessa::cups;
using namespace corvessa::test;
using corvessa::test::PrivateCups;
using namespace std::chrono_literals;

namespace {

// Short names for the two change words the tests match on: a job added and a job's status set.
constexpr quint32 ADD = PRINTER_CHANGE_ADD_JOB;
constexpr quint32 SET = PRINTER_CHANGE_SET_JOB;

// ---------------------------------------------------------------------------
// Against a scheduler of the test's own

// Gives the stop signal at a deadline, from a thread of its own, so that no
// wait of a test can outlast it.
class Deadline {
public:
    // The worker waits on m_cancel for up to `after`. Only when that wait returns false, because
    // the destructor has not cancelled in time, is m_stop given, which ends any wait handed
    // signal().
    explicit Deadline(std::chrono::milliseconds after)
        : m_thread([this, after] {
            if (!m_cancel.waitFor(after))
                m_stop.signal();
        })
    {
    }
    ~Deadline()
    {
        // Cancelling before the join lets the worker's wait return at once. Joining first would
        // block the destructor for the whole remaining deadline.
        m_cancel.signal();
        m_thread.join();
    }
    // Hand this to PrinterChangeNotification::wait. Once the deadline passes, that wait ends with
    // Stopped.
    const StopSignal& signal() const
    {
        return m_stop;
    }

private:
    StopSignal m_stop;
    StopSignal m_cancel;
    // Declared after both signals, so they are built before the thread starts using them and are
    // destroyed only after the destructor has joined it.
    std::thread m_thread;
};

using Match = std::function<bool(const ChangeNotification&)>;

// Reads notifications until one matches or `limit` has passed; every
// notification read is appended to `seen`.
bool ReadUntil(PrinterChangeNotification& handle, QList<ChangeNotification>& seen, const Match& match,
    std::chrono::milliseconds limit = 20s)
{
    // One deadline spans the whole loop, not each wait, so `limit` bounds the total time over
    // every batch of notifications read.
    Deadline deadline(limit);
    for (;;) {
        // Any result other than Changed, such as the deadline's stop or a failure, ends the search
        // with false. What was read so far stays in `seen` for the failure message.
        if (handle.wait(deadline.signal()) != PrinterChangeNotification::WaitResult::Changed)
            return false;
        ChangeNotification notification;
        // Each notification is appended before the match test. So when true is returned, the
        // matching one is always seen.last(), which several tests rely on.
        while (handle.findNext(notification)) {
            seen.append(notification);
            if (match(notification))
                return true;
        }
    }
}

Match StatusOf(quint32 jobId, quint32 change, quint32 status)
{
    // Captures the three numbers by value, so the matcher keeps its own copies after StatusOf
    // returns.
    return [=](const ChangeNotification& n) { return IsStatus(n, jobId, change, status); };
}

// How the events reach the spooler: signals from cupsd's notifier on a bus
// of the test's own, or one subscription polled where there is no bus.
enum class Path { Push, Poll };

std::string PathName(Path path)
{
    // Also used to build test names, where the parameter appears as the suffix Push or Poll.
    return path == Path::Push ? "Push" : "Poll";
}

// path() is pure virtual and is read in SetUp, so subclasses must answer it without any state that
// SetUp creates.
class CupsFixture : public ::testing::Test {
protected:
    virtual Path path() const = 0;

    void SetUp() override
    {
        // Only the push path gets a bus, and it is enabled before start().
        if (path() == Path::Push)
            m_cups.enableBus();
        // A fatal failure here stops the test before its body runs. The error text comes from the
        // private scheduler.
        ASSERT_TRUE(m_cups.start()) << m_cups.error().toStdString();
        // Added out of order; "alpha" sorts first without regard to case.
        ASSERT_TRUE(m_cups.addQueue(QStringLiteral("Zulu"), PrivateCups::Queue::Raw)) << m_cups.error().toStdString();
        // "alpha" is the only queue created with printer-is-shared=true and the only Count queue,
        // so tests that check page counts or share names use it.
        ASSERT_TRUE(m_cups.addQueue(
            QStringLiteral("alpha"), PrivateCups::Queue::Count, {QStringLiteral("printer-is-shared=true")}))
            << m_cups.error().toStdString();
        // "Mike" is the Slow queue, used where a job must still be printing when the test acts on
        // it.
        ASSERT_TRUE(m_cups.addQueue(QStringLiteral("Mike"), PrivateCups::Queue::Slow)) << m_cups.error().toStdString();
        // The spooler is made only after all three queues exist, so its listing starts with
        // exactly three printers.
        m_spooler = makeSpooler();
    }

    // A first handle on "alpha", the first of the three printers.
    static std::unique_ptr<PrinterChangeNotification> firstHandleOfAlpha(Spooler& spooler)
    {
        // EXPECT rather than ASSERT, because googletest's fatal assertions can only be used in
        // functions returning void.
        EXPECT_EQ(spooler.printerCount(), 3);
        const auto printer = spooler.openPrinter(0);
        if (!printer || printer->info().printerName != "alpha") {
            ADD_FAILURE() << "alpha is not the first printer";
            return nullptr;
        }
        // Tests with a resume point rely on this being the printer's first handle, since only the
        // first handle resumes.
        return printer->findFirstChangeNotification();
    }

    // Job and change word of each notification, in order.
    static QList<QPair<quint32, quint32>> ChangesOf(const QList<ChangeNotification>& seen)
    {
        // Reduces notifications to (job, change) pairs so that a whole sequence can be compared
        // with one EXPECT_EQ.
        QList<QPair<quint32, quint32>> changes;
        for (const ChangeNotification& n : seen)
            changes.append({JobOf(n), n.change});
        return changes;
    }

    std::unique_ptr<Spooler> makeSpooler() const
    {
        CupsSpoolerOptions options;
        options.server = m_cups.server();
        options.busAddress = m_cups.busAddress();
        // The bus address is passed on both paths, but the bus is asked for only on the push path.
        options.useBus = path() == Path::Push;
        return CreateCupsSpooler(options);
    }

    EventPath expectedPath() const
    {
        return path() == Path::Push ? EventPath::Push : EventPath::Poll;
    }

    // Opens each listed printer in turn and returns the first index whose name matches, or -1.
    // Indices whose printer no longer opens are skipped.
    int indexOf(const QByteArray& name)
    {
        for (int i = 0; i < m_spooler->printerCount(); ++i) {
            if (auto printer = m_spooler->openPrinter(i); printer && printer->info().printerName == name)
                return i;
        }
        return -1;
    }

    std::unique_ptr<PrinterChangeNotification> watch(const QByteArray& name)
    {
        const int index = indexOf(name);
        EXPECT_GE(index, 0) << name.toStdString();
        // When the name is missing, the EXPECT has already recorded a failure and null is
        // returned. Callers assert on the handle.
        auto printer = index >= 0 ? m_spooler->openPrinter(index) : nullptr;
        return printer ? printer->findFirstChangeNotification() : nullptr;
    }

    // Prints `count` jobs on "alpha" and waits until the last has printed.
    QList<int> printed(int count)
    {
        // The handle is opened before any job is submitted, so the add events of all of them can
        // be seen.
        const auto handle = watch("alpha");
        EXPECT_TRUE(handle);
        QList<int> jobs;
        for (int i = 0; i < count; ++i)
            jobs.append(submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("Done %1").arg(i)));
        QList<ChangeNotification> seen;
        // Only the last job's printed status is awaited. The titles "Done 0", "Done 1" and so on
        // are checked by the resume tests.
        EXPECT_TRUE(handle && ReadUntil(*handle, seen, StatusOf(jobs.last(), SET, JOB_STATUS_PRINTED)))
            << Describe(seen);
        return jobs;
    }

    int submit(const QString& printer, const char* file, const QString& title, int copies = 1, const QString& user = {},
        const QStringList& options = {})
    {
        // A job id above zero means success. Otherwise the failure is recorded and the value is
        // still returned to the caller.
        const int job
            = m_cups.submit(printer, PrivateCups::dataFile(QLatin1String(file)), title, copies, user, options);
        EXPECT_GT(job, 0) << m_cups.error().toStdString();
        return job;
    }

    PrivateCups m_cups;
    std::unique_ptr<Spooler> m_spooler;
};

class CupsSpoolerTest : public CupsFixture, public ::testing::WithParamInterface<Path> {
protected:
    // The suite's parameter is the path itself.
    Path path() const override
    {
        return GetParam();
    }
};

// Each test runs twice, once per path, named by PathName.
INSTANTIATE_TEST_SUITE_P(Path, CupsSpoolerTest, ::testing::Values(Path::Push, Path::Poll),
    [](const ::testing::TestParamInfo<Path>& row) { return PathName(row.param); });

TEST_P(CupsSpoolerTest, ListsPrintersSortedWithTheirFacts)
{
    ASSERT_EQ(m_spooler->printerCount(), 3);
    // The expected order ignores case: alpha, Mike, Zulu. Only alpha, shared at creation, has a
    // share name, which equals its queue name.
    const struct {
        QByteArray name;
        QByteArray share;
    } want[] = {{"alpha", "alpha"}, {"Mike", ""}, {"Zulu", ""}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto printer = m_spooler->openPrinter(i);
        ASSERT_TRUE(printer);
        EXPECT_EQ(printer->info().printerName, want[i].name);
        EXPECT_EQ(printer->info().portName, "file:///dev/null");
        EXPECT_EQ(printer->info().serverName, "") << "127.0.0.1 is this computer";
        EXPECT_EQ(printer->info().shareName, want[i].share);
    }
    // Indices outside 0..2, negative ones included, give no printer.
    EXPECT_FALSE(m_spooler->openPrinter(3));
    EXPECT_FALSE(m_spooler->openPrinter(-1));

    // The order stays as first seen, also when printers come and go.
    ASSERT_TRUE(m_cups.addQueue(QStringLiteral("Bravo"), PrivateCups::Queue::Raw));
    EXPECT_EQ(m_spooler->printerCount(), 3);
    EXPECT_EQ(m_spooler->openPrinter(1)->info().printerName, "Mike");
}

TEST_P(CupsSpoolerTest, DefaultServerIsTakenFromTheEnvironment)
{
    // cupsSetServer(nullptr) makes libcups drop its cached server, so the new spooler takes
    // CUPS_SERVER from the environment. EXPECT, not ASSERT, lets the cleanup below always run.
    qputenv("CUPS_SERVER", m_cups.server());
    cupsSetServer(nullptr); // forget what libcups read before
    const auto spooler = CreateCupsSpooler();
    EXPECT_EQ(spooler->printerCount(), 3);
    qunsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
}

TEST_P(CupsSpoolerTest, NewJobIsAddedWithMachineUserDocumentAndDeviceMode)
{
    const auto handle = watch("Zulu");
    ASSERT_TRUE(handle);
    // Two copies, user "alice", orientation-requested=4 and color mode. These are read back below
    // from the device-mode buffer.
    const int job = submit(QStringLiteral("Zulu"), "three.txt", QStringLiteral("Report"), 2, QStringLiteral("alice"),
        {QStringLiteral("orientation-requested=4"), QStringLiteral("print-color-mode=color")});
    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, [job](const ChangeNotification& n) {
        return JobOf(n) == quint32(job) && n.change == PRINTER_CHANGE_ADD_JOB;
    })) << Describe(seen);
    // The matched add is seen.last(), since ReadUntil stops on it.
    const ChangeNotification& add = seen.last();
    ExpectOneJob(add, job);
    EXPECT_EQ(TextOf(add, JOB_NOTIFY_FIELD_MACHINE_NAME), GetLocalHostName());
    EXPECT_EQ(TextOf(add, JOB_NOTIFY_FIELD_USER_NAME), "alice");
    EXPECT_EQ(TextOf(add, JOB_NOTIFY_FIELD_DOCUMENT), "Report");
    // Copies, orientation and color are read as shorts at fixed offsets in the device-mode bytes.
    const std::optional<NotifyEntry> mode = EntryOf(add, JOB_NOTIFY_FIELD_DEVMODE);
    ASSERT_TRUE(mode);
    EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::CopiesOffset), 2);
    EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::OrientationOffset), devmode::DMORIENT_LANDSCAPE);
    EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::ColorOffset), devmode::DMCOLOR_COLOR);
    // When cupsd made the job, to the second.
    const std::optional<NotifyEntry> made = EntryOf(add, JOB_NOTIFY_FIELD_SUBMITTED);
    ASSERT_TRUE(made);
    // Compared in whole seconds, the precision of cupsd's time-at-creation.
    EXPECT_EQ(
        systemtime::Read(made->buffer).toSecsSinceEpoch(), m_cups.jobAttribute(job, "time-at-creation").toLongLong());

    // A raw queue counts no pages, yet the job ends as printed.
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_PRINTED))) << Describe(seen);
}

TEST_P(CupsSpoolerTest, CompletedJobCountsPagesPerCopyWithProgressOnTheWay)
{
    const auto handle = watch("alpha");
    ASSERT_TRUE(handle);
    // Two copies of a three-page file, yet pages printed and total pages are both 3: counts are
    // per copy.
    const int job = submit(QStringLiteral("alpha"), "three.pdf", QStringLiteral("Three pages"), 2);
    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_PRINTED))) << Describe(seen);

    const ChangeNotification& done = seen.last();
    ExpectOneJob(done, job);
    EXPECT_EQ(NumberOf(done, JOB_NOTIFY_FIELD_PAGES_PRINTED), 3u);
    EXPECT_EQ(NumberOf(done, JOB_NOTIFY_FIELD_TOTAL_PAGES), 3u);
    EXPECT_EQ(TextOf(done, JOB_NOTIFY_FIELD_DOCUMENT), "Three pages");
    EXPECT_EQ(NumberOf(done, JOB_NOTIFY_FIELD_TOTAL_BYTES), 1024u) << "three.pdf is one kilobyte at most";

    EXPECT_EQ(seen.first().change, PRINTER_CHANGE_ADD_JOB) << Describe(seen);
    // Pages printed from each write-job event of this job, in order. A missing field counts as 0,
    // which fails both checks below.
    QList<quint32> progress;
    for (const ChangeNotification& n : seen) {
        if (n.change == PRINTER_CHANGE_WRITE_JOB && JobOf(n) == quint32(job))
            progress.append(NumberOf(n, JOB_NOTIFY_FIELD_PAGES_PRINTED).value_or(0));
    }
    // Polling must show every page in turn, 1, 2, 3. Pushed progress only has to be
    // non-decreasing, at most three entries, each within 1..3, and it may be empty.
    if (path() == Path::Poll) {
        EXPECT_EQ(progress, (QList<quint32>{1, 2, 3})) << Describe(seen);
    } else {
        // Pushed events leave out progress (a burst would silence cupsd's
        // notifier): pages printed so far are asked for while a job prints,
        // so a fast job may show some of its pages on the way, or none.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()) && progress.size() <= 3
            && std::all_of(progress.begin(), progress.end(), [](quint32 p) { return p >= 1 && p <= 3; }))
            << Describe(seen);
    }
}

TEST_P(CupsSpoolerTest, CancelledJobIsDeletingAndNeverPrinted)
{
    const auto handle = watch("Mike");
    ASSERT_TRUE(handle);
    const int job = submit(QStringLiteral("Mike"), "three.txt", QStringLiteral("Slow one"));
    QList<ChangeNotification> seen;
    // Waits for a write-job event on the slow queue, so the job is under way when it is cancelled.
    ASSERT_TRUE(ReadUntil(*handle, seen, [job](const ChangeNotification& n) {
        return JobOf(n) == quint32(job) && n.change == PRINTER_CHANGE_WRITE_JOB;
    })) << Describe(seen);
    ASSERT_TRUE(m_cups.cancel(job)) << m_cups.error().toStdString();
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_DELETING))) << Describe(seen);
    // No notification of any job may carry the printed bit. A missing status counts as 0.
    for (const ChangeNotification& n : seen)
        EXPECT_NE(NumberOf(n, JOB_NOTIFY_FIELD_STATUS).value_or(0) & JOB_STATUS_PRINTED, JOB_STATUS_PRINTED)
            << Describe(seen);
}

TEST_P(CupsSpoolerTest, StoppedPrinterIsAnErrorOfTheJobOnIt)
{
    const auto handle = watch("Mike");
    ASSERT_TRUE(handle);
    const int job = submit(QStringLiteral("Mike"), "three.txt", QStringLiteral("Slow one"));
    QList<ChangeNotification> seen;
    // The queue is disabled only once the job is printing. The final cancel keeps the job from
    // lingering on the stopped queue.
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_PRINTING))) << Describe(seen);
    ASSERT_TRUE(m_cups.disableQueue(QStringLiteral("Mike"))) << m_cups.error().toStdString();
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_ERROR))) << Describe(seen);
    ASSERT_TRUE(m_cups.cancel(job));
}

TEST_P(CupsSpoolerTest, TitleArrivesAsWindows1252)
{
    const auto handle = watch("Zulu");
    ASSERT_TRUE(handle);
    // In Windows-1252, "à" is byte E0 and "€" is byte 80, as the expected document text shows.
    const int job = submit(QStringLiteral("Zulu"), "three.txt", QStringLiteral("Fattura città €"));
    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, [job](const ChangeNotification& n) {
        return JobOf(n) == quint32(job) && n.change == PRINTER_CHANGE_ADD_JOB;
    })) << Describe(seen);
    EXPECT_EQ(TextOf(seen.last(), JOB_NOTIFY_FIELD_DOCUMENT), QByteArray("Fattura citt\xE0 \x80"));
}

// What cupsd keeps as a job's attribute, asked directly.
QByteArray JobAttribute(const QByteArray& server, int jobId, const char* name)
{
    const ServerAddress address = ParseServer(server);
    http_t* http = httpConnect2(
        address.host.constData(), address.port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http)
        return QByteArrayLiteral("<no connection>");
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    // Asks for the job by URI as the user libcups reports. cupsDoRequest takes ownership of the
    // request.
    const QByteArray uri = QByteArrayLiteral("ipp://localhost/jobs/") + QByteArray::number(jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ipp_t* answer = cupsDoRequest(http, request, "/");
    ipp_attribute_t* attribute = answer ? ippFindAttribute(answer, name, IPP_TAG_ZERO) : nullptr;
    const char* value = attribute ? ippGetString(attribute, 0, nullptr) : nullptr;
    QByteArray text = value ? QByteArray(value) : QByteArrayLiteral("<none>");
    ippDelete(answer);
    httpClose(http);
    return text;
}

TEST_P(CupsSpoolerTest, OddTitlesAndUsersAreAddedAndPrintedWithBoundedWindows1252Texts)
{
    // Titles and users as a client may send them (not only as lp would),
    // each job on its own.
    const QByteArray accented = QByteArray("\xC3\xA9").repeated(16383); // near the longest value IPP carries
    // With wantUser empty, the expected user is whatever cupsd kept, passed through AnsiText.
    const struct {
        const char* name;
        QByteArray title;
        QByteArray user;
        QByteArray wantDocument;
        std::optional<QByteArray> wantUser; // nullopt: whatever cupsd kept, in Windows-1252
    } cases[] = {
        {"overlong title", accented, "alice", QByteArray(TextLimit, '\xE9'), QByteArray("alice")},
        {"title of broken bytes", QByteArray("\xFF\xFE bad \xC3"), "alice", "?? bad ?", QByteArray("alice")},
        {"empty title", "", "alice", "", QByteArray("alice")},
        {"user with blanks, accents, ';'", "Odd user", "J\xC3\xBCrgen M\xC3\xBCller;x", "Odd user",
            QByteArray("J\xFCrgen M\xFCller;x")},
        {"user of broken bytes", "Broken user", "\xFF\xFE bad", "Broken user", std::nullopt},
        {"overlong user", "Long user", QByteArray(3000, 'u'), "Long user", std::nullopt},
    };
    // One handle serves every case. Each case waits until its job has printed before the next is
    // sent, and keeps its own `seen`.
    const auto handle = watch("Zulu");
    ASSERT_TRUE(handle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int job = m_cups.submitBytes(
            QStringLiteral("Zulu"), PrivateCups::dataFile(QStringLiteral("three.txt")), c.title, c.user);
        ASSERT_GT(job, 0) << m_cups.error().toStdString();
        QList<ChangeNotification> seen;
        ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_PRINTED))) << Describe(seen);

        // The user as cupsd recorded it. It is the expectation when a case gives none.
        const QByteArray kept = JobAttribute(m_cups.server(), job, "job-originating-user-name");
        EXPECT_NE(kept, "<none>");
        const QByteArray wantUser = c.wantUser.value_or(AnsiText(kept));
        bool added = false;
        for (const ChangeNotification& n : seen) {
            if (JobOf(n) != quint32(job))
                continue;
            added = added || n.change == PRINTER_CHANGE_ADD_JOB;
            // Machine, user and document texts must each fit TextLimit bytes plus a terminator,
            // with their first NUL at the very end.
            for (const NotifyEntry& entry : *n.info) {
                if (entry.field == JOB_NOTIFY_FIELD_MACHINE_NAME || entry.field == JOB_NOTIFY_FIELD_USER_NAME
                    || entry.field == JOB_NOTIFY_FIELD_DOCUMENT) {
                    EXPECT_LE(entry.buffer.size(), TextLimit + 1) << "field " << entry.field;
                    EXPECT_EQ(entry.buffer.indexOf('\0'), entry.buffer.size() - 1) << "field " << entry.field;
                }
            }
            // Every notification of the job, not only its add, must carry the same document and
            // user.
            EXPECT_EQ(TextOf(n, JOB_NOTIFY_FIELD_DOCUMENT), c.wantDocument);
            EXPECT_EQ(TextOf(n, JOB_NOTIFY_FIELD_USER_NAME), wantUser);
        }
        // At least one of those notifications must be the job's add.
        EXPECT_TRUE(added) << Describe(seen);
    }
}

// What cupsd remembers of our subscription when it comes back.
enum class Memory {
    Kept, // all of it (it saved at once)
    Forgotten, // nothing: the subscription is gone
    Behind, // an old sequence number: events come numbered behind ours
};

// The name and the path together form the test's name.
struct RestartCase {
    const char* name;
    bool killed;
    Memory memory;
    Path path;
};

// Lets googletest print a case in failure messages.
std::ostream& operator<<(std::ostream& out, const RestartCase& c)
{
    return out << c.name << PathName(c.path);
}

class CupsRestartTest : public CupsFixture, public ::testing::WithParamInterface<RestartCase> {
protected:
    Path path() const override
    {
        return GetParam().path;
    }

    // Edits what cupsd saved, while it is down.
    void alterSubscriptions(Memory memory)
    {
        // Kept leaves the file as saved. Forgotten deletes it, so cupsd returns without our
        // subscription. Behind rewrites every NextEventId to 1, so events come numbered below the
        // handle's sequence.
        const QString path = m_cups.folder() + QStringLiteral("/etc/subscriptions.conf");
        if (memory == Memory::Kept)
            return;
        if (memory == Memory::Forgotten) {
            ASSERT_TRUE(QFile::remove(path));
            return;
        }
        QString text = QString::fromUtf8(test::readFile(path));
        ASSERT_TRUE(text.contains(QStringLiteral("NextEventId"))) << text.toStdString();
        text.replace(QRegularExpression(QStringLiteral("NextEventId \\d+")), QStringLiteral("NextEventId 1"));
        test::writeFile(path, text.toUtf8());
    }
};

TEST_P(CupsRestartTest, EventsFlowAgainAfterCupsdComesBack)
{
    const RestartCase& c = GetParam();
    const auto handle = watch("alpha");
    ASSERT_TRUE(handle);
    // One job of many pages first: every page is an event, so our sequence
    // number runs far ahead of a restored one, further than the jobs below
    // can catch up with in 10 s.
    const QString many = m_cups.folder() + QStringLiteral("/many.txt");
    // 149 pages ending in a form feed plus one last page make 150 pages, as checked below. Each
    // page is an event that advances the sequence number.
    test::writeFile(many, QByteArray("page\f").repeated(149) + "page\n");
    const int before = m_cups.submit(QStringLiteral("alpha"), many, QStringLiteral("Before"));
    ASSERT_GT(before, 0) << m_cups.error().toStdString();
    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(before, SET, JOB_STATUS_PRINTED))) << Describe(seen);
    ASSERT_EQ(NumberOf(seen.last(), JOB_NOTIFY_FIELD_PAGES_PRINTED), 150u);

    // A kill and a clean stop may leave different saved subscription state, so both are covered.
    if (c.killed)
        m_cups.kill();
    else
        m_cups.stop();
    // While cupsd is away the handle keeps trying: no failure, no event.
    {
        Deadline deadline(1500ms);
        // Stopped means the 1.5 s deadline ended the wait. It is neither a failure nor a change.
        EXPECT_EQ(handle->wait(deadline.signal()), PrinterChangeNotification::WaitResult::Stopped);
    }
    // The file is edited while cupsd is down, so the restarted cupsd reads the edit.
    alterSubscriptions(c.memory);
    ASSERT_TRUE(m_cups.start()) << m_cups.error().toStdString();

    // A job sent at once may come before the handle subscribes again; within
    // 10 s of the restart the new jobs must be seen, each from its start.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    QList<int> sent;
    bool added = false;
    // Each round sends one more job and reads for up to a second, never past the 10 s limit and
    // never below zero. It looks for an add of any job sent so far, since an early job may come
    // before the handle has subscribed again.
    while (!added && std::chrono::steady_clock::now() < limit) {
        sent.append(submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("After")));
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        added = ReadUntil(
            *handle, seen,
            [&sent](const ChangeNotification& n) {
                return n.change == PRINTER_CHANGE_ADD_JOB && sent.contains(int(JobOf(n)));
            },
            std::clamp(left, 0ms, 1000ms));
    }
    EXPECT_TRUE(added) << "sent " << sent.size() << " jobs\n" << Describe(seen);
}

// The Behind cases run only on the poll path.
const RestartCase RestartCases[] = {
    {"StoppedKeepingAll", false, Memory::Kept, Path::Push},
    {"KilledKeepingAll", true, Memory::Kept, Path::Push},
    {"StoppedForgetting", false, Memory::Forgotten, Path::Push},
    {"KilledForgetting", true, Memory::Forgotten, Path::Push},
    {"StoppedKeepingAll", false, Memory::Kept, Path::Poll},
    {"KilledKeepingAll", true, Memory::Kept, Path::Poll},
    {"StoppedForgetting", false, Memory::Forgotten, Path::Poll},
    {"KilledForgetting", true, Memory::Forgotten, Path::Poll},
    {"StoppedRestoringOldNumbers", false, Memory::Behind, Path::Poll},
    {"KilledRestoringOldNumbers", true, Memory::Behind, Path::Poll},
};

// The case name repeats on both paths, so the path is appended to keep test names unique.
INSTANTIATE_TEST_SUITE_P(Restart, CupsRestartTest, ::testing::ValuesIn(RestartCases),
    [](const ::testing::TestParamInfo<RestartCase>& row) { return row.param.name + PathName(row.param.path); });

TEST_P(CupsSpoolerTest, JobsFromBeforeTheWatchStayHistoryAfterARestart)
{
    // Two jobs print before the watch is opened. After a restart, none of their events may reach
    // the handle.
    const QList<int> old = printed(2);
    const auto handle = watch("alpha");
    ASSERT_TRUE(handle);
    m_cups.stop();
    ASSERT_TRUE(m_cups.start()) << m_cups.error().toStdString();
    const int fresh = submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("After"));
    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(fresh, SET, JOB_STATUS_PRINTED))) << Describe(seen);
    for (const ChangeNotification& n : seen)
        EXPECT_FALSE(old.contains(int(JobOf(n)))) << "an old job came back as news:\n" << Describe(seen);
}

TEST_P(CupsSpoolerTest, AResumedPrinterReportsWhatWentByAndNothingElse)
{
    // Where an earlier run stopped: it had taken in the first job without
    // settling it, and settled the second. The third, a waiting one and a
    // cancelled one came after.
    const QList<int> done = printed(3);
    ASSERT_TRUE(m_cups.disableQueue(QStringLiteral("alpha"))) << m_cups.error().toStdString();
    const int waiting = submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("Waiting"));
    const int cancelled = submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("Cancelled"));
    ASSERT_TRUE(m_cups.cancel(cancelled)) << m_cups.error().toStdString();

    const auto spooler = makeSpooler();
    ResumePoint point;
    point.lastJob = quint32(done[1]);
    point.unsettled = {quint32(done[0])};
    // A resume point for a printer that does not exist ("Gone") is passed along too.
    spooler->resumeFrom({{QByteArray("alpha"), point}, {QByteArray("Gone"), point}});
    const auto handle = firstHandleOfAlpha(*spooler);
    ASSERT_TRUE(handle);

    QList<ChangeNotification> seen;
    // Waits for the waiting job's add, with status 0.
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(waiting, ADD, 0))) << Describe(seen);
    // A reader that would match anything must then get nothing for 1.5 s.
    EXPECT_FALSE(ReadUntil(
        *handle, seen, [](const ChangeNotification&) { return true; }, 1500ms))
        << "nothing more:\n"
        << Describe(seen);
    // The exact order of events: add and set of done[0], add and set of done[2], then the add of
    // the waiting job.
    const QList<QPair<quint32, quint32>> want = {{quint32(done[0]), ADD}, {quint32(done[0]), SET},
        {quint32(done[2]), ADD}, {quint32(done[2]), SET}, {quint32(waiting), ADD}};
    EXPECT_EQ(ChangesOf(seen), want) << Describe(seen);
    // seen[3] is done[2]'s printed status with 3 pages. seen[2] is its add, carrying the title
    // printed() gave it.
    EXPECT_TRUE(IsStatus(seen[3], done[2], SET, JOB_STATUS_PRINTED)) << Describe(seen);
    EXPECT_EQ(NumberOf(seen[3], JOB_NOTIFY_FIELD_PAGES_PRINTED), 3u) << Describe(seen);
    EXPECT_EQ(TextOf(seen[2], JOB_NOTIFY_FIELD_DOCUMENT), "Done 2");

    // Only the first handle resumes.
    const auto again = spooler->openPrinter(0)->findFirstChangeNotification();
    ASSERT_TRUE(again);
    QList<ChangeNotification> later;
    EXPECT_FALSE(ReadUntil(
        *again, later, [](const ChangeNotification&) { return true; }, 1500ms))
        << Describe(later);
    ASSERT_TRUE(m_cups.enableQueue(QStringLiteral("alpha")));
}

// A printer the agent never took a job from has no resume point: jobs made
// since the agent started (or since it first ran) are news, older ones
// history. Each keeps the time cupsd made it.
TEST_P(CupsSpoolerTest, WithoutAResumePointJobsMadeSinceTheStartAreNews)
{
    const QList<int> old = printed(2);
    // cupsd's times are whole seconds: the start lies in a later one.
    const qint64 oldMade = m_cups.jobAttribute(old.last(), "time-at-creation").toLongLong();
    ASSERT_GT(oldMade, 0);
    ASSERT_TRUE(ProcessUntil([&] { return QDateTime::currentSecsSinceEpoch() > oldMade; }, 5000));
    const QDateTime since = QDateTime::currentDateTime();
    const int done = printed(1).first();
    ASSERT_TRUE(m_cups.disableQueue(QStringLiteral("alpha"))) << m_cups.error().toStdString();
    const int waiting = submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("Waiting"));

    const auto spooler = makeSpooler();
    // Set before the first handle is opened.
    spooler->newsSince(since);
    const auto handle = firstHandleOfAlpha(*spooler);
    ASSERT_TRUE(handle);
    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(waiting, ADD, 0))) << Describe(seen);
    // Only the job printed after `since` and the waiting job appear. The two old jobs do not.
    const QList<QPair<quint32, quint32>> want = {{quint32(done), ADD}, {quint32(done), SET}, {quint32(waiting), ADD}};
    EXPECT_EQ(ChangesOf(seen), want) << "old jobs " << old[0] << ", " << old[1] << " stay history:\n" << Describe(seen);
    const std::optional<NotifyEntry> made = EntryOf(seen[0], JOB_NOTIFY_FIELD_SUBMITTED);
    ASSERT_TRUE(made);
    // The submitted time is cupsd's creation time of the job, to the second.
    EXPECT_EQ(
        systemtime::Read(made->buffer).toSecsSinceEpoch(), m_cups.jobAttribute(done, "time-at-creation").toLongLong());
    ASSERT_TRUE(m_cups.enableQueue(QStringLiteral("alpha")));
}

TEST_P(CupsSpoolerTest, StopEndsTheWaitWithoutSpinning)
{
    const auto handle = watch("Zulu");
    ASSERT_TRUE(handle);

    // A signal already given ends the wait at once with Stopped.
    StopSignal given;
    given.signal();
    EXPECT_EQ(handle->wait(given), PrinterChangeNotification::WaitResult::Stopped);

    // A second of waiting with nothing happening: a poll now and then, and
    // the rest asleep.
    PrinterChangeNotification::WaitResult result = PrinterChangeNotification::WaitResult::Failed;
    double cpu = 0, wall = 0;
    // Measured in a thread of its own, since CLOCK_THREAD_CPUTIME_ID counts only the calling
    // thread's CPU time, not the Deadline worker's. For a 1 s wall time, less than 0.25 s of CPU
    // passes.
    std::thread waiter([&] {
        timespec before{}, after{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
        const auto start = std::chrono::steady_clock::now();
        Deadline deadline(1s);
        result = handle->wait(deadline.signal());
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
        // Combines the seconds and nanoseconds differences. A negative nanosecond part is offset
        // by the seconds part.
        cpu = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    });
    waiter.join();
    EXPECT_EQ(result, PrinterChangeNotification::WaitResult::Stopped);
    EXPECT_LT(cpu, wall / 4) << "cpu " << cpu << " s in " << wall << " s";
}

TEST_P(CupsSpoolerTest, OneSubscriptionServesEveryPrinterAndEndsWithTheLastHandle)
{
    // No subscription exists before the first handle. Three handles then share one subscription,
    // which also counts for "Mike".
    ASSERT_EQ(m_cups.subscriptionCount(), 0);
    std::vector<std::unique_ptr<PrinterChangeNotification>> handles;
    for (const char* name : {"Zulu", "alpha", "Mike"}) {
        handles.push_back(watch(name));
        ASSERT_TRUE(handles.back()) << name;
    }
    EXPECT_EQ(m_cups.subscriptionCount(), 1);
    EXPECT_EQ(m_cups.subscriptionCount(QStringLiteral("Mike")), 1) << "it covers every printer";
    // After popping "Mike" and "alpha", the "Zulu" handle still holds the subscription.
    handles.pop_back();
    handles.pop_back();
    EXPECT_EQ(m_cups.subscriptionCount(), 1) << "one handle still watches";
    handles.clear();
    EXPECT_EQ(m_cups.subscriptionCount(), 0) << "cancelled, not left to run out its lease";
}

TEST_P(CupsSpoolerTest, VanishedPrinterGivesNoHandleAndAnAbsentSchedulerIsWaitedFor)
{
    ASSERT_EQ(m_spooler->printerCount(), 3);
    // Index 1 is "Mike" in the sorted listing.
    const auto mike = m_spooler->openPrinter(1);
    ASSERT_TRUE(mike);
    ASSERT_TRUE(m_cups.deleteQueue(QStringLiteral("Mike"))) << m_cups.error().toStdString();
    // After the deletion, index 1 no longer opens, and the printer already opened gives no handle.
    EXPECT_FALSE(m_spooler->openPrinter(1)) << "deleted after the listing";
    EXPECT_FALSE(mike->findFirstChangeNotification()) << "deleted after opening";
    const auto alpha = m_spooler->openPrinter(0);
    ASSERT_TRUE(alpha);

    // With cupsd stopped, no printer opens and a new spooler lists none. Yet "alpha", opened
    // earlier, still gives a handle.
    m_cups.stop();
    EXPECT_FALSE(m_spooler->openPrinter(0));
    EXPECT_EQ(CreateCupsSpooler(m_cups.server())->printerCount(), 0);
    // A watch begun while cupsd is away starts once it is back: a job
    // printed then is news from its start.
    const auto handle = alpha->findFirstChangeNotification();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(m_cups.start()) << m_cups.error().toStdString();
    const int job = submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("After"));
    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_PRINTED))) << Describe(seen);
    // The first event must be the job's add, with status 0 or paused.
    EXPECT_TRUE(IsStatus(seen.first(), job, ADD, 0) || IsStatus(seen.first(), job, ADD, JOB_STATUS_PAUSED))
        << Describe(seen);
}

// ---------------------------------------------------------------------------
// Push, and what happens without it

class CupsPushTest : public CupsFixture {
protected:
    Path path() const override
    {
        return Path::Push;
    }

    // How often each job was added and ended as printed.
    static std::map<quint32, std::pair<int, int>> Tally(const QList<ChangeNotification>& seen)
    {
        // Maps each job to (adds, printed statuses). operator[] starts a new job at (0, 0).
        std::map<quint32, std::pair<int, int>> tally;
        for (const ChangeNotification& n : seen) {
            if (n.change == ADD)
                ++tally[JobOf(n)].first;
            if (IsStatus(n, JobOf(n), SET, JOB_STATUS_PRINTED))
                ++tally[JobOf(n)].second;
        }
        return tally;
    }
};

TEST_F(CupsPushTest, EventsResumeAfterTheBusRestartsAndJobsMissedMeanwhileComeOnce)
{
    const auto handle = watch("alpha");
    ASSERT_TRUE(handle);
    // The spooler must be on the push path before the bus is killed.
    ASSERT_EQ(EventPathOf(*m_spooler), EventPath::Push);
    QList<ChangeNotification> seen;
    const int first = submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("First"));
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(first, SET, JOB_STATUS_PRINTED))) << Describe(seen);

    m_cups.killBus();
    // The job sent while the bus is down must still be reported as printed.
    const int missed = submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("While the bus is gone"));
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(missed, SET, JOB_STATUS_PRINTED))) << Describe(seen);

    ASSERT_TRUE(m_cups.startBus()) << m_cups.error().toStdString();
    // Within 15 s of the bus returning, events must flow by push again.
    EXPECT_TRUE(test::ProcessUntil([&] { return EventPathOf(*m_spooler) == EventPath::Push; }, 15000))
        << EventPathName(EventPathOf(*m_spooler));
    const int after = submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("After"));
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(after, SET, JOB_STATUS_PRINTED))) << Describe(seen);
    // Anything late would come now.
    ReadUntil(
        *handle, seen, [](const ChangeNotification&) { return false; }, 1500ms);

    const auto tally = Tally(seen);
    // Each of the three jobs must be added exactly once and printed exactly once.
    for (const int job : {first, missed, after}) {
        SCOPED_TRACE(job);
        ASSERT_TRUE(tally.count(quint32(job))) << Describe(seen);
        EXPECT_EQ(tally.at(quint32(job)), std::make_pair(1, 1)) << "added and printed once:\n" << Describe(seen);
    }
}

TEST_F(CupsPushTest, WithoutABusOneSubscriptionIsPolled)
{
    CupsSpoolerOptions options;
    options.server = m_cups.server();
    // A bus address in the test's folder where nothing listens, so the spooler falls back to
    // polling one subscription.
    options.busAddress = QStringLiteral("unix:path=") + m_cups.folder() + QStringLiteral("/no-bus-here");
    const auto spooler = CreateCupsSpooler(options);
    ASSERT_EQ(spooler->printerCount(), 3);
    const auto handle = spooler->openPrinter(0)->findFirstChangeNotification();
    ASSERT_TRUE(handle);
    EXPECT_EQ(EventPathOf(*spooler), EventPath::Poll);
    EXPECT_EQ(m_cups.subscriptionCount(), 1);
    const int job = submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("Polled"));
    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_PRINTED))) << Describe(seen);
    EXPECT_EQ(Tally(seen).at(quint32(job)), std::make_pair(1, 1)) << Describe(seen);
}

class CupsRefusingTest : public CupsPushTest {
protected:
    void SetUp() override
    {
        // Added before the base SetUp starts cupsd, so cupsd allows only one subscription.
        m_cups.addDirective("MaxSubscriptions 1");
        CupsPushTest::SetUp();
    }
};

TEST_F(CupsRefusingTest, ARefusalIsToldOnceAndTheJobListIsWatchedInstead)
{
    // Someone else holds the only subscription cupsd allows.
    const auto other = makeSpooler();
    ASSERT_EQ(other->printerCount(), 3);
    const auto otherHandle = other->openPrinter(2)->findFirstChangeNotification();
    ASSERT_TRUE(otherHandle);
    ASSERT_EQ(m_cups.subscriptionCount(), 1);

    ::testing::internal::CaptureStderr();
    const auto alpha = watch("alpha");
    const auto mike = watch("Mike");
    ASSERT_TRUE(alpha && mike);
    EXPECT_EQ(EventPathOf(*m_spooler), EventPath::List);
    const int job = submit(QStringLiteral("alpha"), "three.pdf", QStringLiteral("Listed"));
    QList<ChangeNotification> seen;
    // Stored rather than asserted, so the capture always ends with GetCapturedStderr before a
    // fatal failure could return.
    const bool printed = ReadUntil(*alpha, seen, StatusOf(job, SET, JOB_STATUS_PRINTED));
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(printed) << Describe(seen);
    // three.pdf has three pages, which watching the job list must still report.
    EXPECT_EQ(NumberOf(seen.last(), JOB_NOTIFY_FIELD_PAGES_PRINTED), 3u);
    EXPECT_EQ(Tally(seen).at(quint32(job)), std::make_pair(1, 1)) << Describe(seen);
    const QString text = QString::fromStdString(told);
    EXPECT_EQ(text.count(QStringLiteral("refused an event subscription")), 1) << told;
    // The one subscription is still the other spooler's.
    EXPECT_EQ(m_cups.subscriptionCount(), 1) << "no subscription of ours took a slot";
}

} // namespace
