/*
 * Checks how CUPS Get-Notifications answers are decoded into EventBatch values and how server
 * addresses are split. Answer builds an ipp_t laid out like cupsd's reply. Wire serialises it with
 * ippWriteIO, so DecodeEventMessage is checked on the same bytes that DecodeEvents reads from the
 * structure. DecodeEvents is asked for subscription 1 and a first wanted sequence number. The
 * cases check which events are taken, the next number to ask for, fields whose value tags are
 * wrong, the gap flag for events cupsd no longer holds, and truncated messages. ParseServer's
 * host, port and local verdict are checked last.
 */
#include "platform/linux/cupsconnection.h"
#include "platform/linux/ippdecode.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <cups/cups.h>

#include <gtest/gtest.h>

using namespace corvessa;
using namespace corvessa::cups;

namespace {

// ---------------------------------------------------------------------------
// Reading a Get-Notifications answer

struct IppFree {
    // Lets unique_ptr free an ipp_t with ippDelete, so every answer is released even when an
    // assertion returns early.
    void operator()(ipp_t* ipp) const
    {
        ippDelete(ipp);
    }
};
using IppPtr = std::unique_ptr<ipp_t, IppFree>;

// One event as cupsd describes it; absent values are left out.
struct EventGroup {
    // The defaults give a group for printer "Office" on subscription 1, the one the tests ask for;
    // nullopt or nullptr leaves that attribute out. Sequence and job come first, so {5, 6} means
    // sequence 5, job 6.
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
    // A separator starts each group after the first; without it libcups would write consecutive
    // event-notification attributes as one group. The first needs none because its group tag
    // differs from the operation group's.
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
        // Every group reports job-state as the enum JobProcessing.
        ippAddInteger(a, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_ENUM, "job-state", JobProcessing);
    }
    return answer;
}

// Write callback for ippWriteIO: context is the QByteArray, and returning the full count accepts
// every byte, so writing never stops short.
ssize_t AppendBytes(void* context, ipp_uchar_t* buffer, size_t bytes)
{
    static_cast<QByteArray*>(context)->append(reinterpret_cast<const char*>(buffer), qsizetype(bytes));
    return ssize_t(bytes);
}

// The bytes cupsd would put on the wire for `ipp`.
QByteArray Wire(ipp_t* ipp)
{
    QByteArray bytes;
    // ippWriteIO resumes from the message's state; resetting it to idle makes writing start at the
    // header, and reaching IPP_STATE_DATA means the whole message, end tag included, was written.
    ippSetState(ipp, IPP_STATE_IDLE);
    EXPECT_EQ(ippWriteIO(&bytes, AppendBytes, 1, nullptr, ipp), IPP_STATE_DATA);
    return bytes;
}

// Keeps only the job ids, in order, so a batch compares against a plain list.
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
    // The sequence number the batch says to ask for next.
    qint64 wantNext;
};

std::ostream& operator<<(std::ostream& out, const DecodeCase& c)
{
    return out << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> { };

TEST_P(DecodeTest, TakesOnlyNewEventsOfOurSubscription)
{
    const DecodeCase& c = GetParam();
    const IppPtr answer = Answer(c.groups);
    const EventBatch batch = DecodeEvents(answer.get(), 1, c.next);
    EXPECT_EQ(JobsOf(batch.events), c.jobs);
    EXPECT_EQ(batch.nextSequence, c.wantNext);
    // Each event names its printer, as the group did.
    for (const JobEvent& event : batch.events) {
        // The event is matched to its group by job id; an id of 0 matches the first group without
        // one.
        const auto group = std::find_if(c.groups.begin(), c.groups.end(), [&event](const EventGroup& g) {
            return g.job.value_or(0) == int(event.jobId) || (!g.job && !event.jobId);
        });
        ASSERT_NE(group, c.groups.end());
        EXPECT_EQ(event.printerName, QByteArray(group->printer ? group->printer : "")) << "job " << event.jobId;
    }

    // Asked again from where it stopped, the same answer has nothing new.
    const EventBatch again = DecodeEvents(answer.get(), 1, batch.nextSequence);
    EXPECT_EQ(JobsOf(again.events), QList<quint32>());
    EXPECT_EQ(again.nextSequence, batch.nextSequence);

    // The bytes on the wire read the same.
    const std::optional<EventBatch> read = DecodeEventMessage(Wire(answer.get()), 1, c.next);
    ASSERT_TRUE(read);
    EXPECT_EQ(JobsOf(read->events), c.jobs);
    EXPECT_EQ(read->nextSequence, c.wantNext);
}

// IPP integers are signed 32-bit, so this is the highest sequence number; the next one, IntMax +
// 1, only fits in qint64.
constexpr int IntMax = std::numeric_limits<int>::max();

// Traced: asked from 3 with sequences 1–4 gives jobs 3, 4 and next 5, the last taken plus one. In
// "AnOlderOne…", 4 comes after 5 and is below next 6, so it is skipped. Subscription 2's sequence
// 5 does not move next. A group with no number leaves next at 1. A missing job and -4 both give
// job 0.
const DecodeCase DecodeCases[] = {
    {"OursInOrder", {{1, 1}, {2, 2}, {3, 3}}, 1, {1, 2, 3}, 4},
    {"OtherSubscriptionIsSkippedAndNotCounted", {{5, 9, "Office", 2}, {1, 1}}, 1, {1}, 2},
    {"SeenAlreadyIsSkipped", {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 3, {3, 4}, 5},
    {"AnOlderOneAfterANewerOneIsSkipped", {{5, 5}, {4, 4}}, 1, {5}, 6},
    {"EveryPrinterIsTaken", {{1, 1, "Elsewhere"}, {2, 2}}, 1, {1, 2}, 3},
    {"NoPrinterAndNoSubscriptionIsOurs", {{1, 7, nullptr, std::nullopt}}, 1, {7}, 2},
    {"NoSequenceNumberIsSkipped", {{std::nullopt, 1}}, 1, {}, 1},
    {"NoJobIsAPrinterEvent", {{1, std::nullopt, "Office", 1, "printer-stopped"}, {2, -4}}, 1, {0, 0}, 3},
    {"LastPossibleNumberIsTakenOnce", {{IntMax - 1, 1}, {IntMax, 2}}, 1, {1, 2}, qint64(IntMax) + 1},
    {"NoEventsAtAll", {}, 7, {}, 7},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest, ::testing::ValuesIn(DecodeCases),
    [](const ::testing::TestParamInfo<DecodeCase>& row) { return row.param.name; });

// The first group uses the right value tags; there, job-name's invalid UTF-8 and the negative
// impressions are kept as sent. The second uses wrong tags for every field, and each comes back as
// 0, empty or nullopt, not converted. An unknown event name gives EventKind::Other. With no
// subscription id, the groups count as ours.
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

    const EventBatch batch = DecodeEvents(a, 1, 1);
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

// The answer holds 5 and 6: asked from 3, numbers 3 and 4 are missing, so there is a gap; from 5,
// 6 or 7 nothing is missing.
TEST(CupsEvents, EventsDroppedByCupsdShowAsAGap)
{
    // cupsd keeps a subscription's latest events only.
    const IppPtr answer = Answer({{5, 5}, {6, 6}});
    const struct {
        qint64 asked;
        bool gap;
    } cases[] = {{3, true}, {5, false}, {6, false}, {7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(DecodeEvents(answer.get(), 1, c.asked).gap, c.gap);
    }
    EXPECT_FALSE(DecodeEvents(Answer({}).get(), 1, 3).gap) << "no events at all is no gap";
}

// No bytes, the first 8 bytes, half the message, and everything but the last byte (its end tag)
// must all fail, while the whole message decodes; the size check keeps these four cuts distinct.
TEST(CupsEvents, BytesThatAreNoWholeMessageGiveNothing)
{
    const IppPtr answer = Answer({{1, 1}, {2, 2}});
    const QByteArray wire = Wire(answer.get());
    ASSERT_GT(wire.size(), 20);
    for (const QByteArray& bytes : {QByteArray(), wire.left(8), wire.left(wire.size() / 2), wire.chopped(1)}) {
        SCOPED_TRACE(bytes.size());
        EXPECT_FALSE(DecodeEventMessage(bytes, 1, 1));
    }
    EXPECT_TRUE(DecodeEventMessage(wire, 1, 1));
}

// Brackets let "[::1]:9000" split at its port, while a bare "::1" stays whole; a socket path is
// kept whole and is local. A port that is not a number, or is over 65535, gives ippPort() but
// still splits off the host. Only loopback names, loopback addresses and the socket path count as
// local.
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

} // namespace
