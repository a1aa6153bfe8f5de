#include "platform/linux/cupsspooler.h"

#include <ctime>
#include <functional>
#include <thread>

#include <cups/cups.h>

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "common/hosts.h"
#include "tests/support/privatecups.h"
#include "tests/support/temphome.h"

using namespace corvessa;
using namespace corvessa::cups;
using corvessa::test::PrivateCups;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// Reading notifications

std::optional<NotifyEntry> EntryOf(const ChangeNotification& notification, quint16 field)
{
    if (!notification.info)
        return std::nullopt;
    for (const NotifyEntry& entry : *notification.info) {
        if (entry.field == field)
            return entry;
    }
    return std::nullopt;
}

std::optional<quint32> NumberOf(const ChangeNotification& notification, quint16 field)
{
    const std::optional<NotifyEntry> entry = EntryOf(notification, field);
    return entry ? std::optional<quint32>(entry->number[0]) : std::nullopt;
}

// The text of a buffer entry without its NUL; "<none>" when absent.
QByteArray TextOf(const ChangeNotification& notification, quint16 field)
{
    const std::optional<NotifyEntry> entry = EntryOf(notification, field);
    if (!entry)
        return QByteArrayLiteral("<none>");
    QByteArray text = entry->buffer;
    EXPECT_TRUE(text.endsWith('\0')) << "field " << field;
    text.chop(1);
    return text;
}

quint32 JobOf(const ChangeNotification& notification)
{
    return notification.info && !notification.info->isEmpty() ? notification.info->first().id : 0;
}

// Every entry is a job entry of the one job.
void ExpectOneJob(const ChangeNotification& notification, quint32 jobId)
{
    ASSERT_TRUE(notification.info.has_value());
    ASSERT_FALSE(notification.info->isEmpty());
    for (const NotifyEntry& entry : *notification.info) {
        EXPECT_EQ(entry.type, JOB_NOTIFY_TYPE) << "field " << entry.field;
        EXPECT_EQ(entry.id, jobId) << "field " << entry.field;
    }
}

bool IsStatus(const ChangeNotification& notification, quint32 jobId, quint32 change, quint32 status)
{
    return JobOf(notification) == jobId && notification.change == change
        && NumberOf(notification, JOB_NOTIFY_FIELD_STATUS) == status;
}

std::string Describe(const QList<ChangeNotification>& notifications)
{
    std::string text;
    for (const ChangeNotification& notification : notifications) {
        const std::optional<quint32> status = NumberOf(notification, JOB_NOTIFY_FIELD_STATUS);
        const std::optional<quint32> pages = NumberOf(notification, JOB_NOTIFY_FIELD_PAGES_PRINTED);
        text += QByteArray::number(notification.change, 16).toStdString() + " job "
            + std::to_string(JobOf(notification)) + " status "
            + (status ? QByteArray::number(*status, 16).toStdString() : std::string("-")) + " pages "
            + (pages ? std::to_string(*pages) : std::string("-")) + "\n";
    }
    return text;
}

// ---------------------------------------------------------------------------
// Translation, without a scheduler

struct FakeJobs {
    std::map<quint32, JobFacts> facts;
    int lookups = 0;
    JobEventTranslator::FactsSource source()
    {
        return [this](quint32 jobId, bool) -> std::optional<JobFacts> {
            ++lookups;
            const auto found = facts.find(jobId);
            if (found == facts.end())
                return std::nullopt;
            return found->second;
        };
    }
};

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

JobEvent Event(EventKind kind, quint32 jobId, int state, std::optional<int> impressions = std::nullopt)
{
    JobEvent event;
    event.kind = kind;
    event.jobId = jobId;
    event.jobState = state;
    event.impressionsCompleted = impressions;
    return event;
}

constexpr quint32 ADD = PRINTER_CHANGE_ADD_JOB;
constexpr quint32 SET = PRINTER_CHANGE_SET_JOB;
constexpr quint32 WRITE = PRINTER_CHANGE_WRITE_JOB;

struct Expected {
    quint32 change;
    quint32 job;
    std::optional<quint32> status; // nullopt: no status entry at all
    std::optional<quint32> pagesPrinted = std::nullopt;
    std::optional<quint32> totalPages = std::nullopt;
};

struct TranslationCase {
    const char* name;
    int copies;
    QList<JobEvent> events;
    QList<Expected> expected;
};

std::ostream& operator<<(std::ostream& out, const TranslationCase& c)
{
    return out << c.name;
}

class TranslationTest : public ::testing::TestWithParam<TranslationCase> { };

TEST_P(TranslationTest, GivesTheWindowsChangesForTheCupsEvents)
{
    const TranslationCase& c = GetParam();
    FakeJobs jobs;
    for (quint32 id : {1u, 2u})
        jobs.facts[id] = Facts(c.copies);
    jobs.facts[2].state = JobCompleted; // for an event that does not say
    JobEventTranslator translator(jobs.source(), "PCLOCAL");
    QList<ChangeNotification> got;
    for (const JobEvent& event : c.events)
        got.append(translator.translate(event));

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

INSTANTIATE_TEST_SUITE_P(Cases, TranslationTest, ::testing::ValuesIn(TranslationCases),
    [](const ::testing::TestParamInfo<TranslationCase>& row) { return row.param.name; });

TEST(CupsTranslation, NewJobCarriesWhoWhatAndHow)
{
    FakeJobs jobs;
    JobFacts facts = Facts(2, 3);
    facts.orientation = 4;
    facts.colorMode = "color";
    facts.impressions = 6;
    jobs.facts[7] = facts;
    JobEventTranslator translator(jobs.source(), "PCLOCAL");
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
    EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::CopiesOffset), 2);
    EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::OrientationOffset), devmode::DMORIENT_LANDSCAPE);
    EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::ColorOffset), devmode::DMCOLOR_COLOR);
}

TEST(CupsTranslation, MachineNameIsThisComputerForLocalOrigins)
{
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
    JobFacts facts = Facts(1, std::numeric_limits<int>::max());
    facts.userName = QByteArray(5000, 'u');
    facts.jobName = QByteArray("\xff\xfe broken \xc3", 12);
    facts.originHost = QByteArray(3000, 'h');
    jobs.facts[1] = facts;
    JobEventTranslator translator(jobs.source(), "PCLOCAL");
    const QList<ChangeNotification> got = translator.translate(Event(K::JobCreated, 1, JobPending));
    ASSERT_EQ(got.size(), 1);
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
    translator.translate(Event(K::JobCreated, 1, JobHeld));
    translator.translate(Event(K::JobCreated, 2, JobHeld));
    EXPECT_EQ(translator.openJobs(), (std::set<quint32>{1, 2}));

    jobs.facts[1].state = JobCompleted;
    jobs.facts[1].impressionsCompleted = 6;
    jobs.facts[2].state = JobPending; // still waiting: nothing to say
    const QList<ChangeNotification> caught = translator.catchUp();
    ASSERT_EQ(caught.size(), 1) << Describe(caught);
    EXPECT_TRUE(IsStatus(caught[0], 1, SET, JOB_STATUS_PRINTED));
    EXPECT_EQ(NumberOf(caught[0], JOB_NOTIFY_FIELD_PAGES_PRINTED), 3u);
    EXPECT_TRUE(translator.translate(Event(K::JobCompleted, 1, JobCompleted, 6)).isEmpty());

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
    translator.noteJob(5);
    EXPECT_EQ(translator.highestJob(), 5u);

    const QList<ChangeNotification> printed = translator.adopt(7, JobCompleted);
    ASSERT_EQ(printed.size(), 2) << Describe(printed);
    EXPECT_TRUE(IsStatus(printed[0], 7, ADD, 0));
    EXPECT_TRUE(IsStatus(printed[1], 7, SET, JOB_STATUS_PRINTED));
    EXPECT_EQ(NumberOf(printed[1], JOB_NOTIFY_FIELD_PAGES_PRINTED), 3u);
    EXPECT_EQ(translator.highestJob(), 7u);

    const QList<ChangeNotification> cancelled = translator.adopt(8, JobCanceled);
    ASSERT_EQ(cancelled.size(), 2) << Describe(cancelled);
    EXPECT_TRUE(IsStatus(cancelled[1], 8, SET, JOB_STATUS_DELETING));
    EXPECT_TRUE(translator.adopt(7, JobCompleted).isEmpty()) << "reported once";
}

TEST(CupsTranslation, MemoryStaysWithinItsLimits)
{
    FakeJobs jobs;
    JobEventTranslator translator(jobs.source(), "PCLOCAL", TranslatorLimits{2, 2});
    for (quint32 id : {1u, 2u, 3u})
        translator.translate(Event(K::JobCreated, id, JobPending));
    EXPECT_EQ(translator.openJobs(), (std::set<quint32>{2, 3})) << "the oldest gives way";

    // An end is reported once while remembered: the two latest ends are.
    for (quint32 id : {2u, 3u, 4u})
        EXPECT_EQ(translator.translate(Event(K::JobCompleted, id, JobCompleted, 1)).size(), 1) << id;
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.done);
        FakeJobs jobs;
        jobs.facts[1] = Facts(1, 8);
        jobs.facts[1].impressions = 4;
        JobEventTranslator translator(jobs.source(), "PCLOCAL");
        translator.translate(Event(K::JobStateChanged, 1, JobProcessing));
        const QList<ChangeNotification> got = translator.translate(Event(K::JobProgress, 1, JobProcessing, c.done));
        ASSERT_EQ(got.size(), 1) << Describe(got);
        EXPECT_EQ(got[0].change, PRINTER_CHANGE_WRITE_JOB);
        EXPECT_EQ(NumberOf(got[0], JOB_NOTIFY_FIELD_PAGES_PRINTED), c.pages);
        EXPECT_EQ(NumberOf(got[0], JOB_NOTIFY_FIELD_BYTES_PRINTED), c.bytes);
        EXPECT_EQ(NumberOf(got[0], JOB_NOTIFY_FIELD_TOTAL_BYTES), 8192u);
    }
}

// ---------------------------------------------------------------------------
// Reading a Get-Notifications answer

struct IppFree {
    void operator()(ipp_t* ipp) const
    {
        ippDelete(ipp);
    }
};
using IppPtr = std::unique_ptr<ipp_t, IppFree>;

// One event as cupsd describes it; absent values are left out.
struct EventGroup {
    std::optional<int> sequence;
    std::optional<int> job;
    const char* printer = "Office";
    std::optional<int> subscription = 1;
    const char* event = "job-state-changed";
};

// An answer laid out as cupsd sends it: the operation group, then one
// event-notification group per event.
IppPtr Answer(const QList<EventGroup>& groups)
{
    IppPtr answer(ippNew());
    ippSetStatusCode(answer.get(), IPP_STATUS_OK);
    ippAddString(answer.get(), IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    ippAddString(answer.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
    ippAddInteger(answer.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-get-interval", 30);
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const EventGroup& g = groups[i];
        ipp_t* a = answer.get();
        if (i > 0)
            ippAddSeparator(a);
        if (g.subscription)
            ippAddInteger(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-subscription-id", *g.subscription);
        ippAddString(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_KEYWORD, "notify-subscribed-event", nullptr, g.event);
        if (g.sequence)
            ippAddInteger(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-sequence-number", *g.sequence);
        if (g.printer)
            ippAddString(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_NAME, "printer-name", nullptr, g.printer);
        if (g.job)
            ippAddInteger(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-job-id", *g.job);
        ippAddInteger(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_ENUM, "job-state", JobProcessing);
    }
    return answer;
}

ssize_t AppendBytes(void* context, ipp_uchar_t* buffer, size_t bytes)
{
    static_cast<QByteArray*>(context)->append(reinterpret_cast<const char*>(buffer), qsizetype(bytes));
    return ssize_t(bytes);
}

// The bytes cupsd would put on the wire for `ipp`.
QByteArray Wire(ipp_t* ipp)
{
    QByteArray bytes;
    ippSetState(ipp, IPP_STATE_IDLE);
    EXPECT_EQ(ippWriteIO(&bytes, AppendBytes, 1, nullptr, ipp), IPP_STATE_DATA);
    return bytes;
}

QList<quint32> JobsOf(const QList<JobEvent>& events)
{
    QList<quint32> jobs;
    for (const JobEvent& event : events)
        jobs.append(event.jobId);
    return jobs;
}

struct DecodeCase {
    const char* name;
    QList<EventGroup> groups;
    qint64 next; // the sequence number asked for
    QList<quint32> jobs; // of the events taken, in order
    qint64 wantNext;
};

std::ostream& operator<<(std::ostream& out, const DecodeCase& c)
{
    return out << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> { };

TEST_P(DecodeTest, TakesOnlyNewEventsOfOurSubscriptionAndPrinter)
{
    const DecodeCase& c = GetParam();
    const IppPtr answer = Answer(c.groups);
    const EventBatch batch = DecodeEvents(answer.get(), 1, c.next, "Office");
    EXPECT_EQ(JobsOf(batch.events), c.jobs);
    EXPECT_EQ(batch.nextSequence, c.wantNext);

    // Asked again from where it stopped, the same answer has nothing new.
    const EventBatch again = DecodeEvents(answer.get(), 1, batch.nextSequence, "Office");
    EXPECT_EQ(JobsOf(again.events), QList<quint32>());
    EXPECT_EQ(again.nextSequence, batch.nextSequence);

    // The bytes on the wire read the same.
    const std::optional<EventBatch> read = DecodeEventMessage(Wire(answer.get()), 1, c.next, "Office");
    ASSERT_TRUE(read);
    EXPECT_EQ(JobsOf(read->events), c.jobs);
    EXPECT_EQ(read->nextSequence, c.wantNext);
}

constexpr int IntMax = std::numeric_limits<int>::max();

const DecodeCase DecodeCases[] = {
    {"OursInOrder", {{1, 1}, {2, 2}, {3, 3}}, 1, {1, 2, 3}, 4},
    {"OtherSubscriptionIsSkippedAndNotCounted", {{5, 9, "Office", 2}, {1, 1}}, 1, {1}, 2},
    {"SeenAlreadyIsSkipped", {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 3, {3, 4}, 5},
    {"AnOlderOneAfterANewerOneIsSkipped", {{5, 5}, {4, 4}}, 1, {5}, 6},
    {"OtherPrinterIsSkippedButCounted", {{1, 1, "Elsewhere"}, {2, 2}}, 1, {2}, 3},
    {"NoPrinterAndNoSubscriptionIsOurs", {{1, 7, nullptr, std::nullopt}}, 1, {7}, 2},
    {"NoSequenceNumberIsSkipped", {{std::nullopt, 1}}, 1, {}, 1},
    {"NoJobIsAPrinterEvent", {{1, std::nullopt, "Office", 1, "printer-stopped"}, {2, -4}}, 1, {0, 0}, 3},
    {"LastPossibleNumberIsTakenOnce", {{IntMax - 1, 1}, {IntMax, 2}}, 1, {1, 2}, qint64(IntMax) + 1},
    {"NoEventsAtAll", {}, 7, {}, 7},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest, ::testing::ValuesIn(DecodeCases),
    [](const ::testing::TestParamInfo<DecodeCase>& row) { return row.param.name; });

TEST(CupsEvents, FieldsOfWrongTypesAreLeftEmpty)
{
    IppPtr answer(ippNew());
    ipp_t* a = answer.get();
    const auto group = [a](int sequence, const char* event) {
        ippAddSeparator(a);
        ippAddInteger(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-sequence-number", sequence);
        ippAddString(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_KEYWORD, "notify-subscribed-event", nullptr, event);
    };
    group(1, "job-progress");
    ippAddInteger(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-job-id", 12);
    ippAddInteger(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_ENUM, "job-state", JobProcessing);
    ippAddString(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_NAME, "job-name", nullptr, "\xff\xfe raw \xc3");
    ippAddInteger(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "job-impressions-completed", -2);
    group(2, "job-completed");
    ippAddString(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_TEXT, "notify-job-id", nullptr, "12");
    ippAddString(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_KEYWORD, "job-state", nullptr, "completed");
    ippAddInteger(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "job-name", 5);
    ippAddBoolean(a, IPP_TAG_EVENT_NOTIFICATION, "job-impressions-completed", 1);
    group(3, "no-such-event");
    ippAddInteger(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-job-id", 13);

    const EventBatch batch = DecodeEvents(a, 1, 1, "Office");
    ASSERT_EQ(batch.events.size(), 3);
    const JobEvent& progress = batch.events[0];
    EXPECT_EQ(progress.kind, EventKind::JobProgress);
    EXPECT_EQ(progress.jobId, 12u);
    EXPECT_EQ(progress.jobState, JobProcessing);
    EXPECT_EQ(progress.jobName, QByteArray("\xff\xfe raw \xc3")) << "the bytes as sent; the translation cleans them";
    EXPECT_EQ(progress.impressionsCompleted, -2);
    const JobEvent& completed = batch.events[1];
    EXPECT_EQ(completed.kind, EventKind::JobCompleted);
    EXPECT_EQ(completed.jobId, 0u);
    EXPECT_EQ(completed.jobState, 0);
    EXPECT_EQ(completed.jobName, QByteArray());
    EXPECT_EQ(completed.impressionsCompleted, std::nullopt);
    EXPECT_EQ(batch.events[2].kind, EventKind::Other);
}

TEST(CupsEvents, BytesThatAreNoWholeMessageGiveNothing)
{
    const IppPtr answer = Answer({{1, 1}, {2, 2}});
    const QByteArray wire = Wire(answer.get());
    ASSERT_GT(wire.size(), 20);
    for (const QByteArray& bytes : {QByteArray(), wire.left(8), wire.left(wire.size() / 2), wire.chopped(1)}) {
        SCOPED_TRACE(bytes.size());
        EXPECT_FALSE(DecodeEventMessage(bytes, 1, 1, "Office"));
    }
    EXPECT_TRUE(DecodeEventMessage(wire, 1, 1, "Office"));
}

TEST(CupsText, AnsiTextIsWindows1252AndBounded)
{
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
    const QByteArray broken = AnsiText(QByteArray("a\xFF\xC3z"));
    EXPECT_TRUE(broken.startsWith('a') && broken.endsWith('z') && broken.contains('?')) << broken.toStdString();
}

TEST(CupsServer, AddressesAreSplitAndJudgedLocal)
{
    const struct {
        QByteArray text;
        QByteArray host;
        int port;
        bool local;
    } cases[] = {
        {"127.0.0.1:8631", "127.0.0.1", 8631, true},
        {"localhost", "localhost", ippPort(), true},
        {"[::1]:9000", "::1", 9000, true},
        {"::1", "::1", ippPort(), true},
        {"/run/cups/cups.sock", "/run/cups/cups.sock", ippPort(), true},
        {"printhost.example:631", "printhost.example", 631, false},
        {"192.0.2.9", "192.0.2.9", ippPort(), false},
        {"printhost:notaport", "printhost", ippPort(), false},
        {"printhost:99999", "printhost", ippPort(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const ServerAddress address = ParseServer(c.text);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.local, c.local);
    }
}

// ---------------------------------------------------------------------------
// Against a scheduler of the test's own

// Gives the stop signal at a deadline, from a thread of its own, so that no
// wait of a test can outlast it.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds after)
        : m_thread([this, after] {
            if (!m_cancel.waitFor(after))
                m_stop.signal();
        })
    {
    }
    ~Deadline()
    {
        m_cancel.signal();
        m_thread.join();
    }
    const StopSignal& signal() const
    {
        return m_stop;
    }

private:
    StopSignal m_stop;
    StopSignal m_cancel;
    std::thread m_thread;
};

using Match = std::function<bool(const ChangeNotification&)>;

// Reads notifications until one matches or `limit` has passed; every
// notification read is appended to `seen`.
bool ReadUntil(PrinterChangeNotification& handle, QList<ChangeNotification>& seen, const Match& match,
    std::chrono::milliseconds limit = 20s)
{
    Deadline deadline(limit);
    for (;;) {
        if (handle.wait(deadline.signal()) != PrinterChangeNotification::WaitResult::Changed)
            return false;
        ChangeNotification notification;
        while (handle.findNext(notification)) {
            seen.append(notification);
            if (match(notification))
                return true;
        }
    }
}

Match StatusOf(quint32 jobId, quint32 change, quint32 status)
{
    return [=](const ChangeNotification& n) { return IsStatus(n, jobId, change, status); };
}

class CupsSpoolerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_cups.start()) << m_cups.error().toStdString();
        // Added out of order; "alpha" sorts first without regard to case.
        ASSERT_TRUE(m_cups.addQueue(QStringLiteral("Zulu"), PrivateCups::Queue::Raw)) << m_cups.error().toStdString();
        ASSERT_TRUE(m_cups.addQueue(
            QStringLiteral("alpha"), PrivateCups::Queue::Count, {QStringLiteral("printer-is-shared=true")}))
            << m_cups.error().toStdString();
        ASSERT_TRUE(m_cups.addQueue(QStringLiteral("Mike"), PrivateCups::Queue::Slow)) << m_cups.error().toStdString();
        m_spooler = CreateCupsSpooler(m_cups.server());
    }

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
        auto printer = index >= 0 ? m_spooler->openPrinter(index) : nullptr;
        return printer ? printer->findFirstChangeNotification() : nullptr;
    }

    // Prints `count` jobs on "alpha" and waits until the last has printed.
    QList<int> printed(int count)
    {
        const auto handle = watch("alpha");
        EXPECT_TRUE(handle);
        QList<int> jobs;
        for (int i = 0; i < count; ++i)
            jobs.append(submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("Done %1").arg(i)));
        QList<ChangeNotification> seen;
        EXPECT_TRUE(handle && ReadUntil(*handle, seen, StatusOf(jobs.last(), SET, JOB_STATUS_PRINTED)))
            << Describe(seen);
        return jobs;
    }

    int submit(const QString& printer, const char* file, const QString& title, int copies = 1, const QString& user = {},
        const QStringList& options = {})
    {
        const int job
            = m_cups.submit(printer, PrivateCups::dataFile(QLatin1String(file)), title, copies, user, options);
        EXPECT_GT(job, 0) << m_cups.error().toStdString();
        return job;
    }

    PrivateCups m_cups;
    std::unique_ptr<Spooler> m_spooler;
};

TEST_F(CupsSpoolerTest, ListsPrintersSortedWithTheirFacts)
{
    ASSERT_EQ(m_spooler->printerCount(), 3);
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
    EXPECT_FALSE(m_spooler->openPrinter(3));
    EXPECT_FALSE(m_spooler->openPrinter(-1));

    // The order stays as first seen, also when printers come and go.
    ASSERT_TRUE(m_cups.addQueue(QStringLiteral("Bravo"), PrivateCups::Queue::Raw));
    EXPECT_EQ(m_spooler->printerCount(), 3);
    EXPECT_EQ(m_spooler->openPrinter(1)->info().printerName, "Mike");
}

TEST_F(CupsSpoolerTest, DefaultServerIsTakenFromTheEnvironment)
{
    qputenv("CUPS_SERVER", m_cups.server());
    cupsSetServer(nullptr); // forget what libcups read before
    const auto spooler = CreateCupsSpooler();
    EXPECT_EQ(spooler->printerCount(), 3);
    qunsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
}

TEST_F(CupsSpoolerTest, NewJobIsAddedWithMachineUserDocumentAndDeviceMode)
{
    const auto handle = watch("Zulu");
    ASSERT_TRUE(handle);
    const int job = submit(QStringLiteral("Zulu"), "three.txt", QStringLiteral("Report"), 2, QStringLiteral("alice"),
        {QStringLiteral("orientation-requested=4"), QStringLiteral("print-color-mode=color")});
    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, [job](const ChangeNotification& n) {
        return JobOf(n) == quint32(job) && n.change == PRINTER_CHANGE_ADD_JOB;
    })) << Describe(seen);
    const ChangeNotification& add = seen.last();
    ExpectOneJob(add, job);
    EXPECT_EQ(TextOf(add, JOB_NOTIFY_FIELD_MACHINE_NAME), GetLocalHostName());
    EXPECT_EQ(TextOf(add, JOB_NOTIFY_FIELD_USER_NAME), "alice");
    EXPECT_EQ(TextOf(add, JOB_NOTIFY_FIELD_DOCUMENT), "Report");
    const std::optional<NotifyEntry> mode = EntryOf(add, JOB_NOTIFY_FIELD_DEVMODE);
    ASSERT_TRUE(mode);
    EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::CopiesOffset), 2);
    EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::OrientationOffset), devmode::DMORIENT_LANDSCAPE);
    EXPECT_EQ(devmode::ReadShort(mode->buffer, devmode::ColorOffset), devmode::DMCOLOR_COLOR);

    // A raw queue counts no pages, yet the job ends as printed.
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_PRINTED))) << Describe(seen);
}

TEST_F(CupsSpoolerTest, CompletedJobCountsPagesPerCopyWithProgressOnTheWay)
{
    const auto handle = watch("alpha");
    ASSERT_TRUE(handle);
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
    QList<quint32> progress;
    for (const ChangeNotification& n : seen) {
        if (n.change == PRINTER_CHANGE_WRITE_JOB && JobOf(n) == quint32(job))
            progress.append(NumberOf(n, JOB_NOTIFY_FIELD_PAGES_PRINTED).value_or(0));
    }
    EXPECT_EQ(progress, (QList<quint32>{1, 2, 3})) << Describe(seen);
}

TEST_F(CupsSpoolerTest, CancelledJobIsDeletingAndNeverPrinted)
{
    const auto handle = watch("Mike");
    ASSERT_TRUE(handle);
    const int job = submit(QStringLiteral("Mike"), "three.txt", QStringLiteral("Slow one"));
    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, [job](const ChangeNotification& n) {
        return JobOf(n) == quint32(job) && n.change == PRINTER_CHANGE_WRITE_JOB;
    })) << Describe(seen);
    ASSERT_TRUE(m_cups.cancel(job)) << m_cups.error().toStdString();
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_DELETING))) << Describe(seen);
    for (const ChangeNotification& n : seen)
        EXPECT_NE(NumberOf(n, JOB_NOTIFY_FIELD_STATUS).value_or(0) & JOB_STATUS_PRINTED, JOB_STATUS_PRINTED)
            << Describe(seen);
}

TEST_F(CupsSpoolerTest, StoppedPrinterIsAnErrorOfTheJobOnIt)
{
    const auto handle = watch("Mike");
    ASSERT_TRUE(handle);
    const int job = submit(QStringLiteral("Mike"), "three.txt", QStringLiteral("Slow one"));
    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_PRINTING))) << Describe(seen);
    ASSERT_TRUE(m_cups.disableQueue(QStringLiteral("Mike"))) << m_cups.error().toStdString();
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_ERROR))) << Describe(seen);
    ASSERT_TRUE(m_cups.cancel(job));
}

TEST_F(CupsSpoolerTest, TitleArrivesAsWindows1252)
{
    const auto handle = watch("Zulu");
    ASSERT_TRUE(handle);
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
    const QByteArray uri = QByteArrayLiteral("ipp://localhost/jobs/") + QByteArray::number(jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ipp_t* answer = cupsDoRequest(http, request, "/");
    ipp_attribute_t* attribute = answer ? ippFindAttribute(answer, name, IPP_TAG_ZERO) : nullptr;
    const char* value = attribute ? ippGetString(attribute, 0, nullptr) : nullptr;
    const QByteArray text = value ? QByteArray(value) : QByteArrayLiteral("<none>");
    ippDelete(answer);
    httpClose(http);
    return text;
}

TEST_F(CupsSpoolerTest, OddTitlesAndUsersAreAddedAndPrintedWithBoundedWindows1252Texts)
{
    // Titles and users as a client may send them (not only as lp would),
    // each job on its own.
    const QByteArray accented = QByteArray("\xC3\xA9").repeated(16383); // near the longest value IPP carries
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
    const auto handle = watch("Zulu");
    ASSERT_TRUE(handle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int job = m_cups.submitBytes(
            QStringLiteral("Zulu"), PrivateCups::dataFile(QStringLiteral("three.txt")), c.title, c.user);
        ASSERT_GT(job, 0) << m_cups.error().toStdString();
        QList<ChangeNotification> seen;
        ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(job, SET, JOB_STATUS_PRINTED))) << Describe(seen);

        const QByteArray kept = JobAttribute(m_cups.server(), job, "job-originating-user-name");
        EXPECT_NE(kept, "<none>");
        const QByteArray wantUser = c.wantUser.value_or(AnsiText(kept));
        bool added = false;
        for (const ChangeNotification& n : seen) {
            if (JobOf(n) != quint32(job))
                continue;
            added = added || n.change == PRINTER_CHANGE_ADD_JOB;
            for (const NotifyEntry& entry : *n.info) {
                if (entry.field == JOB_NOTIFY_FIELD_MACHINE_NAME || entry.field == JOB_NOTIFY_FIELD_USER_NAME
                    || entry.field == JOB_NOTIFY_FIELD_DOCUMENT) {
                    EXPECT_LE(entry.buffer.size(), TextLimit + 1) << "field " << entry.field;
                    EXPECT_EQ(entry.buffer.indexOf('\0'), entry.buffer.size() - 1) << "field " << entry.field;
                }
            }
            EXPECT_EQ(TextOf(n, JOB_NOTIFY_FIELD_DOCUMENT), c.wantDocument);
            EXPECT_EQ(TextOf(n, JOB_NOTIFY_FIELD_USER_NAME), wantUser);
        }
        EXPECT_TRUE(added) << Describe(seen);
    }
}

// What cupsd remembers of our subscription when it comes back.
enum class Memory {
    Kept, // all of it (it saved at once)
    Forgotten, // nothing: the subscription is gone
    Behind, // an old sequence number: events come numbered behind ours
};

struct RestartCase {
    const char* name;
    bool killed;
    Memory memory;
};

std::ostream& operator<<(std::ostream& out, const RestartCase& c)
{
    return out << c.name;
}

class CupsRestartTest : public CupsSpoolerTest, public ::testing::WithParamInterface<RestartCase> {
protected:
    // Edits what cupsd saved, while it is down.
    void alterSubscriptions(Memory memory)
    {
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
    test::writeFile(many, QByteArray("page\f").repeated(149) + "page\n");
    const int before = m_cups.submit(QStringLiteral("alpha"), many, QStringLiteral("Before"));
    ASSERT_GT(before, 0) << m_cups.error().toStdString();
    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(before, SET, JOB_STATUS_PRINTED))) << Describe(seen);
    ASSERT_EQ(NumberOf(seen.last(), JOB_NOTIFY_FIELD_PAGES_PRINTED), 150u);

    if (c.killed)
        m_cups.kill();
    else
        m_cups.stop();
    // While cupsd is away the handle keeps trying: no failure, no event.
    {
        Deadline deadline(1500ms);
        EXPECT_EQ(handle->wait(deadline.signal()), PrinterChangeNotification::WaitResult::Stopped);
    }
    alterSubscriptions(c.memory);
    ASSERT_TRUE(m_cups.start()) << m_cups.error().toStdString();

    // A job sent at once may come before the handle subscribes again; within
    // 10 s of the restart the new jobs must be seen, each from its start.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    QList<int> sent;
    bool added = false;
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

const RestartCase RestartCases[] = {
    {"StoppedKeepingAll", false, Memory::Kept},
    {"KilledKeepingAll", true, Memory::Kept},
    {"StoppedForgetting", false, Memory::Forgotten},
    {"KilledForgetting", true, Memory::Forgotten},
    {"StoppedRestoringOldNumbers", false, Memory::Behind},
    {"KilledRestoringOldNumbers", true, Memory::Behind},
};

INSTANTIATE_TEST_SUITE_P(Restart, CupsRestartTest, ::testing::ValuesIn(RestartCases),
    [](const ::testing::TestParamInfo<RestartCase>& row) { return row.param.name; });

TEST_F(CupsSpoolerTest, JobsFromBeforeTheWatchStayHistoryAfterARestart)
{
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

TEST_F(CupsSpoolerTest, AResumedPrinterReportsWhatWentByAndNothingElse)
{
    // Where an earlier run stopped: it had taken in the first job without
    // settling it, and settled the second. The third, a waiting one and a
    // cancelled one came after.
    const QList<int> done = printed(3);
    ASSERT_TRUE(m_cups.disableQueue(QStringLiteral("alpha"))) << m_cups.error().toStdString();
    const int waiting = submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("Waiting"));
    const int cancelled = submit(QStringLiteral("alpha"), "three.txt", QStringLiteral("Cancelled"));
    ASSERT_TRUE(m_cups.cancel(cancelled)) << m_cups.error().toStdString();

    const auto spooler = CreateCupsSpooler(m_cups.server());
    ResumePoint point;
    point.lastJob = quint32(done[1]);
    point.unsettled = {quint32(done[0])};
    spooler->resumeFrom({{QByteArray("alpha"), point}, {QByteArray("Gone"), point}});
    ASSERT_EQ(spooler->printerCount(), 3);
    const auto printer = spooler->openPrinter(0);
    ASSERT_TRUE(printer);
    ASSERT_EQ(printer->info().printerName, "alpha");
    const auto handle = printer->findFirstChangeNotification();
    ASSERT_TRUE(handle);

    QList<ChangeNotification> seen;
    ASSERT_TRUE(ReadUntil(*handle, seen, StatusOf(waiting, ADD, 0))) << Describe(seen);
    EXPECT_FALSE(ReadUntil(
        *handle, seen, [](const ChangeNotification&) { return true; }, 1500ms))
        << "nothing more:\n"
        << Describe(seen);
    QList<QPair<quint32, quint32>> changes; // job, change
    for (const ChangeNotification& n : seen)
        changes.append({JobOf(n), n.change});
    const QList<QPair<quint32, quint32>> want = {{quint32(done[0]), ADD}, {quint32(done[0]), SET},
        {quint32(done[2]), ADD}, {quint32(done[2]), SET}, {quint32(waiting), ADD}};
    EXPECT_EQ(changes, want) << Describe(seen);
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

TEST_F(CupsSpoolerTest, StopEndsTheWaitWithoutSpinning)
{
    const auto handle = watch("Zulu");
    ASSERT_TRUE(handle);

    StopSignal given;
    given.signal();
    EXPECT_EQ(handle->wait(given), PrinterChangeNotification::WaitResult::Stopped);

    // A second of waiting with nothing happening: a poll now and then, and
    // the rest asleep.
    PrinterChangeNotification::WaitResult result = PrinterChangeNotification::WaitResult::Failed;
    double cpu = 0, wall = 0;
    std::thread waiter([&] {
        timespec before{}, after{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
        const auto start = std::chrono::steady_clock::now();
        Deadline deadline(1s);
        result = handle->wait(deadline.signal());
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
        cpu = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    });
    waiter.join();
    EXPECT_EQ(result, PrinterChangeNotification::WaitResult::Stopped);
    EXPECT_LT(cpu, wall / 4) << "cpu " << cpu << " s in " << wall << " s";
}

// The subscriptions cupsd holds for a printer, asked directly.
int SubscriptionsOf(const QByteArray& server, const char* printer)
{
    const ServerAddress address = ParseServer(server);
    http_t* http = httpConnect2(
        address.host.constData(), address.port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http)
        return -1;
    ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    const QByteArray uri = QByteArrayLiteral("ipp://localhost/printers/") + printer;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ipp_t* answer = cupsDoRequest(http, request, "/");
    int count = -1;
    if (answer && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
        count = 0;
    } else if (answer && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        count = 0;
        for (ipp_attribute_t* a = ippFindAttribute(answer, "notify-subscription-id", IPP_TAG_INTEGER); a;
             a = ippFindNextAttribute(answer, "notify-subscription-id", IPP_TAG_INTEGER))
            ++count;
    }
    ippDelete(answer);
    httpClose(http);
    return count;
}

TEST_F(CupsSpoolerTest, HandleCancelsItsSubscriptionWhenClosed)
{
    ASSERT_EQ(SubscriptionsOf(m_cups.server(), "Zulu"), 0);
    auto handle = watch("Zulu");
    ASSERT_TRUE(handle);
    EXPECT_EQ(SubscriptionsOf(m_cups.server(), "Zulu"), 1);
    handle.reset();
    EXPECT_EQ(SubscriptionsOf(m_cups.server(), "Zulu"), 0);
}

TEST_F(CupsSpoolerTest, VanishedPrinterOrSchedulerGivesNoHandle)
{
    ASSERT_EQ(m_spooler->printerCount(), 3);
    const auto mike = m_spooler->openPrinter(1);
    ASSERT_TRUE(mike);
    ASSERT_TRUE(m_cups.deleteQueue(QStringLiteral("Mike"))) << m_cups.error().toStdString();
    EXPECT_FALSE(m_spooler->openPrinter(1)) << "deleted after the listing";
    EXPECT_FALSE(mike->findFirstChangeNotification()) << "deleted after opening";
    const auto alpha = m_spooler->openPrinter(0);
    ASSERT_TRUE(alpha);

    m_cups.stop();
    EXPECT_FALSE(alpha->findFirstChangeNotification());
    EXPECT_FALSE(m_spooler->openPrinter(0));
    EXPECT_EQ(CreateCupsSpooler(m_cups.server())->printerCount(), 0);
}

} // namespace
