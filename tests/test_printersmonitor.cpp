/*
 * Tests the print monitor at three levels. StateFromChange turns a change notification's flags and
 * its first status entry into a JobStates value. HandleNotification folds a notification into a
 * JobInformation working record and returns whether it is an event to report. PrintersMonitor
 * keeps one worker per printer that opens on a FakeSpooler and hands copies of the record to
 * OnNewJob, OnJobChange and OnJobComplete. Handlers run only while the test's thread processes
 * events, so the tests wait with ProcessUntil and QuietPeriod. The spooler's log names each call
 * with its printer, so the tests can check call order and counts.
 */
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "monitor/printersmonitor.h"
#include "tests/support/eventloop.h"
#include "tests/support/fakespooler.h"

using namespace corvessa;
using namespace std::chrono_literals;
using test::FakeSpooler;

namespace {

// These are shorthands for the entries of one job id: a text field, a number field, the status
// field as a number of JOB_STATUS bits, and a device mode built by devmode::Make from copies,
// orientation and colour.
NotifyEntry text(quint16 field, quint32 id, const char* value)
{
    return NotifyEntry::Text(field, id, value);
}

NotifyEntry number(quint16 field, quint32 id, quint32 value)
{
    return NotifyEntry::Number(field, id, value);
}

NotifyEntry status(quint32 id, quint32 bits)
{
    return number(JOB_NOTIFY_FIELD_STATUS, id, bits);
}

NotifyEntry devMode(quint32 id, qint16 copies, qint16 orientation, qint16 color)
{
    return NotifyEntry::Buffer(JOB_NOTIFY_FIELD_DEVMODE, id, devmode::Make(copies, orientation, color));
}

ChangeNotification notification(quint32 change, QList<NotifyEntry> entries)
{
    return ChangeNotification{change, std::move(entries)};
}

// ---- State derivation ----------------------------------------------------

struct StateCase {
    const char* name;
    quint32 change;
    // std::nullopt stands for a notification with no data block at all. A list holds the entries,
    // and only the first status entry among them can decide a SET_JOB state.
    std::optional<QList<NotifyEntry>> info;
    quint8 state;
};

class StateTest : public ::testing::TestWithParam<StateCase> { };

TEST_P(StateTest, DerivesTheState)
{
    const StateCase& c = GetParam();
    EXPECT_EQ(StateFromChange(ChangeNotification{c.change, c.info}), c.state) << c.name;
}

// ADD_JOB wins over DELETE_JOB, DELETE_JOB wins over SET_JOB, and WRITE_JOB alone means Printing.
// Once SET_JOB is present, the first status entry decides, whatever its type. PRINTED gives
// Complete. ERROR with PRINTING, or SPOOLING, gives Printing. OFFLINE, PAPEROUT, or ERROR with
// PAUSED gives Error. PAUSED alone gives Paused. DELETING with PAUSED, status 0, unknown bits or
// no status entry give None. Flags of other printer changes give None.
INSTANTIATE_TEST_SUITE_P(Cases, StateTest,
    ::testing::Values(StateCase{"add", PRINTER_CHANGE_ADD_JOB, {}, JobStates::Added},
        StateCase{
            "add and delete: added wins", PRINTER_CHANGE_ADD_JOB | PRINTER_CHANGE_DELETE_JOB, {}, JobStates::Added},
        StateCase{"delete", PRINTER_CHANGE_DELETE_JOB, {}, JobStates::Complete},
        StateCase{"delete beats set", PRINTER_CHANGE_DELETE_JOB | PRINTER_CHANGE_SET_JOB,
            QList<NotifyEntry>{status(1, JOB_STATUS_PAUSED)}, JobStates::Complete},
        StateCase{"write", PRINTER_CHANGE_WRITE_JOB, {}, JobStates::Printing},
        StateCase{"set and write decided by status 0", PRINTER_CHANGE_SET_JOB | PRINTER_CHANGE_WRITE_JOB,
            QList<NotifyEntry>{status(1, 0)}, JobStates::None},
        StateCase{"set without block", PRINTER_CHANGE_SET_JOB, {}, JobStates::None},
        StateCase{"set without status entry", PRINTER_CHANGE_SET_JOB,
            QList<NotifyEntry>{text(JOB_NOTIFY_FIELD_DOCUMENT, 1, "doc")}, JobStates::None},
        StateCase{"printed and deleting", PRINTER_CHANGE_SET_JOB,
            QList<NotifyEntry>{status(1, JOB_STATUS_PRINTED | JOB_STATUS_DELETING)}, JobStates::Complete},
        StateCase{"deleting and paused", PRINTER_CHANGE_SET_JOB,
            QList<NotifyEntry>{status(1, JOB_STATUS_DELETING | JOB_STATUS_PAUSED)}, JobStates::None},
        StateCase{"error and printing", PRINTER_CHANGE_SET_JOB,
            QList<NotifyEntry>{status(1, JOB_STATUS_ERROR | JOB_STATUS_PRINTING)}, JobStates::Printing},
        StateCase{"spooling", PRINTER_CHANGE_SET_JOB, QList<NotifyEntry>{status(1, JOB_STATUS_SPOOLING)},
            JobStates::Printing},
        StateCase{
            "offline", PRINTER_CHANGE_SET_JOB, QList<NotifyEntry>{status(1, JOB_STATUS_OFFLINE)}, JobStates::Error},
        StateCase{
            "paper out", PRINTER_CHANGE_SET_JOB, QList<NotifyEntry>{status(1, JOB_STATUS_PAPEROUT)}, JobStates::Error},
        StateCase{"error and paused", PRINTER_CHANGE_SET_JOB,
            QList<NotifyEntry>{status(1, JOB_STATUS_ERROR | JOB_STATUS_PAUSED)}, JobStates::Error},
        StateCase{
            "paused", PRINTER_CHANGE_SET_JOB, QList<NotifyEntry>{status(1, JOB_STATUS_PAUSED)}, JobStates::Paused},
        StateCase{"unknown bits", PRINTER_CHANGE_SET_JOB, QList<NotifyEntry>{status(1, 0x100)}, JobStates::None},
        StateCase{"only the first status entry counts", PRINTER_CHANGE_SET_JOB,
            QList<NotifyEntry>{status(1, JOB_STATUS_PAUSED), status(1, JOB_STATUS_PRINTED)}, JobStates::Paused},
        StateCase{"the status entry's type is not examined", PRINTER_CHANGE_SET_JOB,
            QList<NotifyEntry>{
                NotifyEntry{PRINTER_NOTIFY_TYPE, JOB_NOTIFY_FIELD_STATUS, 1, {JOB_STATUS_PRINTED, 0}, {}}},
            JobStates::Complete},
        StateCase{"other printer changes", 0x0001 | 0x0002, {}, JobStates::None},
        StateCase{"nothing", 0, {}, JobStates::None}));

// ---- Reading a notification into the working record ------------------------

TEST(NotifyDataTest, FirstEntryIdIsTheJobIdAndEveryFieldIsRead)
{
    // Every known field lands in the record, and the entry with field 777 changes nothing. The
    // state is Added from the ADD_JOB flag, although the status entry says printing.
    // CopyJobInformation returns a record equal to the working one.
    JobInformation record(2, "P", "port", "", "share");
    const bool event = HandleNotification(record,
        notification(PRINTER_CHANGE_ADD_JOB,
            {text(JOB_NOTIFY_FIELD_MACHINE_NAME, 41, "PC01"), text(JOB_NOTIFY_FIELD_USER_NAME, 99, "anna"),
                text(JOB_NOTIFY_FIELD_DOCUMENT, 41, "Fattura citt\xE0"), number(JOB_NOTIFY_FIELD_TOTAL_PAGES, 41, 3),
                number(JOB_NOTIFY_FIELD_PAGES_PRINTED, 41, 1), number(JOB_NOTIFY_FIELD_TOTAL_BYTES, 41, 4096),
                number(JOB_NOTIFY_FIELD_BYTES_PRINTED, 41, 1024),
                devMode(41, 2, devmode::DMORIENT_LANDSCAPE, devmode::DMCOLOR_COLOR),
                number(JOB_NOTIFY_FIELD_STATUS, 41, JOB_STATUS_PRINTING), number(777, 41, 5)}));
    ASSERT_TRUE(event);
    JobInformation expected(2, "P", "port", "", "share");
    expected.machineName = "PC01";
    expected.userName = "anna";
    expected.document = "Fattura citt\xE0";
    expected.totalPages = 3;
    expected.pagesPrinted = 1;
    expected.totalBytes = 4096;
    expected.bytesPrinted = 1024;
    expected.jobId = 41; // the first entry's, though the second names job 99
    expected.state = JobStates::Added;
    expected.copies = 2;
    expected.landscape = true;
    expected.color = true;
    EXPECT_EQ(record, expected);
    EXPECT_EQ(record.CopyJobInformation(), expected);
}

TEST(NotifyDataTest, FieldsCarryOverBetweenNotifications)
{
    // The second notification moves the record to job 6 and sets only the pages printed. Document,
    // machine name and total pages stay from job 5, and WRITE_JOB makes the state Printing.
    JobInformation record(0, "P", "", "", "");
    ASSERT_TRUE(HandleNotification(record,
        notification(PRINTER_CHANGE_ADD_JOB,
            {text(JOB_NOTIFY_FIELD_DOCUMENT, 5, "first.pdf"), text(JOB_NOTIFY_FIELD_MACHINE_NAME, 5, "PC1"),
                number(JOB_NOTIFY_FIELD_TOTAL_PAGES, 5, 7)})));
    // A later job's notification without a document keeps the old one.
    ASSERT_TRUE(HandleNotification(
        record, notification(PRINTER_CHANGE_WRITE_JOB, {number(JOB_NOTIFY_FIELD_PAGES_PRINTED, 6, 2)})));
    EXPECT_EQ(record.jobId, 6u);
    EXPECT_EQ(record.document, QByteArray("first.pdf"));
    EXPECT_EQ(record.machineName, QByteArray("PC1"));
    EXPECT_EQ(record.totalPages, 7);
    EXPECT_EQ(record.pagesPrinted, 2);
    EXPECT_EQ(record.state, JobStates::Printing);
}

TEST(NotifyDataTest, NoEventLeavesEveryFieldButTheState)
{
    // SET_JOB without a status entry is no event. HandleNotification returns false and takes
    // nothing from the entries, so job id 5 and document "a" stay, and only the state becomes
    // None.
    JobInformation record(0, "P", "", "", "");
    ASSERT_TRUE(
        HandleNotification(record, notification(PRINTER_CHANGE_ADD_JOB, {text(JOB_NOTIFY_FIELD_DOCUMENT, 5, "a")})));
    JobInformation before = record;
    EXPECT_FALSE(
        HandleNotification(record, notification(PRINTER_CHANGE_SET_JOB, {text(JOB_NOTIFY_FIELD_DOCUMENT, 9, "b")})));
    before.state = JobStates::None;
    EXPECT_EQ(record, before);
}

TEST(NotifyDataTest, AnEventWithoutDataCarriesThePreviousContent)
{
    // A DELETE_JOB with no data block, or with an empty one, is still an event. The state becomes
    // Complete, while the job id and user name stay from the ADD_JOB before it.
    JobInformation record(0, "P", "", "", "");
    ASSERT_TRUE(
        HandleNotification(record, notification(PRINTER_CHANGE_ADD_JOB, {text(JOB_NOTIFY_FIELD_USER_NAME, 3, "u")})));
    EXPECT_TRUE(HandleNotification(record, ChangeNotification{PRINTER_CHANGE_DELETE_JOB, std::nullopt}));
    EXPECT_TRUE(HandleNotification(record, ChangeNotification{PRINTER_CHANGE_DELETE_JOB, QList<NotifyEntry>{}}));
    EXPECT_EQ(record.state, JobStates::Complete);
    EXPECT_EQ(record.jobId, 3u);
    EXPECT_EQ(record.userName, QByteArray("u"));
}

struct DevModeCase {
    const char* name;
    QByteArray buffer;
    // This is what HandleNotification should return; false means the notification was dropped.
    bool event;
    qint32 copies;
    bool landscape;
    bool color;
};

class DevModeTest : public ::testing::TestWithParam<DevModeCase> { };

TEST_P(DevModeTest, ReadsCopiesOrientationAndColour)
{
    const DevModeCase& c = GetParam();
    // Colour and landscape start true, so each case shows whether the device mode overwrote them.
    // The document entry after the buffer shows whether reading went on past it. In these cases
    // only orientation 2 is landscape and colour 2 is colour. A buffer cut to 90 bytes keeps the
    // copies and orientation already read, leaves the earlier colour, returns false and skips the
    // document. An empty buffer gives one copy, portrait and mono.
    JobInformation record(0, "P", "", "", "");
    record.color = true; // from an earlier notification
    record.landscape = true;
    const bool event = HandleNotification(record,
        notification(PRINTER_CHANGE_ADD_JOB,
            {NotifyEntry::Buffer(JOB_NOTIFY_FIELD_DEVMODE, 8, c.buffer), text(JOB_NOTIFY_FIELD_DOCUMENT, 8, "after")}));
    EXPECT_EQ(event, c.event) << c.name;
    EXPECT_EQ(record.copies, c.copies) << c.name;
    EXPECT_EQ(record.landscape, c.landscape) << c.name;
    EXPECT_EQ(record.color, c.color) << c.name;
    EXPECT_EQ(record.document, QByteArray(c.event ? "after" : "")) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DevModeTest,
    ::testing::Values(DevModeCase{"portrait mono", devmode::Make(1, 1, 1), true, 1, false, false},
        DevModeCase{"landscape colour", devmode::Make(3, 2, 2), true, 3, true, true},
        // copies are a signed 16-bit value
        DevModeCase{"copies 0xFFFF", devmode::Make(-1, 1, 2), true, -1, false, true},
        DevModeCase{"copies 0", devmode::Make(0, 1, 1), true, 0, false, false},
        // an orientation the driver left unset is portrait; the job is still reported
        DevModeCase{"orientation 0", devmode::Make(4, 0, 2), true, 4, false, true},
        DevModeCase{"orientation 7", devmode::Make(4, 7, 1), true, 4, false, false},
        DevModeCase{"colour 3 is not colour", devmode::Make(1, 1, 3), true, 1, false, false},
        // too short to read: dropped, the members read before it stay
        DevModeCase{"no colour member", devmode::Make(5, 2, 2).left(90), false, 5, true, true},
        // no device mode at all: the printer's defaults, and the job is still reported
        DevModeCase{"empty buffer", QByteArray(), true, 1, false, false}));

// The submission time as the Windows spooler lays it out (SYSTEMTIME, UTC),
// and what a broken one gives.
TEST(NotifyDataTest, TheSubmissionTimeIsReadAndNeverPassesToAnotherJob)
{
    const QDateTime made(QDate(2026, 12, 13), QTime(7, 41, 5, 250), Qt::UTC);
    const QByteArray buffer = systemtime::Make(made);
    ASSERT_EQ(buffer.size(), systemtime::Size);
    // 2026 = 0x07EA; 13 Dec 2026 is a Sunday (day of week 0).
    EXPECT_EQ(buffer.left(6), QByteArray("\xEA\x07\x0C\x00\x00\x00", 6));
    // Read gives back the same instant. A time made with a one-hour offset reads back equal too,
    // because QDateTime compares instants.
    EXPECT_EQ(systemtime::Read(buffer), made);
    EXPECT_EQ(systemtime::Read(systemtime::Make(made.toOffsetFromUtc(3600))), made) << "kept in UTC";
    // A buffer one byte short, one of all zeros and one of all 0xFF each read as an invalid time,
    // and an invalid time makes an empty buffer.
    for (const QByteArray& broken : {buffer.left(15), QByteArray(16, '\0'), QByteArray(16, '\xFF')})
        EXPECT_FALSE(systemtime::Read(broken).isValid()) << broken.toHex().constData();
    EXPECT_TRUE(systemtime::Make(QDateTime()).isEmpty());

    // Document and user name carry over to a new job id, but the submission time is cleared when
    // the job id changes.
    JobInformation record(0, "P", "", "", "");
    HandleNotification(record,
        notification(PRINTER_CHANGE_ADD_JOB,
            {text(JOB_NOTIFY_FIELD_DOCUMENT, 4, "first"), NotifyEntry::Buffer(JOB_NOTIFY_FIELD_SUBMITTED, 4, buffer)}));
    EXPECT_EQ(record.submitted, made);
    // A later notification of the same job without the time keeps it.
    HandleNotification(record, notification(PRINTER_CHANGE_SET_JOB, {text(JOB_NOTIFY_FIELD_DOCUMENT, 4, "again")}));
    EXPECT_EQ(record.submitted, made);
    // Another job's notification without one: no time, never the first job's.
    HandleNotification(record, notification(PRINTER_CHANGE_ADD_JOB, {text(JOB_NOTIFY_FIELD_DOCUMENT, 5, "second")}));
    EXPECT_FALSE(record.submitted.isValid());
}

TEST(NotifyDataTest, TextsEndAtTheirNul)
{
    // Text entries end at their first NUL. Without a NUL the whole buffer is the text, and an
    // empty buffer gives an empty text.
    JobInformation record(0, "P", "", "", "");
    HandleNotification(record,
        notification(PRINTER_CHANGE_ADD_JOB,
            {NotifyEntry::Buffer(JOB_NOTIFY_FIELD_DOCUMENT, 1, QByteArray("ab\0cd", 5)),
                NotifyEntry::Buffer(JOB_NOTIFY_FIELD_USER_NAME, 1, "no terminator"),
                NotifyEntry::Buffer(JOB_NOTIFY_FIELD_MACHINE_NAME, 1, QByteArray())}));
    EXPECT_EQ(record.document, QByteArray("ab"));
    EXPECT_EQ(record.userName, QByteArray("no terminator"));
    EXPECT_EQ(record.machineName, QByteArray());
}

TEST(PrintMonitorTest, OutOfRangeIndexNamesTheValidRange)
{
    FakeSpooler spooler;
    spooler.addPrinter("A");
    spooler.addPrinter("B");
    for (const int index : {-1, 2}) {
        try {
            TQVPrintMonitor::CreateMonitor(spooler, index, {});
            FAIL() << "no error for index " << index;
        } catch (const PrinterMonitorError& error) {
            EXPECT_EQ(std::string(error.what()),
                "TQVPrintMonitor.CreateMonitor: index " + std::to_string(index)
                    + " is out of range. Valid indices are 0..1.");
        }
    }
    FakeSpooler empty;
    EXPECT_THROW(TQVPrintMonitor::CreateMonitor(empty, 0, {}), PrinterMonitorError);
}

// ---- The monitor with its threads ---------------------------------------------

struct Recorder {
    QList<QByteArray> seen; // "new 5 P", "change 5 P", "complete 5 P"
    // Binds all three handlers to record. A test that needs more replaces one handler after
    // attach, as the ordering test does for OnJobComplete.
    void attach(PrintersMonitor& monitor)
    {
        monitor.OnNewJob = [this](const JobInformation& j) { record("new", j); };
        monitor.OnJobChange = [this](const JobInformation& j) { record("change", j); };
        monitor.OnJobComplete = [this](const JobInformation& j) { record("complete", j); };
    }
    void record(const char* kind, const JobInformation& j)
    {
        seen.append(QByteArray(kind) + ' ' + QByteArray::number(j.jobId) + ' ' + j.printerName);
    }
};

TEST(PrintersMonitorTest, NoPrintersNoThreads)
{
    // With no printers there is no worker to start, and MonitorCount stays 0 even after
    // activation.
    auto spooler = std::make_shared<FakeSpooler>();
    PrintersMonitor monitor(spooler);
    monitor.SetActive(true);
    EXPECT_EQ(monitor.MonitorCount(), 0);
    monitor.DrainQueue(); // an empty queue is normal
}

TEST(PrintersMonitorTest, OneWorkerPerPrinterThatOpensInPrinterOrder)
{
    auto spooler = std::make_shared<FakeSpooler>();
    // B fails to open, so only A and C get workers. The push goes to the spooler's third printer,
    // C, whose index is the same whether or not B opened.
    spooler->addPrinter("A");
    spooler->addPrinter("B")->opens = false;
    spooler->addPrinter("C");
    Recorder recorder;
    PrintersMonitor monitor(spooler);
    recorder.attach(monitor);
    ASSERT_EQ(monitor.MonitorCount(), 2);
    // Nothing is asked of the spooler before activation.
    EXPECT_EQ(spooler->log->count("first A"), 0);

    monitor.SetActive(true);
    monitor.SetActive(true);
    spooler->printers[2]->push(notification(PRINTER_CHANGE_ADD_JOB, {text(JOB_NOTIFY_FIELD_DOCUMENT, 7, "c.pdf")}));
    ASSERT_TRUE(test::ProcessUntil([&] { return recorder.seen.size() == 1; }));
    EXPECT_EQ(recorder.seen, QList<QByteArray>{"new 7 C"});
    // Activated twice, each worker asked for its notifications once.
    ASSERT_TRUE(test::ProcessUntil([&] { return spooler->log->count("first A") == 1; }));
    // The quiet period gives a second "first" call time to show up before the counts are taken.
    test::QuietPeriod(50ms);
    EXPECT_EQ(spooler->log->count("first A"), 1);
    EXPECT_EQ(spooler->log->count("first C"), 1);
}

TEST(PrintersMonitorTest, SnapshotsReachTheirHandlersInOrder)
{
    auto spooler = std::make_shared<FakeSpooler>();
    auto printer = spooler->addPrinter("P");
    Recorder recorder;
    QList<JobInformation> completes;
    PrintersMonitor monitor(spooler);
    recorder.attach(monitor);
    // This replaces the recorder's complete handler so that whole snapshots are kept as well as
    // the log entry.
    monitor.OnJobComplete = [&](const JobInformation& j) {
        recorder.record("complete", j);
        completes.append(j);
    };
    monitor.SetActive(true);

    // ADD gives new, and SET printing gives a change. SET with status 0 is no event, and the
    // failed read is skipped. WRITE, PAUSED and PAPEROUT give three more changes, and DELETE
    // completes the job. That makes six events. The completed copy keeps the first notification's
    // document, the pages printed from WRITE and the total pages carried by the DELETE itself.
    printer->push(notification(PRINTER_CHANGE_ADD_JOB, {text(JOB_NOTIFY_FIELD_DOCUMENT, 1, "one"), status(1, 0)}));
    printer->push(notification(PRINTER_CHANGE_SET_JOB, {status(1, JOB_STATUS_PRINTING)}));
    printer->push(notification(PRINTER_CHANGE_SET_JOB, {status(1, 0)})); // no event
    printer->pushFailure(); // a failing "find next": no-op
    printer->push(notification(PRINTER_CHANGE_WRITE_JOB, {number(JOB_NOTIFY_FIELD_PAGES_PRINTED, 1, 2)}));
    printer->push(notification(PRINTER_CHANGE_SET_JOB, {status(1, JOB_STATUS_PAUSED)}));
    printer->push(notification(PRINTER_CHANGE_SET_JOB, {status(1, JOB_STATUS_PAPEROUT)}));
    printer->push(notification(PRINTER_CHANGE_DELETE_JOB, {number(JOB_NOTIFY_FIELD_TOTAL_PAGES, 1, 3)}));
    ASSERT_TRUE(test::ProcessUntil([&] { return recorder.seen.size() == 6; }));
    EXPECT_EQ(recorder.seen,
        (QList<QByteArray>{"new 1 P", "change 1 P", "change 1 P", "change 1 P", "change 1 P", "complete 1 P"}));
    ASSERT_EQ(completes.size(), 1);
    EXPECT_EQ(completes[0].document, QByteArray("one"));
    EXPECT_EQ(completes[0].pagesPrinted, 2);
    EXPECT_EQ(completes[0].totalPages, 3);
}

TEST(PrintersMonitorTest, UnassignedHandlersDropTheirEvents)
{
    auto spooler = std::make_shared<FakeSpooler>();
    auto printer = spooler->addPrinter("P");
    QList<quint32> completed;
    PrintersMonitor monitor(spooler);
    // Only OnJobComplete is set, so new and change events are dropped and do not hold back the
    // completion.
    monitor.OnJobComplete = [&](const JobInformation& j) { completed.append(j.jobId); };
    monitor.SetActive(true);
    printer->push(notification(PRINTER_CHANGE_ADD_JOB, {status(4, 0)}));
    printer->push(notification(PRINTER_CHANGE_WRITE_JOB, {status(4, 0)}));
    printer->push(notification(PRINTER_CHANGE_DELETE_JOB, {status(4, 0)}));
    ASSERT_TRUE(test::ProcessUntil([&] { return !completed.isEmpty(); }));
    EXPECT_EQ(completed, QList<quint32>{4});
}

TEST(PrintersMonitorTest, OnePrinterWithoutNotificationsDoesNotStopTheOthers)
{
    auto spooler = std::make_shared<FakeSpooler>();
    // Dead cannot get notifications, so its worker, monitor 0, finishes. Monitor 1 keeps running
    // and still reports.
    spooler->addPrinter("Dead")->notifies = false;
    auto alive = spooler->addPrinter("Alive");
    Recorder recorder;
    PrintersMonitor monitor(spooler);
    recorder.attach(monitor);
    monitor.SetActive(true);
    ASSERT_TRUE(test::ProcessUntil([&] { return monitor.Monitor(0).Finished(); }));
    alive->push(notification(PRINTER_CHANGE_ADD_JOB, {status(2, 0)}));
    ASSERT_TRUE(test::ProcessUntil([&] { return recorder.seen.size() == 1; }));
    EXPECT_EQ(recorder.seen, QList<QByteArray>{"new 2 Alive"});
    EXPECT_FALSE(monitor.Monitor(1).Finished());
}

TEST(PrintersMonitorTest, APausedWorkerHandlesNothingUntilResumed)
{
    auto spooler = std::make_shared<FakeSpooler>();
    auto printer = spooler->addPrinter("P");
    Recorder recorder;
    PrintersMonitor monitor(spooler);
    recorder.attach(monitor);
    monitor.SetActive(true);
    printer->push(notification(PRINTER_CHANGE_ADD_JOB, {status(1, 0)}));
    ASSERT_TRUE(test::ProcessUntil([&] { return recorder.seen.size() == 1; }));

    // While paused, the next wake-up returns from the wait but the worker does not ask for the
    // change. "next P" stays at the one call made for job 1 until SetActive(true) lets the worker
    // read job 2.
    monitor.SetActive(false);
    const int waitsBefore = printer->waitsReturned;
    printer->push(notification(PRINTER_CHANGE_ADD_JOB, {status(2, 0)}));
    // The worker wakes, then stops at the gate without reading the change.
    ASSERT_TRUE(test::ProcessUntil([&] { return printer->waitsReturned > waitsBefore; }));
    test::QuietPeriod(100ms);
    EXPECT_EQ(spooler->log->count("next P"), 1);
    EXPECT_EQ(recorder.seen.size(), 1);

    monitor.SetActive(true);
    ASSERT_TRUE(test::ProcessUntil([&] { return recorder.seen.size() == 2; }));
    EXPECT_EQ(recorder.seen.last(), QByteArray("new 2 P"));
}

TEST(PrintersMonitorTest, DestroyingANeverActivatedMonitorClosesEverything)
{
    auto spooler = std::make_shared<FakeSpooler>();
    spooler->addPrinter("A");
    spooler->addPrinter("B");
    {
        // The monitor is never activated: printers are opened when it is made, nothing asks for
        // notifications, and destruction closes them in printer order.
        PrintersMonitor monitor(spooler);
        ASSERT_EQ(monitor.MonitorCount(), 2);
    }
    EXPECT_EQ(spooler->log->snapshot(), (QList<QByteArray>{"open A", "open B", "closePrinter A", "closePrinter B"}));
}

TEST(PrintersMonitorTest, DestroyingAWaitingMonitorClosesTheNotificationBeforeThePrinter)
{
    auto spooler = std::make_shared<FakeSpooler>();
    spooler->addPrinter("A");
    {
        // Once the worker waits on its first notification, destruction must close that
        // notification before the printer.
        PrintersMonitor monitor(spooler);
        monitor.SetActive(true);
        ASSERT_TRUE(test::ProcessUntil([&] { return spooler->log->count("first A") == 1; }));
    }
    EXPECT_EQ(
        spooler->log->snapshot(), (QList<QByteArray>{"open A", "first A", "closeNotification A", "closePrinter A"}));
    // The same when it was paused while waiting.
    spooler->log->events.clear();
    {
        PrintersMonitor monitor(spooler);
        monitor.SetActive(true);
        ASSERT_TRUE(test::ProcessUntil([&] { return spooler->log->count("first A") == 1; }));
        monitor.SetActive(false);
    }
    EXPECT_EQ(spooler->log->count("closePrinter A"), 1);
}

TEST(PrintersMonitorTest, MergedWakeUpsDeliverEachSnapshotOnceAndDrainsNeverNest)
{
    auto spooler = std::make_shared<FakeSpooler>();
    auto printer = spooler->addPrinter("P");
    PrintersMonitor monitor(spooler);
    QList<quint32> order;
    int depth = 0;
    int maxDepth = 0;
    // depth counts nesting of OnNewJob, so a drain started while this handler runs would push it
    // to 2.
    monitor.OnNewJob = [&](const JobInformation& j) {
        order.append(j.jobId);
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        // Jobs arrive while this handler runs the event loop (a notice
        // waiting for the user): none is handled inside it.
        if (j.jobId == 1) {
            for (quint32 id = 2; id <= 5; ++id)
                printer->push(notification(PRINTER_CHANGE_ADD_JOB, {status(id, 0)}));
            // Six waits begun means the worker has read and queued jobs 2 to 5 and is waiting
            // again, so all four sit in the queue while the event loop runs here.
            ASSERT_TRUE(printer->waitForWaitsBegun(6, 5s));
            test::QuietPeriod(100ms);
            EXPECT_EQ(order.size(), 1) << "a drain ran inside the handler";
        }
        --depth;
    };
    monitor.SetActive(true);
    printer->push(notification(PRINTER_CHANGE_ADD_JOB, {status(1, 0)}));
    ASSERT_TRUE(test::ProcessUntil([&] { return order.size() == 5; }));
    // Their wake-ups may merge, yet each job arrives once, in order, and never inside another
    // handler.
    EXPECT_EQ(maxDepth, 1);
    // Wake-ups left over find an empty queue.
    monitor.DrainQueue();
    test::QuietPeriod(50ms);
    EXPECT_EQ(order, (QList<quint32>{1, 2, 3, 4, 5}));
}

TEST(PrintersMonitorTest, AJobsEndIsNeverHandledBeforeItsStart)
{
    auto spooler = std::make_shared<FakeSpooler>();
    auto printer = spooler->addPrinter("P");
    PrintersMonitor monitor(spooler);
    QList<QByteArray> order;
    monitor.OnNewJob = [&](const JobInformation& j) {
        order.append("new " + QByteArray::number(j.jobId));
        // Job 2's start is queued already; its end comes while job 1's
        // handler runs the event loop.
        if (j.jobId == 1) {
            // Job 2's end is pushed only now, after its start is queued. It must be handled after
            // new 2, not while job 1's handler runs.
            printer->push(notification(PRINTER_CHANGE_SET_JOB, {status(2, JOB_STATUS_PRINTED)}));
            test::QuietPeriod(100ms);
        }
    };
    monitor.OnJobComplete = [&](const JobInformation& j) { order.append("complete " + QByteArray::number(j.jobId)); };
    printer->push(notification(PRINTER_CHANGE_ADD_JOB, {status(1, 0)}));
    printer->push(notification(PRINTER_CHANGE_ADD_JOB, {status(2, 0)}));
    monitor.SetActive(true);
    // Both starts reach the queue before the main thread looks at it: the
    // worker begins its third wait once it has queued the second. The main
    // thread blocks meanwhile, so no drain runs early.
    ASSERT_TRUE(printer->waitForWaitsBegun(3, 5s));
    ASSERT_TRUE(test::ProcessUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (QList<QByteArray>{"new 1", "new 2", "complete 2"}));
}

TEST(PrintersMonitorTest, AFailingHandlerDoesNotCostTheRestOfTheBatch)
{
    auto spooler = std::make_shared<FakeSpooler>();
    auto printer = spooler->addPrinter("P");
    PrintersMonitor monitor(spooler);
    QList<quint32> delivered;
    QStringList failures;
    monitor.OnHandlerFailure = [&](const QString& failure) { failures.append(failure); };
    monitor.OnNewJob = [&](const JobInformation& j) {
        delivered.append(j.jobId);
        if (j.jobId == 2)
            throw std::runtime_error("server exchange failed");
    };
    // Hold the worker back so all three land in one batch.
    for (quint32 id = 1; id <= 3; ++id)
        printer->push(notification(PRINTER_CHANGE_ADD_JOB, {status(id, 0)}));
    // Pushed before activation, all three are read in one go. The exception from job 2's handler
    // is caught and reported through OnHandlerFailure with its text and job number, and job 3 is
    // still delivered.
    monitor.SetActive(true);
    ASSERT_TRUE(test::ProcessUntil([&] { return delivered.size() == 3; }));
    EXPECT_EQ(delivered, (QList<quint32>{1, 2, 3}));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures[0].contains(QStringLiteral("server exchange failed"))) << failures[0].toStdString();
    EXPECT_TRUE(failures[0].contains(QStringLiteral("job 2"))) << failures[0].toStdString();
}

TEST(PrintersMonitorTest, SnapshotsAreCopiesOfTheWorkingRecord)
{
    auto spooler = std::make_shared<FakeSpooler>();
    auto printer = spooler->addPrinter("P");
    PrintersMonitor monitor(spooler);
    QList<JobInformation> seen;
    monitor.OnNewJob = [&](const JobInformation& j) { seen.append(j); };
    monitor.OnJobChange = [&](const JobInformation& j) { seen.append(j); };
    // Each handler receives a copy taken at its event. The WRITE_JOB changes the document to "b",
    // yet the first snapshot keeps "a" and the Added state. The port and share names are the ones
    // the fake spooler gives printer P.
    printer->push(notification(PRINTER_CHANGE_ADD_JOB, {text(JOB_NOTIFY_FIELD_DOCUMENT, 1, "a")}));
    printer->push(notification(PRINTER_CHANGE_WRITE_JOB, {text(JOB_NOTIFY_FIELD_DOCUMENT, 1, "b")}));
    monitor.SetActive(true);
    ASSERT_TRUE(test::ProcessUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].document, QByteArray("a"));
    EXPECT_EQ(seen[0].state, JobStates::Added);
    EXPECT_EQ(seen[1].document, QByteArray("b"));
    EXPECT_EQ(seen[1].state, JobStates::Printing);
    EXPECT_EQ(seen[1].printerName, QByteArray("P"));
    EXPECT_EQ(seen[1].portName, QByteArray("port:P"));
    EXPECT_EQ(seen[1].shareName, QByteArray("P-share"));
}

} // namespace
