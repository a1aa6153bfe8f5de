/*
 * Drives JobEventTranslator, EventFromSignal and AnsiText through table-driven and scenario tests,
 * checking the Windows-style change notifications each one gives. FakeJobs stands in for the job
 * lookup that the translator calls back into, and it counts each lookup so a test can prove a job
 * was never asked about. FakeDocuments records what the translator tells a document-page counter.
 * Each translator test builds its fakes first and constructs the translator from their callbacks.
 * It then feeds in events, stock lists, reconcile lists or adopt calls in order and compares the
 * results through small helpers such as Summary. The fakes must outlive the translator, because
 * the callbacks it holds point back into them.
 */
#include "platform/linux/cupsevents.h"

#include <algorithm>
#include <limits>
#include <map>

#include <QVariant>

#include <gtest/gtest.h>

#include "tests/support/changenotifications.h"

using namespace corvessa;
using namespace corvessa::cups;
using namespace corvessa::test;

namespace {

// ---------------------------------------------------------------------------
// Translation, without a scheduler

struct FakeJobs {
    // Facts by job id. A job absent from this map makes the lookup answer nullopt, which
    // JobThatCannotBeLookedUp relies on.
    std::map<quint32, JobFacts> facts;
    int lookups = 0;
    // Per-job lookup counts, so ReconcileEnds can show that waiting job 11 was never looked up.
    std::map<quint32, int> lookupsOf;
    JobEventTranslator::FactsSource source()
    {
        // Captures this, so the FakeJobs must outlive any translator built from this callback. The
        // bool argument is ignored, and each call is counted whether or not the job is found.
        return [this](quint32 jobId, bool) -> std::optional<JobFacts> {
            ++lookups;
            ++lookupsOf[jobId];
            const auto found = facts.find(jobId);
            if (found == facts.end())
                return std::nullopt;
            return found->second;
        };
    }
};

// Defaults to one copy and 2 kOctets, which the translator reports as 2 * 1024 bytes. State,
// impressions and orientation keep JobFacts' defaults unless a test sets them.
JobFacts Facts(int copies = 1, std::optional<int> kOctets = 2)
{
    JobFacts facts;
    facts.originHost = "localhost";
    facts.userName = "alice";
    facts.jobName = "Report";
    facts.copies = copies;
    facts.colorMode = "monochrome";
    facts.kOctets = kOctets;
    return facts;
}

// Impressions default to nullopt. A JobProgress without impressions is ignored, as the last table
// row shows.
JobEvent Event(EventKind kind, quint32 jobId, int state, std::optional<int> impressions = std::nullopt)
{
    JobEvent event;
    event.kind = kind;
    event.jobId = jobId;
    event.jobState = state;
    event.impressionsCompleted = impressions;
    return event;
}

// Short aliases for the three change codes that the tables compare against.
constexpr quint32 ADD = PRINTER_CHANGE_ADD_JOB;
constexpr quint32 SET = PRINTER_CHANGE_SET_JOB;
constexpr quint32 WRITE = PRINTER_CHANGE_WRITE_JOB;

// One expected notification. Status is always compared. Pages printed and total pages are compared
// only when given.
struct Expected {
    quint32 change;
    quint32 job;
    std::optional<quint32> status; // nullopt: no status entry at all
    std::optional<quint32> pagesPrinted = std::nullopt;
    std::optional<quint32> totalPages = std::nullopt;
};

// One table row. copies is stored on every looked-up job and divides impressions into pages.
struct TranslationCase {
    const char* name;
    int copies;
    QList<JobEvent> events;
    QList<Expected> expected;
};

// Lets gtest print a row by its name in failure messages.
std::ostream& operator<<(std::ostream& out, const TranslationCase& c)
{
    return out << c.name;
}

class TranslationTest : public ::testing::TestWithParam<TranslationCase> { };

TEST_P(TranslationTest, GivesTheWindowsChangesForTheCupsEvents)
{
    const TranslationCase& c = GetParam();
    FakeJobs jobs;
    // Jobs 1 and 2 are both known. Only job 2 also has a stored state, which the MissingState row
    // reaches by sending state 0.
    for (quint32 id : {1u, 2u})
        jobs.facts[id] = Facts(c.copies);
    jobs.facts[2].state = JobCompleted; // for an event that does not say
    JobEventTranslator translator(jobs.source(), "PCLOCAL");
    QList<ChangeNotification> got;
    // Notifications from all events are joined in order, so an event that gives nothing shifts no
    // index, and the size check catches extras or gaps.
    for (const JobEvent& event : c.events)
        got.append(translator.translate(event));

    // Asserting first stops the loop from indexing past the shorter list.
    ASSERT_EQ(got.size(), c.expected.size()) << Describe(got);
    for (qsizetype i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("notification " + std::to_string(i) + "\n" + Describe(got));
        const Expected& want = c.expected[i];
        EXPECT_EQ(got[i].change, want.change);
        ExpectOneJob(got[i], want.job);
        EXPECT_EQ(NumberOf(got[i], JOB_NOTIFY_FIELD_STATUS), want.status);
        if (want.pagesPrinted) {
            EXPECT_EQ(NumberOf(got[i], JOB_NOTIFY_FIELD_PAGES_PRINTED), want.pagesPrinted);
        }
        if (want.totalPages) {
            EXPECT_EQ(NumberOf(got[i], JOB_NOTIFY_FIELD_TOTAL_PAGES), want.totalPages);
        }
    }
}

using K = EventKind;

// LifeOnACountingQueuePerCopy uses two copies: impressions 2, 4 and 6 give pages 1, 2 and 3 by
// integer division, and the repeated 2 gives no second WRITE, so seven events give six
// notifications. UnevenImpressions gives 5 / 2 = 2. NoCopies divides by one when copies is 0.
// After a cancel, every later event for that job is silent.
const TranslationCase TranslationCases[] = {
    {"HeldJobIsAddedPaused", 1, {Event(K::JobCreated, 1, JobHeld)}, {{ADD, 1, JOB_STATUS_PAUSED}}},
    {"PendingJobIsAddedWithoutStatusBits", 1, {Event(K::JobCreated, 1, JobPending)}, {{ADD, 1, 0u}}},
    {"LifeOnACountingQueuePerCopy", 2,
        {Event(K::JobCreated, 1, JobHeld), Event(K::JobStateChanged, 1, JobProcessing, 0),
            Event(K::JobProgress, 1, JobProcessing, 2), Event(K::JobProgress, 1, JobProcessing, 2),
            Event(K::JobProgress, 1, JobProcessing, 4), Event(K::JobProgress, 1, JobProcessing, 6),
            Event(K::JobCompleted, 1, JobCompleted, 6)},
        {{ADD, 1, JOB_STATUS_PAUSED}, {SET, 1, JOB_STATUS_PRINTING}, {WRITE, 1, std::nullopt, 1u},
            {WRITE, 1, std::nullopt, 2u}, {WRITE, 1, std::nullopt, 3u}, {SET, 1, JOB_STATUS_PRINTED, 3u, 3u}}},
    {"CancelGivesDeletingAndNothingAfter", 1,
        {Event(K::JobStateChanged, 1, JobProcessing), Event(K::JobProgress, 1, JobProcessing, 1),
            Event(K::JobCompleted, 1, JobCanceled, 1), Event(K::JobCompleted, 1, JobCompleted, 1),
            Event(K::JobProgress, 1, JobProcessing, 2)},
        {{SET, 1, JOB_STATUS_PRINTING}, {WRITE, 1, std::nullopt, 1u}, {SET, 1, JOB_STATUS_DELETING}}},
    {"AbortedIsDeleting", 1, {Event(K::JobCompleted, 1, JobAborted, 3)}, {{SET, 1, JOB_STATUS_DELETING}}},
    {"StateChangeToCompletedEndsTheJobOnce", 1,
        {Event(K::JobStateChanged, 1, JobCompleted, 2), Event(K::JobCompleted, 1, JobCompleted, 2)},
        {{SET, 1, JOB_STATUS_PRINTED, 2u, 2u}}},
    {"StoppedJobIsAnError", 1, {Event(K::JobStateChanged, 1, JobProcessing), Event(K::JobStopped, 1, JobStopped)},
        {{SET, 1, JOB_STATUS_PRINTING}, {SET, 1, JOB_STATUS_ERROR}}},
    {"StateChangeToStoppedIsAnError", 1, {Event(K::JobStateChanged, 1, JobStopped)}, {{SET, 1, JOB_STATUS_ERROR}}},
    {"StoppedPrinterIsAnErrorOfTheJobItPrints", 1,
        {Event(K::JobCreated, 1, JobHeld), Event(K::JobStateChanged, 1, JobProcessing),
            Event(K::JobCreated, 2, JobPending), Event(K::PrinterStopped, 0, 0),
            Event(K::JobStateChanged, 1, JobPending), Event(K::JobStateChanged, 1, JobProcessing)},
        {{ADD, 1, JOB_STATUS_PAUSED}, {SET, 1, JOB_STATUS_PRINTING}, {ADD, 2, 0u}, {SET, 1, JOB_STATUS_ERROR},
            {SET, 1, JOB_STATUS_PRINTING}}},
    {"StoppedIdlePrinterSaysNothing", 1, {Event(K::PrinterStopped, 0, 0)}, {}},
    {"HeldIsPausedAndReleasedIsQuiet", 1,
        {Event(K::JobStateChanged, 1, JobHeld), Event(K::JobStateChanged, 1, JobPending)},
        {{SET, 1, JOB_STATUS_PAUSED}}},
    {"NoCopiesCountsAsOne", 0, {Event(K::JobCompleted, 1, JobCompleted, 3)}, {{SET, 1, JOB_STATUS_PRINTED, 3u, 3u}}},
    {"UnevenImpressionsRoundDown", 2, {Event(K::JobCompleted, 1, JobCompleted, 5)},
        {{SET, 1, JOB_STATUS_PRINTED, 2u, 2u}}},
    {"MissingStateIsAskedOfTheJob", 1, {Event(K::JobCompleted, 2, 0, 1)}, {{SET, 2, JOB_STATUS_PRINTED, 1u, 1u}}},
    {"PrinterEventsAndUnknownEventsAreIgnored", 1,
        {Event(K::Other, 1, JobProcessing), Event(K::JobProgress, 0, JobProcessing, 3),
            Event(K::JobProgress, 1, JobProcessing)},
        {}},
};

// The generator names each instance after its row, so row names must stay unique and valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, TranslationTest, ::testing::ValuesIn(TranslationCases),
    [](const ::testing::TestParamInfo<TranslationCase>& row) { return row.param.name; });

TEST(CupsTranslation, NewJobCarriesWhoWhatAndHow)
{
    FakeJobs jobs;
    // Two copies and 3 kOctets: total pages come out as 6 impressions / 2 = 3, and total bytes as
    // 3 * 1024.
    JobFacts facts = Facts(2, 3);
    facts.orientation = 4;
    facts.colorMode = "color";
    facts.impressions = 6;
    jobs.facts[7] = facts;
    JobEventTranslator translator(jobs.source(), "PCLOCAL");
    // The event's own job name wins over the looked-up Report for the document field.
    JobEvent created = Event(K::JobCreated, 7, JobHeld);
    created.jobName = "From the event";

    const QList<ChangeNotification> got = translator.translate(created);
    ASSERT_EQ(got.size(), 1);
    const ChangeNotification& add = got.first();
    EXPECT_EQ(add.change, PRINTER_CHANGE_ADD_JOB);
    ExpectOneJob(add, 7);
    EXPECT_EQ(TextOf(add, JOB_NOTIFY_FIELD_MACHINE_NAME), "PCLOCAL");
    EXPECT_EQ(TextOf(add, JOB_NOTIFY_FIELD_USER_NAME), "alice");
    EXPECT_EQ(TextOf(add, JOB_NOTIFY_FIELD_DOCUMENT), "From the event");
    EXPECT_EQ(NumberOf(add, JOB_NOTIFY_FIELD_TOTAL_PAGES), 3u);
    EXPECT_EQ(NumberOf(add, JOB_NOTIFY_FIELD_TOTAL_BYTES), 3u * 1024);
    const std::optional<NotifyEntry> mode = EntryOf(add, JOB_NOTIFY_FIELD_DEVMODE);
    ASSERT_TRUE(mode);
    // Copies, orientation 4 and "color" are read back from the device-mode buffer at their fixed
    // offsets.
    EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::CopiesOffset), 2);
    EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::OrientationOffset), devmode::DMORIENT_LANDSCAPE);
    EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::ColorOffset), devmode::DMCOLOR_COLOR);
}

TEST(CupsTranslation, MachineNameIsThisComputerForLocalOrigins)
{
    // localhost in any case, any 127.x.y.z address, ::1 (plain or bracketed) and an empty origin
    // all become the given machine name. Other hosts pass through unchanged, including one that
    // only begins with 127.0.0.1.
    const struct {
        const char* origin;
        QByteArray machine;
    } cases[] = {
        {"localhost", "PCLOCAL"},
        {"127.0.0.1", "PCLOCAL"},
        {"127.1.2.3", "PCLOCAL"},
        {"::1", "PCLOCAL"},
        {"[v1.::1]", "PCLOCAL"},
        {"", "PCLOCAL"},
        {"LOCALHOST", "PCLOCAL"},
        {"pc7.example", "pc7.example"},
        {"192.0.2.4", "192.0.2.4"},
        {"127.0.0.1.example", "127.0.0.1.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        FakeJobs jobs;
        jobs.facts[1] = Facts();
        jobs.facts[1].originHost = c.origin;
        JobEventTranslator translator(jobs.source(), "PCLOCAL");
        const QList<ChangeNotification> got = translator.translate(Event(K::JobCreated, 1, JobPending));
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(TextOf(got.first(), JOB_NOTIFY_FIELD_MACHINE_NAME), c.machine);
    }
}

TEST(CupsTranslation, DeviceModeFollowsCopiesOrientationAndColour)
{
    // Orientations 4 and 5 map to landscape and every other value here to portrait. Only the exact
    // lowercase "color" gives colour. Copies are clamped into 1..0x7FFF, so 0 and -4 become 1 and
    // 40000 becomes 32767.
    const struct {
        int copies;
        int orientation;
        const char* color;
        qint16 wantCopies, wantOrientation, wantColor;
    } cases[] = {
        {1, 3, "monochrome", 1, devmode::DMORIENT_PORTRAIT, devmode::DMCOLOR_MONOCHROME},
        {3, 4, "color", 3, devmode::DMORIENT_LANDSCAPE, devmode::DMCOLOR_COLOR},
        {1, 5, "auto", 1, devmode::DMORIENT_LANDSCAPE, devmode::DMCOLOR_MONOCHROME},
        {1, 6, "", 1, devmode::DMORIENT_PORTRAIT, devmode::DMCOLOR_MONOCHROME},
        {0, 0, "COLOR", 1, devmode::DMORIENT_PORTRAIT, devmode::DMCOLOR_MONOCHROME},
        {-4, 99, "color", 1, devmode::DMORIENT_PORTRAIT, devmode::DMCOLOR_COLOR},
        {40000, 4, "monochrome", 0x7FFF, devmode::DMORIENT_LANDSCAPE, devmode::DMCOLOR_MONOCHROME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.copies) + " " + std::to_string(c.orientation) + " " + c.color);
        FakeJobs jobs;
        jobs.facts[1] = Facts(c.copies);
        jobs.facts[1].orientation = c.orientation;
        jobs.facts[1].colorMode = c.color;
        JobEventTranslator translator(jobs.source(), "PCLOCAL");
        const QList<ChangeNotification> got = translator.translate(Event(K::JobCreated, 1, JobPending));
        ASSERT_EQ(got.size(), 1);
        const std::optional<NotifyEntry> mode = EntryOf(got.first(), JOB_NOTIFY_FIELD_DEVMODE);
        ASSERT_TRUE(mode);
        EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::CopiesOffset), c.wantCopies);
        EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::OrientationOffset), c.wantOrientation);
        EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::ColorOffset), c.wantColor);
    }
}

TEST(CupsTranslation, OddTextsAndNumbersStayBounded)
{
    FakeJobs jobs;
    // kOctets at int max would overflow 32 bits once multiplied by 1024, so the total-bytes field
    // saturates at the quint32 maximum instead.
    JobFacts facts = Facts(1, std::numeric_limits<int>::max());
    facts.userName = QByteArray(5000, 'u');
    // Invalid UTF-8 surrounds readable text. The broken leading bytes come out as '?' and the
    // readable middle survives.
    facts.jobName = QByteArray("\xff\xfe broken \xc3", 12);
    facts.originHost = QByteArray(3000, 'h');
    jobs.facts[1] = facts;
    JobEventTranslator translator(jobs.source(), "PCLOCAL");
    const QList<ChangeNotification> got = translator.translate(Event(K::JobCreated, 1, JobPending));
    ASSERT_EQ(got.size(), 1);
    // Over-long user and host texts are cut to TextLimit bytes.
    EXPECT_EQ(TextOf(got.first(), JOB_NOTIFY_FIELD_USER_NAME), QByteArray(TextLimit, 'u'));
    EXPECT_EQ(TextOf(got.first(), JOB_NOTIFY_FIELD_MACHINE_NAME), QByteArray(TextLimit, 'h'));
    const QByteArray document = TextOf(got.first(), JOB_NOTIFY_FIELD_DOCUMENT);
    EXPECT_TRUE(document.contains(" broken ")) << document.toStdString();
    EXPECT_TRUE(document.startsWith('?')) << document.toStdString();
    EXPECT_EQ(NumberOf(got.first(), JOB_NOTIFY_FIELD_TOTAL_BYTES), std::numeric_limits<quint32>::max());
}

TEST(CupsTranslation, JobThatCannotBeLookedUpStillGetsItsNotifications)
{
    FakeJobs jobs; // knows no job
    JobEventTranslator translator(jobs.source(), "PCLOCAL");
    // Without facts, the document name comes from the event, the user name is empty and total
    // bytes is absent. Completion still reports pages printed 2, dividing by one copy.
    JobEvent created = Event(K::JobCreated, 4, JobPending);
    created.jobName = "Only the name";
    QList<ChangeNotification> got = translator.translate(created);
    got.append(translator.translate(Event(K::JobCompleted, 4, JobCompleted, 2)));
    ASSERT_EQ(got.size(), 2) << Describe(got);
    EXPECT_EQ(TextOf(got[0], JOB_NOTIFY_FIELD_DOCUMENT), "Only the name");
    EXPECT_EQ(TextOf(got[0], JOB_NOTIFY_FIELD_USER_NAME), "");
    EXPECT_FALSE(NumberOf(got[0], JOB_NOTIFY_FIELD_TOTAL_BYTES));
    EXPECT_TRUE(IsStatus(got[1], 4, SET, JOB_STATUS_PRINTED));
    EXPECT_EQ(NumberOf(got[1], JOB_NOTIFY_FIELD_PAGES_PRINTED), 2u);
}

TEST(CupsTranslation, CatchUpEndsJobsThatEndedUnseenAndAdoptsNewOnes)
{
    FakeJobs jobs;
    jobs.facts[1] = Facts(2);
    jobs.facts[2] = Facts(1);
    jobs.facts[3] = Facts(1);
    JobEventTranslator translator(jobs.source(), "PCLOCAL");
    // Creating jobs opens them, and openJobs lists exactly these.
    translator.translate(Event(K::JobCreated, 1, JobHeld));
    translator.translate(Event(K::JobCreated, 2, JobHeld));
    EXPECT_EQ(translator.openJobs(), (std::set<quint32>{1, 2}));

    // The lookup changes between events. catchUp asks about each open job and reports only those
    // now ended; job 1's six impressions over two copies give 3 pages.
    jobs.facts[1].state = JobCompleted;
    jobs.facts[1].impressionsCompleted = 6;
    jobs.facts[2].state = JobPending; // still waiting: nothing to say
    const QList<ChangeNotification> caught = translator.catchUp();
    ASSERT_EQ(caught.size(), 1) << Describe(caught);
    EXPECT_TRUE(IsStatus(caught[0], 1, SET, JOB_STATUS_PRINTED));
    EXPECT_EQ(NumberOf(caught[0], JOB_NOTIFY_FIELD_PAGES_PRINTED), 3u);
    // The end that catchUp reported is remembered, so the late completion event adds nothing.
    EXPECT_TRUE(translator.translate(Event(K::JobCompleted, 1, JobCompleted, 6)).isEmpty());

    // adopt announces an unknown job with ADD and status 0, then a SET for its current state, here
    // printing.
    const QList<ChangeNotification> adopted = translator.adopt(3, JobProcessing);
    ASSERT_EQ(adopted.size(), 2) << Describe(adopted);
    EXPECT_TRUE(IsStatus(adopted[0], 3, ADD, 0));
    EXPECT_TRUE(IsStatus(adopted[1], 3, SET, JOB_STATUS_PRINTING));
    EXPECT_TRUE(translator.adopt(2, JobPending).isEmpty()) << "a known job is not new";
    EXPECT_TRUE(translator.adopt(1, JobPending).isEmpty()) << "a finished job is not new";
}

TEST(CupsTranslation, AJobThatBeganAndEndedUnseenIsStillReported)
{
    FakeJobs jobs;
    jobs.facts[7] = Facts(2);
    jobs.facts[7].state = JobCompleted;
    jobs.facts[7].impressionsCompleted = 6;
    jobs.facts[8] = Facts(1);
    jobs.facts[8].state = JobCanceled;
    JobEventTranslator translator(jobs.source(), "PCLOCAL");
    // noteJob raises highestJob. The adopt calls below leave it at 5.
    translator.noteJob(5);
    EXPECT_EQ(translator.highestJob(), 5u);

    // Job 7 had already completed when adopted, yet it still gets ADD and then SET printed, with 6
    // / 2 = 3 pages.
    const QList<ChangeNotification> printed = translator.adopt(7, JobCompleted);
    ASSERT_EQ(printed.size(), 2) << Describe(printed);
    EXPECT_TRUE(IsStatus(printed[0], 7, ADD, 0));
    EXPECT_TRUE(IsStatus(printed[1], 7, SET, JOB_STATUS_PRINTED));
    EXPECT_EQ(NumberOf(printed[1], JOB_NOTIFY_FIELD_PAGES_PRINTED), 3u);
    EXPECT_EQ(translator.highestJob(), 5u) << "an adopted job does not make the ones before it history";

    // A cancelled job ends with DELETING, as it does through translate.
    const QList<ChangeNotification> cancelled = translator.adopt(8, JobCanceled);
    ASSERT_EQ(cancelled.size(), 2) << Describe(cancelled);
    EXPECT_TRUE(IsStatus(cancelled[1], 8, SET, JOB_STATUS_DELETING));
    EXPECT_TRUE(translator.adopt(7, JobCompleted).isEmpty()) << "reported once";
}

// createdAt is compared against a Start's time. The default 1000 equals the time boundary used
// below.
ListedJob Listed(quint32 jobId, int state, qint64 createdAt = 1000)
{
    ListedJob job;
    job.jobId = jobId;
    job.state = state;
    job.printerName = "Office";
    job.createdAt = createdAt;
    return job;
}

// What a list of notifications says, one "job change status" per entry.
QList<QList<quint32>> Summary(const QList<ChangeNotification>& notifications)
{
    QList<QList<quint32>> out;
    for (const ChangeNotification& n : notifications)
        out.append({JobOf(n), n.change, NumberOf(n, JOB_NOTIFY_FIELD_STATUS).value_or(0xFFFF)});
    return out;
}

TEST(CupsTranslation, StockIsHistoryUnlessAfterTheResumePointOrMadeSinceTheWatchBegan)
{
    // Jobs 3 to 6 were created at times 900 to 1002. Job 5 is cancelled and job 6 is held.
    const QList<ListedJob> list = {Listed(3, JobCompleted, 900), Listed(4, JobCompleted, 1000),
        Listed(5, JobCanceled, 1001), Listed(6, JobHeld, 1002)};
    using Start = JobEventTranslator::Start;
    // With neither a resume point nor a start, every listed job is history. A ResumePoint reports
    // ids above its number plus those in its list. A Start reports ids above its number or jobs
    // created at or after its time, so job 4 at exactly 1000 counts. The two combine as a union.
    // Cancelled jobs are left out, completed ones get ADD then SET printed, and held ones get ADD
    // with PAUSED.
    const struct {
        const char* name;
        std::optional<ResumePoint> resume;
        Start start;
        QList<QList<quint32>> want;
    } cases[] = {
        {"plain history", std::nullopt, {}, {}},
        {"after the resume point, cancelled left out", ResumePoint{3, {}}, {},
            {{4, ADD, 0}, {4, SET, JOB_STATUS_PRINTED}, {6, ADD, JOB_STATUS_PAUSED}}},
        {"unsettled before the point", ResumePoint{5, {3}}, {},
            {{3, ADD, 0}, {3, SET, JOB_STATUS_PRINTED}, {6, ADD, JOB_STATUS_PAUSED}}},
        {"numbered after the start", std::nullopt, Start{4, std::nullopt}, {{6, ADD, JOB_STATUS_PAUSED}}},
        {"made since the start", std::nullopt, Start{std::nullopt, 1000},
            {{4, ADD, 0}, {4, SET, JOB_STATUS_PRINTED}, {6, ADD, JOB_STATUS_PAUSED}}},
        {"a resume point and a start together", ResumePoint{6, {3}}, Start{5, std::nullopt},
            {{3, ADD, 0}, {3, SET, JOB_STATUS_PRINTED}, {6, ADD, JOB_STATUS_PAUSED}}},
        {"a start after every job", std::nullopt, Start{6, 2000}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJobs jobs;
        for (const ListedJob& job : list) {
            jobs.facts[job.jobId] = Facts(1);
            jobs.facts[job.jobId].state = job.state;
        }
        JobEventTranslator translator(jobs.source(), "PCLOCAL");
        const QList<ChangeNotification> got = translator.takeStock(list, c.resume, c.start);
        EXPECT_EQ(Summary(got), c.want) << Describe(got);
        // Whatever is reported, takeStock records the highest listed id.
        EXPECT_EQ(translator.highestJob(), 6u) << "every listed job is known afterwards";
    }
}

TEST(CupsTranslation, ReconcileEndsWhatTheListShowsEndedAndAdoptsWhatNoEventTold)
{
    FakeJobs jobs;
    for (quint32 id : {10u, 11u, 12u, 13u, 14u})
        jobs.facts[id] = Facts(1);
    JobEventTranslator translator(jobs.source(), "PCLOCAL");
    // Job 9 is taken in as history before any events arrive.
    translator.takeStock({Listed(9, JobCompleted)}, std::nullopt);
    translator.translate(Event(K::JobCreated, 10, JobHeld));
    translator.translate(Event(K::JobCreated, 11, JobHeld));
    translator.translate(Event(K::JobCreated, 12, JobHeld));
    // During a gap: 10 printed, 11 still waits, 12 vanished from the list
    // after printing, 13 came and printed, 14 came and waits.
    jobs.facts[10].state = JobCompleted;
    jobs.facts[10].impressionsCompleted = 2;
    jobs.facts[11].state = JobPending;
    jobs.facts[12].state = JobCompleted;
    jobs.facts[13].state = JobCompleted;
    jobs.facts[14].state = JobPending;
    // Job 12 is missing from the list, so among open jobs only it needs a lookup to learn it
    // printed. Jobs 13 and 14 are ids the translator never saw.
    const QList<ListedJob> list = {Listed(9, JobCompleted), Listed(10, JobCompleted), Listed(11, JobPending),
        Listed(13, JobCompleted), Listed(14, JobPending)};
    // Snapshot taken before reconcile, so only lookups made by reconcile are compared.
    const int waitingLookups = jobs.lookupsOf[11];
    const QList<ChangeNotification> got = translator.reconcile(list);
    // Ended open jobs come first, then new listed jobs. Job 13 gets ADD and SET printed; pending
    // job 14 gets only ADD with 0.
    const QList<QList<quint32>> want = {{10, SET, JOB_STATUS_PRINTED}, {12, SET, JOB_STATUS_PRINTED}, {13, ADD, 0},
        {13, SET, JOB_STATUS_PRINTED}, {14, ADD, 0}};
    EXPECT_EQ(Summary(got), want) << Describe(got);
    EXPECT_EQ(NumberOf(got[0], JOB_NOTIFY_FIELD_PAGES_PRINTED), 2u);
    // The waiting job was not looked up: the list said enough.
    EXPECT_EQ(jobs.lookupsOf[11], waitingLookups);

    // The same list again, and the events that were late: nothing twice.
    EXPECT_TRUE(translator.reconcile(list).isEmpty());
    // Late events for jobs that reconcile already reported stay silent.
    EXPECT_TRUE(translator.translate(Event(K::JobCompleted, 13, JobCompleted, 1)).isEmpty());
    EXPECT_TRUE(translator.translate(Event(K::JobCreated, 14, JobPending)).isEmpty());
}

TEST(CupsTranslation, AfterAGapJobsBelowOneSeenAreStillAdoptedAndForgottenOnesStayHistory)
{
    FakeJobs jobs;
    for (quint32 id = 1; id <= 12; ++id) {
        jobs.facts[id] = Facts(1);
        jobs.facts[id].state = JobCompleted;
    }
    // With these limits, two finished jobs are remembered, as the comment below says.
    JobEventTranslator translator(jobs.source(), "PCLOCAL", TranslatorLimits{2, 8});
    // An empty stock makes nothing history, so jobs 3 and 4 are adopted even though they are
    // numbered below the seen job 5.
    translator.takeStock({}, std::nullopt);
    // cupsd dropped the events of 3 and 4; those of 5 came.
    translator.translate(Event(K::JobCreated, 5, JobPending));
    translator.translate(Event(K::JobCompleted, 5, JobCompleted));
    // Job 5's end was already reported, so only 3 and 4 appear. Cancelled job 4 is adopted here
    // with DELETING, whereas takeStock leaves cancelled jobs out.
    const QList<ChangeNotification> got
        = translator.reconcile({Listed(3, JobCompleted), Listed(4, JobCanceled), Listed(5, JobCompleted)});
    const QList<QList<quint32>> want
        = {{3, ADD, 0}, {3, SET, JOB_STATUS_PRINTED}, {4, ADD, 0}, {4, SET, JOB_STATUS_DELETING}};
    EXPECT_EQ(Summary(got), want) << Describe(got);

    // Two finished jobs are remembered here: older ends are forgotten and
    // become history, so a later list does not bring them back.
    for (quint32 id = 6; id <= 8; ++id) {
        translator.translate(Event(K::JobCreated, id, JobPending));
        translator.translate(Event(K::JobCompleted, id, JobCompleted));
    }
    QList<ListedJob> all;
    for (quint32 id = 3; id <= 8; ++id)
        all.append(Listed(id, JobCompleted));
    // gtest streams the failure message only when the expectation fails, so the second reconcile
    // runs only to describe a failure.
    EXPECT_TRUE(translator.reconcile(all).isEmpty()) << Describe(translator.reconcile(all));
}

TEST(CupsTranslation, AJobWhoseCreationWentUnseenIsAnnouncedByItsFirstEventUnlessItIsHistory)
{
    FakeJobs jobs;
    for (quint32 id = 1; id <= 9; ++id)
        jobs.facts[id] = Facts(1);
    // Each row calls setStart(4) first, and the stock row also lists 3 and 4 as history. Job 7 is
    // above the start, so its first event, a progress, gets an ADD before its WRITE (no status,
    // hence 0xFFFF), and the completion gives SET printed.
    const struct {
        const char* name;
        bool stock; // the stock (jobs up to 4) taken before the events
        QList<QList<quint32>> want;
    } cases[] = {
        {"after the stock", true, {{7, ADD, 0}, {7, WRITE, 0xFFFF}, {7, SET, JOB_STATUS_PRINTED}}},
        {"before it, with a start", false, {{7, ADD, 0}, {7, WRITE, 0xFFFF}, {7, SET, JOB_STATUS_PRINTED}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobEventTranslator translator(jobs.source(), "PCLOCAL");
        // Ids not above 4 count as history when their creation went unseen.
        translator.setStart(4);
        if (c.stock)
            translator.takeStock({Listed(3, JobProcessing), Listed(4, JobCompleted)}, std::nullopt);
        QList<ChangeNotification> got = translator.translate(Event(K::JobProgress, 7, JobProcessing, 1));
        got.append(translator.translate(Event(K::JobCompleted, 7, JobCompleted, 1)));
        EXPECT_EQ(Summary(got), c.want) << Describe(got);
        // History in progress at the start says nothing new of itself.
        const QList<ChangeNotification> old = translator.translate(Event(K::JobProgress, 3, JobProcessing, 2));
        // Only ADD is ruled out; a progress of job 3 may still give other notifications.
        EXPECT_TRUE(std::none_of(old.begin(), old.end(), [](const ChangeNotification& n) { return n.change == ADD; }))
            << Describe(old);
        // A job followed silently before the stock showed it is news is
        // announced by the stock.
        if (!c.stock) {
            // Job 2 is not above the start, so it is followed without an ADD. The later stock,
            // with resume point 1, places it after the point, and the stock's first notification
            // announces it.
            translator.translate(Event(K::JobProgress, 2, JobProcessing, 1));
            const QList<ChangeNotification> stock
                = translator.takeStock({Listed(2, JobProcessing), Listed(7, JobCompleted)}, ResumePoint{1, {}});
            ASSERT_FALSE(stock.isEmpty());
            EXPECT_TRUE(IsStatus(stock.first(), 2, ADD, 0)) << Describe(stock);
        }
    }
}

// ---------------------------------------------------------------------------
// cupsd's D-Bus notifier

QVariantList PrinterArguments(const QString& printer)
{
    // Six arguments shaped like the notifier's printer part. The job signals append five more.
    return {QStringLiteral("Printer state changed."), QStringLiteral("ipp://host/printers/") + printer, printer,
        QVariant::fromValue(uint(3)), QStringLiteral("none"), true};
}

QVariantList JobArguments(const QString& printer, uint job, uint state, const QString& name, uint impressions)
{
    QVariantList arguments = PrinterArguments(printer);
    // In order: job id, state, a reasons text, job name and impressions.
    arguments << QVariant::fromValue(job) << QVariant::fromValue(state) << QStringLiteral("job-printing") << name
              << QVariant::fromValue(impressions);
    return arguments;
}

TEST(CupsSignals, JobAndPrinterSignalsBecomeEvents)
{
    // States 4, 5, 9 and 6 become held, processing, completed and stopped, and the unknown 99
    // becomes 0. A signal is rejected when its member is unhandled, it lacks the job part, its job
    // id is 0, a text or above int, or it has no arguments. Printer events carry job 0 and no
    // impressions.
    const struct {
        const char* member;
        QVariantList arguments;
        std::optional<EventKind> kind; // nullopt: not an event
        quint32 job;
        int state;
        std::optional<int> impressions;
    } cases[] = {
        {"JobCreated", JobArguments(QStringLiteral("Office"), 7, 4, QStringLiteral("Report"), 0), K::JobCreated, 7,
            JobHeld, 0},
        {"JobState", JobArguments(QStringLiteral("Office"), 7, 5, QStringLiteral("Report"), 0), K::JobStateChanged, 7,
            JobProcessing, 0},
        {"JobProgress", JobArguments(QStringLiteral("Office"), 7, 5, QStringLiteral("Report"), 2), K::JobProgress, 7,
            JobProcessing, 2},
        {"JobCompleted", JobArguments(QStringLiteral("Office"), 7, 9, QStringLiteral("Report"), 3), K::JobCompleted, 7,
            JobCompleted, 3},
        {"JobStopped", JobArguments(QStringLiteral("Office"), 7, 6, QStringLiteral("Report"), 1), K::JobStopped, 7,
            JobStopped, 1},
        {"PrinterStopped", PrinterArguments(QStringLiteral("Office")), K::PrinterStopped, 0, 0, std::nullopt},
        {"PrinterAdded", PrinterArguments(QStringLiteral("Office")), K::PrinterAdded, 0, 0, std::nullopt},
        {"PrinterDeleted", PrinterArguments(QStringLiteral("Office")), K::PrinterDeleted, 0, 0, std::nullopt},
        {"JobState with a state past any known",
            JobArguments(QStringLiteral("Office"), 7, 99, QStringLiteral("Report"), 0), K::JobStateChanged, 7, 0, 0},
        {"PrinterModified", PrinterArguments(QStringLiteral("Office")), std::nullopt, 0, 0, std::nullopt},
        {"JobCreated without the job part", PrinterArguments(QStringLiteral("Office")), std::nullopt, 0, 0,
            std::nullopt},
        {"JobCreated with job id 0", JobArguments(QStringLiteral("Office"), 0, 4, QStringLiteral("Report"), 0),
            std::nullopt, 0, 0, std::nullopt},
        {"JobCreated with a text for the id",
            PrinterArguments(QStringLiteral("Office"))
                << QStringLiteral("7") << uint(4) << QStringLiteral("x") << QStringLiteral("Report") << uint(0),
            std::nullopt, 0, 0, std::nullopt},
        {"JobCreated with a job id past int",
            JobArguments(QStringLiteral("Office"), 0x80000000u, 4, QStringLiteral("Report"), 0), std::nullopt, 0, 0,
            std::nullopt},
        {"PrinterAdded with nothing", {}, std::nullopt, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        // Only the first word of a row label is the member, so labels may add a description after
        // a space.
        const QString member = QString::fromLatin1(c.member).section(QLatin1Char(' '), 0, 0);
        const std::optional<JobEvent> event = EventFromSignal(member, c.arguments);
        ASSERT_EQ(event.has_value(), c.kind.has_value());
        if (!event)
            continue;
        EXPECT_EQ(event->kind, *c.kind);
        EXPECT_EQ(event->printerName, "Office");
        EXPECT_EQ(event->jobId, c.job);
        EXPECT_EQ(event->jobState, c.state);
        EXPECT_EQ(event->impressionsCompleted, c.impressions);
        // The job name is checked only for job events, which are the rows with a non-zero job.
        if (c.job) {
            EXPECT_EQ(event->jobName, "Report");
        }
    }
    EXPECT_EQ(EventFromSignal(QStringLiteral("JobCreated"), JobArguments(QStringLiteral("Caf\u00e9"), 1, 3, {}, 0))
                  ->printerName,
        QByteArray("Caf\xC3\xA9"))
        << "printer names stay UTF-8, as cupsd's lists give them";
    // NotifierSignals must include JobProgress.
    EXPECT_TRUE(NotifierSignals().contains(QStringLiteral("JobProgress")));
}

TEST(CupsTranslation, MemoryStaysWithinItsLimits)
{
    FakeJobs jobs;
    // With limits of two, the third created job pushes out the oldest, job 1.
    JobEventTranslator translator(jobs.source(), "PCLOCAL", TranslatorLimits{2, 2});
    for (quint32 id : {1u, 2u, 3u})
        translator.translate(Event(K::JobCreated, id, JobPending));
    EXPECT_EQ(translator.openJobs(), (std::set<quint32>{2, 3})) << "the oldest gives way";

    // An end is reported once while remembered: the two latest ends are.
    for (quint32 id : {2u, 3u, 4u})
        EXPECT_EQ(translator.translate(Event(K::JobCompleted, id, JobCompleted, 1)).size(), 1) << id;
    // Ending a job removes it from the open set. Job 4 was never created, yet its end was still
    // reported. Since only the ends of 3 and 4 are remembered, repeats for either are silent, and
    // so is adopting 3.
    EXPECT_TRUE(translator.openJobs().empty());
    EXPECT_TRUE(translator.translate(Event(K::JobCompleted, 4, JobCompleted, 1)).isEmpty());
    EXPECT_TRUE(translator.translate(Event(K::JobCompleted, 3, JobCompleted, 1)).isEmpty());
    EXPECT_TRUE(translator.adopt(3, JobCompleted).isEmpty());

    // Limits of nothing count as one.
    JobEventTranslator tiny(jobs.source(), "PCLOCAL", TranslatorLimits{0, 0});
    tiny.translate(Event(K::JobCreated, 1, JobPending));
    tiny.translate(Event(K::JobCreated, 2, JobPending));
    EXPECT_EQ(tiny.openJobs(), (std::set<quint32>{2}));
    EXPECT_EQ(tiny.translate(Event(K::JobCompleted, 2, JobCompleted, 1)).size(), 1);
    EXPECT_TRUE(tiny.translate(Event(K::JobCompleted, 2, JobCompleted, 1)).isEmpty());
}

TEST(CupsTranslation, ProgressEstimatesBytesWithinTheTotal)
{
    // Four pages of 8 KiB; cupsd's count is whatever its filters said.
    const struct {
        int done;
        quint32 pages;
        quint32 bytes;
    } cases[] = {
        {2, 2, 4096},
        {4, 4, 8192},
        {9, 9, 8192}, // more pages than announced: never more bytes than the job has
        {-3, 0, 0}, // a count below zero is no page at all
        {std::numeric_limits<int>::min(), 0, 0},
    };
    // Bytes printed scale total bytes by pages done over the four impressions: 2 gives 8192 * 2 /
    // 4 = 4096. Nine pages are capped at 8192 bytes. Negative counts, including int min, clamp to
    // zero pages and bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.done);
        FakeJobs jobs;
        jobs.facts[1] = Facts(1, 8);
        jobs.facts[1].impressions = 4;
        JobEventTranslator translator(jobs.source(), "PCLOCAL");
        // Puts the job into printing first, so the progress event yields exactly one WRITE.
        translator.translate(Event(K::JobStateChanged, 1, JobProcessing));
        const QList<ChangeNotification> got = translator.translate(Event(K::JobProgress, 1, JobProcessing, c.done));
        ASSERT_EQ(got.size(), 1) << Describe(got);
        EXPECT_EQ(got[0].change, PRINTER_CHANGE_WRITE_JOB);
        EXPECT_EQ(NumberOf(got[0], JOB_NOTIFY_FIELD_PAGES_PRINTED), c.pages);
        EXPECT_EQ(NumberOf(got[0], JOB_NOTIFY_FIELD_BYTES_PRINTED), c.bytes);
        EXPECT_EQ(NumberOf(got[0], JOB_NOTIFY_FIELD_TOTAL_BYTES), 8192u);
    }
}

TEST(CupsText, AnsiTextIsWindows1252AndBounded)
{
    // Characters that Windows-1252 has map to their single byte, and a character without one
    // becomes one '?'. Text over TextLimit is cut, and a two-byte character that would start at
    // the limit is dropped whole.
    const struct {
        QByteArray utf8;
        QByteArray ansi;
    } cases[] = {
        {"", ""},
        {"Report 1", "Report 1"},
        {"Fattura citt\xC3\xA0 \xE2\x82\xAC", "Fattura citt\xE0 \x80"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "??"},
        {QByteArray(TextLimit + 10, 'x'), QByteArray(TextLimit, 'x')},
        {QByteArray(TextLimit, 'y') + "\xC3\xA0", QByteArray(TextLimit, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8.left(40).toStdString());
        EXPECT_EQ(AnsiText(c.utf8), c.ansi);
    }
    // Invalid bytes between valid ones become '?', while the letters around them survive.
    const QByteArray broken = AnsiText(QByteArray("a\xFF\xC3z"));
    EXPECT_TRUE(broken.startsWith('a') && broken.endsWith('z') && broken.contains('?')) << broken.toStdString();
}

} // namespace

namespace {

// What the translator asks of the document counter, and what it answers.
struct FakeDocuments : DocumentPages {
    // Records each call, so a test can check which jobs were told of, which were asked about, and
    // with what spooler page count.
    std::vector<quint32> arrivals;
    std::vector<std::pair<quint32, quint32>> asked; // job, the spooler's pages
    std::vector<quint32> forgotten;
    std::map<quint32, std::optional<quint32>> counts;

    void arrived(const QByteArray& printerName, quint32 jobId, const JobFacts&) override
    {
        // The translator must pass back the printer name given to setDocumentPages.
        EXPECT_EQ(printerName, "Raw");
        arrivals.push_back(jobId);
    }
    std::optional<quint32> pages(
        const QByteArray& printerName, quint32 jobId, const JobFacts&, quint32 spoolerPages) override
    {
        EXPECT_EQ(printerName, "Raw");
        asked.emplace_back(jobId, spoolerPages);
        // operator[] makes a job with no preset count answer nullopt.
        return counts[jobId];
    }
    void forget(quint32 jobId) override
    {
        forgotten.push_back(jobId);
    }
};

} // namespace

// The documents are told once they are all in (a job is held while they
// come), and their count replaces the spooler's where the counter has one.
TEST(CupsTranslation, PagesComeFromTheDocumentsWhereTheCounterHasThem)
{
    FakeJobs jobs;
    for (quint32 id = 1; id <= 4; ++id)
        jobs.facts[id] = Facts(2);
    FakeDocuments documents;
    documents.counts[1] = 7;
    documents.counts[2] = std::nullopt;
    documents.counts[4] = std::nullopt;
    JobEventTranslator translator(jobs.source(), "PCLOCAL");
    // The translator is handed a pointer to documents, so documents must outlive it. "Raw" is the
    // printer name that comes back in each call.
    translator.setDocumentPages(&documents, "Raw");

    // Held while its documents come, then queued, printing, done: cupsd
    // counted nothing, the documents seven pages a copy.
    translator.translate(Event(K::JobCreated, 1, JobHeld));
    EXPECT_TRUE(documents.arrivals.empty());
    translator.translate(Event(K::JobStateChanged, 1, JobPending));
    translator.translate(Event(K::JobStateChanged, 1, JobProcessing));
    // cupsd reported 0 impressions, so the counter is asked with 0 spooler pages, and its 7
    // becomes both the total and the printed count.
    QList<ChangeNotification> got = translator.translate(Event(K::JobCompleted, 1, JobCompleted, 0));
    ASSERT_EQ(got.size(), 1) << Describe(got);
    EXPECT_EQ(NumberOf(got[0], JOB_NOTIFY_FIELD_TOTAL_PAGES), 7u);
    EXPECT_EQ(NumberOf(got[0], JOB_NOTIFY_FIELD_PAGES_PRINTED), 7u);
    EXPECT_EQ(documents.arrivals, (std::vector<quint32>{1}));

    // cupsd counted six impressions over two copies; the documents cannot tell.
    translator.translate(Event(K::JobCreated, 2, JobPending));
    // Job 2 was created pending, so it arrives at once. Six impressions over two copies make 3
    // spooler pages, and the counter's nullopt keeps them.
    got = translator.translate(Event(K::JobCompleted, 2, JobCompleted, 6));
    ASSERT_EQ(got.size(), 1) << Describe(got);
    EXPECT_EQ(NumberOf(got[0], JOB_NOTIFY_FIELD_TOTAL_PAGES), 3u);

    // Cancelled: nothing to count, the counter forgets it.
    translator.translate(Event(K::JobCreated, 3, JobPending));
    // A cancelled job is forgotten by the counter and never asked for pages.
    translator.translate(Event(K::JobCompleted, 3, JobCanceled));

    // Nothing from either: no pages, which the engine bills as one.
    translator.translate(Event(K::JobCreated, 4, JobProcessing));
    got = translator.translate(Event(K::JobCompleted, 4, JobCompleted, 0));
    ASSERT_EQ(got.size(), 1) << Describe(got);
    EXPECT_EQ(NumberOf(got[0], JOB_NOTIFY_FIELD_TOTAL_PAGES), 0u);

    // Only completed jobs are asked, each with its own spooler page count.
    EXPECT_EQ(documents.asked, (std::vector<std::pair<quint32, quint32>>{{1, 0}, {2, 3}, {4, 0}}));
    EXPECT_EQ(documents.forgotten, (std::vector<quint32>{3}));
    EXPECT_EQ(documents.arrivals, (std::vector<quint32>{1, 2, 3, 4}));
}
