/*
 * Unit tests for the CUPS event source's parts, each driven alone: the subscription, the
 * reconciler that catches up after a gap, the poller, and the follower used while events are
 * pushed. ScriptedLink answers each IPP request with the next canned Reply and records what the
 * request asked as a Sent. The components take their time from a TestClock moved by hand. Waits
 * and periods are checked one millisecond before their end and again at it. GapRig and PushRig
 * wire Watches to job facts and lists that the tests edit between calls. What each watcher's
 * EventChannel receives is compared as {job, change word, status} triples built by Summary.
 */
#include "platform/linux/eventsource/poller.h"
#include "platform/linux/eventsource/pushfollower.h"
#include "platform/linux/eventsource/reconciler.h"
#include "platform/linux/eventsource/subscription.h"
#include "platform/linux/eventsource/watches.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <cups/cups.h>

#include <gtest/gtest.h>

#include "tests/support/changenotifications.h"

// The parts of the CUPS event source, each alone: no scheduler, no bus. A
// scripted connection answers their requests; a clock moved by hand stands
// in for the waits.

using namespace corvessa;
using namespace corvessa::cups;
using namespace corvessa::test;
using namespace std::chrono_literals;

namespace {

// Short names for the printer-change words that notifications carry, so the expected triples stay
// readable.
constexpr quint32 ADD = PRINTER_CHANGE_ADD_JOB;
constexpr quint32 SET = PRINTER_CHANGE_SET_JOB;
constexpr quint32 WRITE = PRINTER_CHANGE_WRITE_JOB;
// Put in a triple's third slot by Summary when a notification has no status number, so a progress
// notification compares as {job, WRITE, NoStatus}.
constexpr quint32 NoStatus = 0xFFFF;

// Every component in a rig shares one TestClock through source(), so advancing now moves time for
// all of them at once.
struct TestClock {
    Clock::time_point now = Clock::time_point(1h);
    Now source()
    {
        // The closure captures this, so the TestClock must outlive every component given the
        // source; the rigs ensure that by holding the clock as a member declared before its users.
        return [this] { return now; };
    }
};

// Only state and the completed-impressions count vary between cases; the other descriptive fields
// are fixed because the tests compare change words and statuses, not job descriptions.
JobFacts Facts(int state, std::optional<int> impressionsCompleted = std::nullopt)
{
    JobFacts facts;
    facts.originHost = "localhost";
    facts.userName = "alice";
    facts.jobName = "Report";
    facts.copies = 1;
    facts.kOctets = 2;
    facts.state = state;
    facts.impressionsCompleted = impressionsCompleted;
    return facts;
}

// The printer defaults to "Office", the printer that most rigs watch, so events reach a watcher
// unless a case names another printer.
JobEvent Event(EventKind kind, quint32 jobId, int state, QByteArray printer = "Office")
{
    JobEvent event;
    event.kind = kind;
    event.jobId = jobId;
    event.jobState = state;
    event.printerName = std::move(printer);
    return event;
}

// What notifications say, one {job, change word, status} per notification.
QList<QList<quint32>> Summary(const QList<ChangeNotification>& notifications)
{
    QList<QList<quint32>> out;
    // A notification with no status field maps to NoStatus instead of being dropped, so every
    // notification yields exactly one triple and counts can be compared.
    for (const ChangeNotification& n : notifications)
        out.append({JobOf(n), n.change, NumberOf(n, JOB_NOTIFY_FIELD_STATUS).value_or(NoStatus)});
    return out;
}

// Drains the channel until take fails, so calling Taken again straight away gives an empty list;
// tests use that to check that nothing is told twice.
QList<ChangeNotification> Taken(EventChannel& channel)
{
    QList<ChangeNotification> out;
    ChangeNotification notification;
    while (channel.take(notification))
        out.append(notification);
    return out;
}

// A zero timeout makes this a non-blocking check of whether the channel is ready now.
bool Ready(EventChannel& channel)
{
    return channel.waitReady(0ms);
}

// ---------------------------------------------------------------------------
// A connection to a scripted cupsd

// What a request asked, as far as the tests look.
struct Sent {
    // The IPP operation code, compared against CREATE, RENEW, CANCEL and the other aliases.
    int operation = 0;
    int subscriptionId = 0; // notify-subscription-id(s), 0 when none
    QByteArray recipient; // notify-recipient-uri
    QByteArray pullMethod; // notify-pull-method
    QList<QByteArray> events; // notify-events
    // The notify-lease-duration value, expected to equal LeaseSeconds on create and renew.
    int lease = 0;
    QByteArray userData;
    int sequence = 0; // notify-sequence-numbers
    int firstJobId = 0;
    // The time limit the caller passed to send; cancels are checked to use CancelLimit.
    std::chrono::milliseconds limit{0};
};

// One scripted answer; reached false means cupsd gave no answer at all, and status and fill then
// go unused.
struct Reply {
    bool reached = true;
    int status = IPP_STATUS_OK;
    std::function<void(ipp_t*)> fill = {}; // the answer's attributes
    // Counted before the reached check in send, so even an unanswered reply can show the caller a
    // new connection generation.
    bool onNewConnection = false; // cupsd was reached again for it
};

// An answer with a status and no attributes, as used for errors and plain acknowledgements.
Reply Status(int status)
{
    return {true, status, {}};
}

// Only reached is set to false; the link then returns an empty Answer just as it does when the
// queue runs out.
Reply Unanswered()
{
    return {false};
}

// A successful create answer carrying the new subscription's id in a subscription group.
Reply Subscribed(int id)
{
    return {true, IPP_STATUS_OK,
        [id](ipp_t* ipp) { ippAddInteger(ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-subscription-id", id); }};
}

// Get-Subscription-Attributes of a subscription marked with `userData`.
Reply Marked(const QByteArray& userData)
{
    return {true, IPP_STATUS_OK, [userData](ipp_t* ipp) {
                ippAddOctetString(
                    ipp, IPP_TAG_SUBSCRIPTION, "notify-user-data", userData.constData(), int(userData.size()));
            }};
}

// A separator before each job starts a new job group in the answer. The printer is given as a URI
// built by PrinterUri, so the code under test must map the URI back to a printer name.
Reply JobList(const QList<ListedJob>& jobs)
{
    return {true, IPP_STATUS_OK, [jobs](ipp_t* ipp) {
                for (const ListedJob& job : jobs) {
                    ippAddSeparator(ipp);
                    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", int(job.jobId));
                    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", job.state);
                    ippAddString(ipp, IPP_TAG_JOB, IPP_TAG_URI, "job-printer-uri", nullptr,
                        PrinterUri(job.printerName).constData());
                }
            }};
}

// A Get-Notifications answer of subscription 7: one job-state-changed
// event per sequence number, of the job of the same number.
Reply Notifications(const QList<int>& sequences, int status = IPP_STATUS_OK)
{
    return {true, status, [sequences](ipp_t* ipp) {
                // The job id equals the sequence number, so JobsOf of the pulled events shows
                // which sequence numbers got through the poller's filtering.
                for (const int sequence : sequences) {
                    ippAddSeparator(ipp);
                    ippAddInteger(ipp, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-subscription-id", 7);
                    ippAddString(ipp, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_KEYWORD, "notify-subscribed-event", nullptr,
                        "job-state-changed");
                    ippAddInteger(ipp, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-sequence-number", sequence);
                    ippAddString(ipp, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_NAME, "printer-name", nullptr, "Office");
                    ippAddInteger(ipp, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-job-id", sequence);
                    ippAddInteger(ipp, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_ENUM, "job-state", JobProcessing);
                }
            }};
}

// Replies are consumed front first, one per send call. Every request is recorded in sent, even the
// ones left unanswered. connections serves as the connection generation. closedByCupsd drives both
// isOpen and checkClosed.
class ScriptedLink final : public CupsLink {
public:
    std::deque<Reply> replies; // when they run out, cupsd is away
    QList<Sent> sent;
    int connections = 1;
    bool closedByCupsd = false;

    // The link owns the request once it is passed in: it is read into a Sent and then deleted, so
    // callers must not touch it afterwards.
    Connection::Answer send(ipp_t* request, const StopSignal*, std::chrono::milliseconds limit, bool) override
    {
        sent.append(Read(request, limit));
        ippDelete(request);
        Connection::Answer answer;
        // An empty queue means cupsd is away: the default Answer goes back with reached left
        // unset.
        if (replies.empty())
            return answer;
        const Reply reply = replies.front();
        replies.pop_front();
        // A reply marked as arriving on a new connection raises the generation even when it
        // carries no answer, as the "not answered" carry-over and poller cases rely on.
        if (reply.onNewConnection)
            ++connections;
        if (!reply.reached)
            return answer;
        answer.reached = true;
        answer.status = reply.status;
        answer.ipp.reset(ippNew());
        // The status is set on the ipp message as well as on the Answer, so code reading either
        // one sees the same value.
        ippSetStatusCode(answer.ipp.get(), ipp_status_t(reply.status));
        if (reply.fill)
            reply.fill(answer.ipp.get());
        return answer;
    }
    int generation() const override
    {
        return connections;
    }
    bool isOpen() const override
    {
        return !closedByCupsd;
    }
    bool checkClosed() override
    {
        return closedByCupsd;
    }

    QList<int> operations() const
    {
        QList<int> out;
        for (const Sent& request : sent)
            out.append(request.operation);
        return out;
    }

private:
    // Attributes that are missing read as 0 or as an empty array, which the tests treat as "not
    // sent".
    static Sent Read(ipp_t* request, std::chrono::milliseconds limit)
    {
        const auto integer = [request](const char* name) {
            ipp_attribute_t* attribute = ippFindAttribute(request, name, IPP_TAG_INTEGER);
            return attribute ? ippGetInteger(attribute, 0) : 0;
        };
        const auto text = [request](const char* name, ipp_tag_t tag) {
            ipp_attribute_t* attribute = ippFindAttribute(request, name, tag);
            return attribute ? QByteArray(ippGetString(attribute, 0, nullptr)) : QByteArray();
        };
        Sent sent;
        sent.operation = ippGetOperation(request);
        // Renew, cancel and attribute requests use notify-subscription-id while Get-Notifications
        // uses notify-subscription-ids; taking the max of the two puts whichever is present into
        // one field, since ids are positive.
        sent.subscriptionId = std::max(integer("notify-subscription-id"), integer("notify-subscription-ids"));
        sent.recipient = text("notify-recipient-uri", IPP_TAG_URI);
        sent.pullMethod = text("notify-pull-method", IPP_TAG_KEYWORD);
        if (ipp_attribute_t* events = ippFindAttribute(request, "notify-events", IPP_TAG_KEYWORD)) {
            for (int i = 0; i < ippGetCount(events); ++i)
                sent.events.append(ippGetString(events, i, nullptr));
        }
        sent.lease = integer("notify-lease-duration");
        // The user data is an octet string, so it is read with its byte count rather than as a C
        // string.
        if (ipp_attribute_t* data = ippFindAttribute(request, "notify-user-data", IPP_TAG_STRING)) {
            int size = 0;
            const void* bytes = ippGetOctetString(data, 0, &size);
            sent.userData = QByteArray(static_cast<const char*>(bytes), size);
        }
        sent.sequence = integer("notify-sequence-numbers");
        sent.firstJobId = integer("first-job-id");
        sent.limit = limit;
        return sent;
    }
};

// Short names for the subscription operations whose order the tests compare.
constexpr int CREATE = IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS;
constexpr int ATTRIBUTES = IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES;
constexpr int RENEW = IPP_OP_RENEW_SUBSCRIPTION;
constexpr int CANCEL = IPP_OP_CANCEL_SUBSCRIPTION;

// ---------------------------------------------------------------------------
// The subscription

const QByteArray Token = "corvessa 0123456789abcdef";

// Members are built in declaration order, so the link, abort signal and clock exist before the
// Subscription that refers to them is built.
struct SubscriptionRig {
    ScriptedLink link;
    StopSignal abort;
    TestClock clock;
    Subscription subscription{link, abort, Token, clock.source()};

    // A subscription made on the connection open now; what it took is forgotten.
    void make(SubscriptionKind kind, int id)
    {
        link.replies.push_back(Subscribed(id));
        ASSERT_EQ(subscription.replace(kind), Subscription::Outcome::Made);
        // Clearing sent leaves only the requests of the step under test for the later checks.
        link.sent.clear();
    }
};

TEST(CupsSubscription, AsksForTheEventsOfItsWayMarkedAsOurs)
{
    struct Case {
        SubscriptionKind kind;
        QByteArray recipient;
        QByteArray pullMethod;
        bool progress; // job-progress would fill the notifier's pipe
    };
    for (const Case& c :
        {Case{SubscriptionKind::Bus, "dbus://", "", false}, Case{SubscriptionKind::Pull, "", "ippget", true}}) {
        SCOPED_TRACE(int(c.kind));
        SubscriptionRig rig;
        rig.link.replies.push_back(Subscribed(12));
        EXPECT_EQ(rig.subscription.replace(c.kind), Subscription::Outcome::Made);
        ASSERT_EQ(rig.link.operations(), QList<int>{CREATE});
        const Sent& sent = rig.link.sent.first();
        EXPECT_EQ(sent.recipient, c.recipient);
        EXPECT_EQ(sent.pullMethod, c.pullMethod);
        EXPECT_EQ(sent.lease, LeaseSeconds);
        EXPECT_EQ(sent.userData, Token);
        for (const char* event : {"job-created", "job-state-changed", "job-completed", "job-stopped", "printer-stopped",
                 "printer-added", "printer-deleted"})
            EXPECT_TRUE(sent.events.contains(event)) << event;
        EXPECT_EQ(sent.events.contains("job-progress"), c.progress);
        EXPECT_EQ(rig.subscription.id(), 12);
        EXPECT_EQ(rig.subscription.kind(), c.kind);
        // The subscription records the link generation it was made on, which later decides whether
        // cupsd must be asked if the id is still ours.
        EXPECT_EQ(rig.subscription.generation(), rig.link.generation());
        EXPECT_FALSE(rig.subscription.refused());
    }
}

TEST(CupsSubscription, TheOldOneGoesOnceTheNewOneRunsAndOnlyWhenItIsOurs)
{
    struct Case {
        const char* name;
        Reply made; // the new subscription's answer
        QList<Reply> check; // asked whether the old one is ours
        Subscription::Outcome outcome;
        QList<int> operations;
        int id; // afterwards
    };
    // The new subscription's answer arrives on a new connection, so the subscription cannot assume
    // that old id 7 on that cupsd is still its own.
    Reply elsewhere = Subscribed(8);
    elsewhere.onNewConnection = true;
    const Case cases[] = {
        {"on the same connection: no need to ask", Subscribed(8), {}, Subscription::Outcome::Made, {CREATE, CANCEL}, 8},
        {"cupsd reached again, ours", elsewhere, {Marked(Token)}, Subscription::Outcome::Made,
            {CREATE, ATTRIBUTES, CANCEL}, 8},
        {"cupsd reached again, someone else's by now", elsewhere, {Marked("corvessa ffffffffffffffff")},
            Subscription::Outcome::Made, {CREATE, ATTRIBUTES}, 8},
        {"cupsd reached again, unknown to it", elsewhere, {Status(IPP_STATUS_ERROR_NOT_FOUND)},
            Subscription::Outcome::Made, {CREATE, ATTRIBUTES}, 8},
        {"the new one not answered: the old one stays", Unanswered(), {}, Subscription::Outcome::Unreachable, {CREATE},
            7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubscriptionRig rig;
        rig.make(SubscriptionKind::Bus, 7);
        rig.link.replies.push_back(c.made);
        for (const Reply& reply : c.check)
            rig.link.replies.push_back(reply);
        // Queued for a possible cancel; in cases that send no cancel it is never taken.
        rig.link.replies.push_back(Status(IPP_STATUS_OK)); // the cancel
        EXPECT_EQ(rig.subscription.replace(SubscriptionKind::Bus), c.outcome);
        EXPECT_EQ(rig.link.operations(), c.operations);
        EXPECT_EQ(rig.subscription.id(), c.id);
        // Every request after the CREATE concerns the old subscription, id 7; only a cancel is
        // checked for the CancelLimit time limit.
        for (const Sent& sent : rig.link.sent.mid(1)) {
            EXPECT_EQ(sent.subscriptionId, 7) << "operation " << sent.operation;
            if (sent.operation == CANCEL) {
                EXPECT_EQ(sent.limit, CancelLimit);
            }
        }
    }
}

TEST(CupsSubscription, ARefusalIsToldOnceAndTheSubscriptionAskedForAgainAfterAMinute)
{
    SubscriptionRig rig;
    ::testing::internal::CaptureStderr();
    rig.link.replies.push_back(Status(IPP_STATUS_ERROR_TOO_MANY_SUBSCRIPTIONS));
    EXPECT_EQ(rig.subscription.replace(SubscriptionKind::Bus), Subscription::Outcome::Refused);
    EXPECT_TRUE(rig.subscription.refused());
    EXPECT_EQ(rig.subscription.kind(), SubscriptionKind::None);
    EXPECT_EQ(rig.subscription.id(), 0);

    // Meanwhile none is wanted: nothing is asked of cupsd.
    EXPECT_EQ(rig.subscription.replace(SubscriptionKind::None), Subscription::Outcome::Without);
    EXPECT_EQ(rig.link.sent.size(), 1);
    // One millisecond short of SubscribeAgainPeriod askAgain stays false; at the full period it
    // turns true once and clears the refused flag.
    rig.clock.now += SubscribeAgainPeriod - 1ms;
    EXPECT_FALSE(rig.subscription.askAgain());
    rig.clock.now += 1ms;
    EXPECT_TRUE(rig.subscription.askAgain());
    EXPECT_FALSE(rig.subscription.refused());
    EXPECT_FALSE(rig.subscription.askAgain()) << "once per refusal";

    rig.link.replies.push_back(Status(IPP_STATUS_ERROR_TOO_MANY_SUBSCRIPTIONS));
    EXPECT_EQ(rig.subscription.replace(SubscriptionKind::Bus), Subscription::Outcome::Refused);
    const QString told = QString::fromStdString(::testing::internal::GetCapturedStderr());
    // Two refusals happen here, yet the message is expected once, and it names the IPP status
    // keyword.
    EXPECT_EQ(told.count(QStringLiteral("refused an event subscription")), 1) << told.toStdString();
    EXPECT_TRUE(told.contains(QStringLiteral("too-many-subscriptions"))) << told.toStdString();

    // After a second refusal the same period must pass again before askAgain allows another try.
    rig.clock.now += SubscribeAgainPeriod;
    ASSERT_TRUE(rig.subscription.askAgain());
    rig.link.replies.push_back(Subscribed(9));
    EXPECT_EQ(rig.subscription.replace(SubscriptionKind::Bus), Subscription::Outcome::Made);
    EXPECT_EQ(rig.subscription.id(), 9);
    EXPECT_FALSE(rig.subscription.refused());
}

TEST(CupsSubscription, RenewalKeepsTheLeaseOrTellsThatCupsdForgotIt)
{
    struct Case {
        const char* name;
        Reply answer;
        Subscription::Renewal renewal;
        int id; // afterwards
    };
    const Case cases[] = {
        {"renewed", Status(IPP_STATUS_OK), Subscription::Renewal::Renewed, 7},
        {"not answered: the lease has time left", Unanswered(), Subscription::Renewal::Retry, 7},
        {"refused this time", Status(IPP_STATUS_ERROR_INTERNAL), Subscription::Renewal::Retry, 7},
        {"expired or forgotten", Status(IPP_STATUS_ERROR_NOT_FOUND), Subscription::Renewal::Forgotten, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubscriptionRig rig;
        rig.make(SubscriptionKind::Pull, 7);
        rig.link.replies.push_back(c.answer);
        EXPECT_EQ(rig.subscription.renew(), c.renewal);
        EXPECT_EQ(rig.subscription.id(), c.id);
        ASSERT_EQ(rig.link.operations(), QList<int>{RENEW});
        EXPECT_EQ(rig.link.sent.first().subscriptionId, 7);
        EXPECT_EQ(rig.link.sent.first().lease, LeaseSeconds);
    }
    // With no subscription, renew returns None and sends no request.
    SubscriptionRig none;
    EXPECT_EQ(none.subscription.renew(), Subscription::Renewal::None);
    EXPECT_TRUE(none.link.sent.isEmpty());
}

TEST(CupsSubscription, AtExitOnlyOurOwnSubscriptionIsCancelled)
{
    struct Case {
        const char* name;
        bool closedByCupsd;
        bool newConnection;
        QList<Reply> check;
        QList<int> operations;
    };
    const Case cases[] = {
        {"on the connection it was made on", false, false, {}, {CANCEL}},
        {"cupsd closed the connection, still ours", true, false, {Marked(Token)}, {ATTRIBUTES, CANCEL}},
        {"a cupsd met since, which gave the number to someone else", false, true, {Marked("corvessa ffffffffffffffff")},
            {ATTRIBUTES}},
        {"a cupsd met since, not answering", false, true, {}, {ATTRIBUTES}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubscriptionRig rig;
        rig.make(SubscriptionKind::Bus, 7);
        // The two ways the subscription's connection can be lost: cupsd closed it, or the
        // generation moved past the one the subscription was made on.
        rig.link.closedByCupsd = c.closedByCupsd;
        rig.link.connections += c.newConnection ? 1 : 0;
        for (const Reply& reply : c.check)
            rig.link.replies.push_back(reply);
        rig.subscription.cancelAtExit();
        EXPECT_EQ(rig.link.operations(), c.operations);
        for (const Sent& sent : rig.link.sent) {
            EXPECT_EQ(sent.subscriptionId, 7);
            // Every request made at exit, the ownership check included, is held to CancelLimit.
            EXPECT_EQ(sent.limit, CancelLimit) << "an exit is not held up";
        }
        EXPECT_EQ(rig.subscription.id(), 0);
    }
}

TEST(CupsSubscription, OverANewConnectionItGoesOnOnlyWhileCupsdHoldsItAsOurs)
{
    struct Case {
        const char* name;
        Reply answer;
        bool kept;
    };
    const Case cases[] = {
        {"kept by cupsd", Marked(Token), true},
        {"someone else's by now", Marked("corvessa ffffffffffffffff"), false},
        {"unknown to cupsd", Status(IPP_STATUS_ERROR_NOT_FOUND), false},
        {"not answered", Unanswered(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubscriptionRig rig;
        rig.make(SubscriptionKind::Bus, 7);
        // The generation is adopted only when cupsd still marks the subscription with our token;
        // otherwise it stays at the one it was made on.
        const int before = rig.subscription.generation();
        ++rig.link.connections;
        rig.link.replies.push_back(c.answer);
        EXPECT_EQ(rig.subscription.carryOver(), c.kept);
        EXPECT_EQ(rig.link.operations(), QList<int>{ATTRIBUTES});
        EXPECT_EQ(rig.subscription.generation(), c.kept ? rig.link.generation() : before);
    }
}

// ---------------------------------------------------------------------------
// The reconciler: what happens after a gap

// cupsd's lists as the test sets them, and what a look-up of a job gives.
struct GapRig {
    TestClock clock;
    std::map<quint32, JobFacts> facts;
    int lookups = 0;
    QList<ListedJob> jobs;
    std::set<QByteArray> printers{"Lab", "Office"};
    bool jobsAnswered = true;
    bool printersAnswered = true;
    int jobLists = 0;
    int printerLists = 0;
    int printerChanges = 0;
    NewestJob newest;
    // Job look-ups go through lookUp, so tests can count how many a catch-up makes.
    Watches watches{[this](quint32 jobId) { return lookUp(jobId); }, "PCLOCAL", nullptr, clock.source()};
    // The Reconciler refers to watches and newest, which are declared before it. The lambdas from
    // lists() and the change callback capture this, so a GapRig must stay where it was built.
    Reconciler reconciler{watches, lists(), newest, [this] { ++printerChanges; }, clock.source()};

    // A job with no entry in facts is unknown to cupsd and gives nullopt.
    std::optional<JobFacts> lookUp(quint32 jobId)
    {
        ++lookups;
        const auto found = facts.find(jobId);
        return found == facts.end() ? std::nullopt : std::optional<JobFacts>(found->second);
    }

    // Each lister counts its calls and answers nullopt while the matching flag is false, to stand
    // for a cupsd that does not answer. The job lister is expected to be asked only for "all"
    // jobs.
    CupsLists lists()
    {
        return {
            [this](const char* which) -> std::optional<QList<ListedJob>> {
                ++jobLists;
                EXPECT_STREQ(which, "all");
                return jobsAnswered ? std::optional(jobs) : std::nullopt;
            },
            [this]() -> std::optional<std::set<QByteArray>> {
                ++printerLists;
                return printersAnswered ? std::optional(printers) : std::nullopt;
            },
        };
    }

    // A job as cupsd lists it and describes it.
    void add(quint32 jobId, int state, QByteArray printer = "Office", qint64 createdAt = 1000)
    {
        // A job is added both to cupsd's list and to its look-up facts, so the two agree until a
        // case changes one of them. The creation time defaults to 1000.
        ListedJob job;
        job.jobId = jobId;
        job.state = state;
        job.printerName = std::move(printer);
        job.createdAt = createdAt;
        jobs.append(job);
        facts[jobId] = Facts(state);
    }
    // Facts are replaced even for a job already removed from jobs, so a purged job can still be
    // looked up.
    void set(quint32 jobId, int state, std::optional<int> impressionsCompleted = std::nullopt)
    {
        for (ListedJob& job : jobs) {
            if (job.jobId == jobId)
                job.state = state;
        }
        facts[jobId] = Facts(state, impressionsCompleted);
    }

    bool waits = false; // whether the last attach waits for the stock
    std::shared_ptr<EventChannel> attach(const QByteArray& printer, bool away = false, qint64 attachedAt = 0)
    {
        auto channel = std::make_shared<EventChannel>();
        // The watch is given the reconciler's current stock point; before fixStockPoint succeeds,
        // that point is not set yet.
        waits = watches.attach(printer, std::nullopt, std::nullopt, attachedAt, reconciler.stockPoint(), away, channel);
        return channel;
    }
    void deliver(const JobEvent& event)
    {
        // The event's printer must already be watched, since the result of find is dereferenced.
        watches.deliver(*watches.find(event.printerName), event);
    }
};

struct GapCase {
    const char* name;
    std::function<void(GapRig&)> gap; // what happened meanwhile
    QList<QList<quint32>> told;
    // nullopt leaves the count of look-ups during the catch-up unchecked.
    std::optional<int> lookups = std::nullopt; // during the catch-up
};

// Lets gtest print a parameter by its case name.
std::ostream& operator<<(std::ostream& out, const GapCase& c)
{
    return out << c.name;
}

class AfterAGap : public ::testing::TestWithParam<GapCase> { };

TEST_P(AfterAGap, TheJobListEndsAdoptsAndTellsEachThingOnce)
{
    const GapCase& c = GetParam();
    GapRig rig;
    rig.add(10, JobCompleted);
    // Job 10 ends before the stock point is fixed, so after the first run(false) the watcher is
    // ready and has been told nothing about it.
    ASSERT_TRUE(rig.reconciler.fixStockPoint());
    const auto office = rig.attach("Office");
    ASSERT_TRUE(rig.waits);
    ASSERT_TRUE(rig.reconciler.run(false));
    ASSERT_TRUE(Ready(*office));
    EXPECT_TRUE(Taken(*office).isEmpty()) << "job 10 is history";

    // Job 11 came and started, as events told.
    rig.add(11, JobProcessing);
    rig.deliver(Event(EventKind::JobCreated, 11, JobPending));
    rig.deliver(Event(EventKind::JobStateChanged, 11, JobProcessing));
    // Events as they arrive: creation is told as ADD with status 0, and the start as SET with the
    // printing status.
    ASSERT_EQ(Summary(Taken(*office)), (QList<QList<quint32>>{{11, ADD, 0}, {11, SET, JOB_STATUS_PRINTING}}));

    rig.clock.now += 1s; // what was looked up is old by now
    c.gap(rig);
    const int lookupsBefore = rig.lookups;
    // run(true) is a catch-up: what it tells is sent to the watchers and also returned.
    const std::optional<QList<ChangeNotification>> told = rig.reconciler.run(true);
    ASSERT_TRUE(told);
    EXPECT_EQ(Summary(Taken(*office)), c.told);
    EXPECT_EQ(Summary(*told), c.told) << "what the list told is handed back too";
    if (c.lookups) {
        EXPECT_EQ(rig.lookups - lookupsBefore, *c.lookups);
    }
    EXPECT_EQ(rig.newest.id(), rig.jobs.last().jobId);

    rig.clock.now += 1s;
    // A second catch-up a second later, with nothing changed, must tell nothing: each change is
    // told once.
    const std::optional<QList<ChangeNotification>> again = rig.reconciler.run(true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->isEmpty()) << Describe(*again);
    EXPECT_TRUE(Taken(*office).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(CupsReconciler, AfterAGap,
    ::testing::Values(GapCase{"StillPrinting", [](GapRig&) {}, {}, 0},
        GapCase{"Printed", [](GapRig& r) { r.set(11, JobCompleted, 4); }, {{11, SET, JOB_STATUS_PRINTED}}, 1},
        GapCase{"Cancelled", [](GapRig& r) { r.set(11, JobCanceled); }, {{11, SET, JOB_STATUS_DELETING}}, 1},
        GapCase{"PrintedAndPurgedFromTheList",
            [](GapRig& r) {
                r.set(11, JobCompleted, 4);
                r.jobs.removeIf([](const ListedJob& job) { return job.jobId == 11; });
            },
            {{11, SET, JOB_STATUS_PRINTED}}, 1},
        GapCase{"AJobCameAndWaits", [](GapRig& r) { r.add(12, JobPending); }, {{12, ADD, 0}}},
        GapCase{"AJobCameAndPrints", [](GapRig& r) { r.add(12, JobProcessing); },
            {{12, ADD, 0}, {12, SET, JOB_STATUS_PRINTING}}},
        GapCase{"AJobCameAndEnded",
            [](GapRig& r) {
                r.add(12, JobCompleted);
                // Set after add, because add resets the facts to a state without a
                // completed-impressions count.
                r.facts[12].impressionsCompleted = 2;
            },
            {{12, ADD, 0}, {12, SET, JOB_STATUS_PRINTED}}},
        GapCase{"AJobCameAndEndedWhileJob11Printed",
            [](GapRig& r) {
                r.set(11, JobCompleted, 4);
                r.add(12, JobCompleted);
            },
            {{11, SET, JOB_STATUS_PRINTED}, {12, ADD, 0}, {12, SET, JOB_STATUS_PRINTED}}},
        GapCase{"AnotherPrintersJob", [](GapRig& r) { r.add(12, JobCompleted, "Lab"); }, {}, 0}),
    [](const ::testing::TestParamInfo<GapCase>& param) { return std::string(param.param.name); });

TEST(CupsReconciler, TheFirstListIsWhereWatchingBeginsForEveryPrinter)
{
    GapRig rig;
    rig.add(5, JobCompleted);
    rig.add(6, JobPending);
    ASSERT_TRUE(rig.reconciler.fixStockPoint());
    // The stock point is the highest listed job id: 6 out of jobs 5 and 6. newest takes the same
    // value.
    EXPECT_EQ(rig.reconciler.stockPoint(), 6u);
    EXPECT_EQ(rig.newest.id(), 6u);
    // Once fixed, the stock point is not listed again, as the single job listing shows.
    ASSERT_TRUE(rig.reconciler.fixStockPoint());
    EXPECT_EQ(rig.jobLists, 1) << "read once";

    // Jobs come before their printers are watched: news all the same.
    rig.add(7, JobPending);
    rig.add(8, JobPending, "Lab");
    const auto office = rig.attach("Office");
    EXPECT_TRUE(rig.waits);
    const auto lab = rig.attach("Lab");
    EXPECT_TRUE(rig.waits);
    EXPECT_FALSE(Ready(*office));

    const std::optional<QList<ChangeNotification>> told = rig.reconciler.run(false);
    ASSERT_TRUE(told);
    // run(false) takes stock and returns an empty list; the watchers still get the jobs made since
    // the stock point.
    EXPECT_TRUE(told->isEmpty()) << "a stock is not a catch-up";
    EXPECT_EQ(rig.jobLists, 2) << "one listing for both printers";
    // A stock-taking run does not list printers.
    EXPECT_EQ(rig.printerLists, 0);
    EXPECT_TRUE(Ready(*office));
    EXPECT_TRUE(Ready(*lab));
    EXPECT_EQ(Summary(Taken(*office)), (QList<QList<quint32>>{{7, ADD, 0}}));
    EXPECT_EQ(Summary(Taken(*lab)), (QList<QList<quint32>>{{8, ADD, 0}}));
    EXPECT_EQ(rig.newest.id(), 8u);

    // A second watcher of Office is ready at once because that printer's stock has already been
    // taken.
    const auto second = rig.attach("Office");
    EXPECT_FALSE(rig.waits);
    EXPECT_TRUE(Ready(*second)) << "its printer's stock is taken already";
}

TEST(CupsReconciler, AWatchBegunWhileCupsdWasAwayTakesJobsMadeSinceAsNews)
{
    GapRig rig;
    rig.jobsAnswered = rig.printersAnswered = false;
    EXPECT_FALSE(rig.reconciler.fixStockPoint());
    EXPECT_FALSE(rig.reconciler.stockPoint());
    // Attached while marked away, with attachedAt 1000: the watch neither waits nor blocks its
    // channel.
    const auto office = rig.attach("Office", true, 1000);
    EXPECT_FALSE(rig.waits);
    EXPECT_TRUE(Ready(*office)) << "not held up by a cupsd that is away";
    const auto lab = rig.attach("Lab", false, 1000);
    EXPECT_TRUE(rig.waits);
    EXPECT_FALSE(rig.reconciler.run(false));
    EXPECT_FALSE(Ready(*lab));
    // markAway also frees a watcher that was waiting for a stock cupsd could not give.
    rig.watches.markAway();
    EXPECT_TRUE(Ready(*lab));

    rig.jobsAnswered = rig.printersAnswered = true;
    // With attachedAt 1000, creation times decide what counts as news. Office job 3 (900) is older
    // and job 4 (1000) is news; Lab job 5 (1200) is news. Job 6 (800, completed) is older, yet at
    // id 6 it still sets the stock point.
    rig.add(3, JobCompleted, "Office", 900);
    rig.add(4, JobPending, "Office", 1000);
    rig.add(5, JobPending, "Lab", 1200);
    rig.add(6, JobCompleted, "Lab", 800);
    ASSERT_TRUE(rig.reconciler.run(true));
    EXPECT_EQ(rig.reconciler.stockPoint(), 6u);
    EXPECT_EQ(Summary(Taken(*office)), (QList<QList<quint32>>{{4, ADD, 0}}));
    EXPECT_EQ(Summary(Taken(*lab)), (QList<QList<quint32>>{{5, ADD, 0}}));
}

TEST(CupsReconciler, APrinterGoneEndsItsWatchersAndEveryChangeIsToldOnce)
{
    GapRig rig;
    const auto office = rig.attach("Office");
    const auto lab = rig.attach("Lab");
    ASSERT_TRUE(rig.reconciler.run(true));
    // The first printer list counts as a change, since it may differ from the spooler's own idea
    // of the printers.
    EXPECT_EQ(rig.printerChanges, 1) << "the first list may differ from the spooler's";
    ASSERT_TRUE(rig.reconciler.run(true));
    EXPECT_EQ(rig.printerChanges, 1);

    // Printers are due again only once ListPrintersPeriod has fully passed since the last listing.
    EXPECT_FALSE(rig.reconciler.printersDue());
    rig.clock.now += ListPrintersPeriod - 1ms;
    EXPECT_FALSE(rig.reconciler.printersDue());
    rig.clock.now += 1ms;
    EXPECT_TRUE(rig.reconciler.printersDue());

    // Lab disappears from cupsd's list: its watcher's channel closes and the watch is removed,
    // while Office stays.
    rig.printers = {"Office"};
    ASSERT_TRUE(rig.reconciler.run(true));
    EXPECT_EQ(rig.printerChanges, 2);
    StopSignal stop;
    EXPECT_EQ(lab->wait(stop), EventChannel::Wait::Closed);
    EXPECT_FALSE(rig.watches.find("Lab"));
    EXPECT_TRUE(rig.watches.find("Office"));

    const int printerLists = rig.printerLists;
    // A run without catch-up does not list printers again.
    ASSERT_TRUE(rig.reconciler.run(false));
    EXPECT_EQ(rig.printerLists, printerLists);
}

TEST(CupsReconciler, NothingMovesWhileCupsdDoesNotAnswer)
{
    struct Case {
        const char* name;
        bool printersAnswered;
        int jobLists; // asked
        int printerChanges;
    };
    // With no printer list, jobs are not even asked for and nothing changes. With printers
    // answered but jobs not, one job listing is tried and the printer change is still counted.
    // Either way no watcher becomes ready and no stock point is set.
    for (const Case& c : {Case{"no printers", false, 0, 0}, Case{"no jobs", true, 1, 1}}) {
        SCOPED_TRACE(c.name);
        GapRig rig;
        rig.add(3, JobPending);
        rig.jobsAnswered = false;
        rig.printersAnswered = c.printersAnswered;
        const auto office = rig.attach("Office");
        EXPECT_FALSE(rig.reconciler.run(true));
        EXPECT_EQ(rig.jobLists, c.jobLists);
        EXPECT_EQ(rig.printerChanges, c.printerChanges);
        EXPECT_FALSE(Ready(*office));
        EXPECT_FALSE(rig.reconciler.stockPoint());
        EXPECT_EQ(rig.newest.id(), 0u);
    }
}

// ---------------------------------------------------------------------------
// The poller

struct PollRig {
    ScriptedLink link;
    StopSignal abort;
    TestClock clock;
    // A busy interval of 100ms and an idle interval of 300ms, with the clock shared through
    // TestClock.
    Poller poller{link, abort, 100ms, 300ms, clock.source()};
};

// The Notifications helper gives each event a job id equal to its sequence number, so the ids read
// as sequence numbers.
QList<quint32> JobsOf(const QList<JobEvent>& events)
{
    QList<quint32> jobs;
    for (const JobEvent& event : events)
        jobs.append(event.jobId);
    return jobs;
}

TEST(CupsPoller, AsksForTheEventsPastTheLastSeenFromTheFirstOfEachSubscription)
{
    PollRig rig;
    // The first pull asks from sequence 1 and sees 1 and 2. The second asks from 3, and the
    // repeated 2 is dropped. After restart, a new subscription starts again from 1.
    rig.link.replies = {Notifications({1, 2}), Notifications({2, 3}), Notifications({1})};
    EXPECT_EQ(JobsOf(rig.poller.pull(7).events), (QList<quint32>{1, 2}));
    EXPECT_EQ(JobsOf(rig.poller.pull(7).events), (QList<quint32>{3})) << "seen ones are dropped";
    rig.poller.restart();
    EXPECT_EQ(JobsOf(rig.poller.pull(7).events), (QList<quint32>{1}));
    ASSERT_EQ(rig.link.sent.size(), 3);
    EXPECT_EQ(rig.link.sent[0].operation, IPP_OP_GET_NOTIFICATIONS);
    EXPECT_EQ(rig.link.sent[0].subscriptionId, 7);
    EXPECT_EQ(rig.link.sent[0].sequence, 1);
    EXPECT_EQ(rig.link.sent[1].sequence, 3);
    EXPECT_EQ(rig.link.sent[2].sequence, 1);
}

TEST(CupsPoller, TellsWhatAnAnswerMeansForTheSubscription)
{
    struct Case {
        const char* name;
        Reply answer;
        QList<quint32> events;
        bool gap;
        bool lost;
        bool ended;
    };
    Reply onNewConnection = Notifications({1});
    onNewConnection.onNewConnection = true;
    Reply expiredOnNewConnection = Status(IPP_STATUS_ERROR_NOT_FOUND);
    expiredOnNewConnection.onNewConnection = true;
    // lost is set whenever the answer comes on a new connection, even with events, and those
    // events are not handed out. ended comes from NOT_FOUND or from events-complete. gap is set
    // when the first sequence number (4) is past the expected 1.
    const Case cases[] = {
        {"events", Notifications({1, 2}), {1, 2}, false, false, false},
        {"not answered", Unanswered(), {}, false, true, false},
        {"answered on a new connection: cupsd may be another one", onNewConnection, {}, false, true, false},
        {"expired, on a new connection", expiredOnNewConnection, {}, false, true, true},
        {"expired", Status(IPP_STATUS_ERROR_NOT_FOUND), {}, false, false, true},
        {"its last events", Notifications({1}, IPP_STATUS_OK_EVENTS_COMPLETE), {1}, false, false, true},
        {"events dropped by cupsd", Notifications({4, 5}), {4, 5}, true, false, false},
        {"an error this time", Status(IPP_STATUS_ERROR_INTERNAL), {}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PollRig rig;
        rig.link.replies.push_back(c.answer);
        const Poller::Pulled pulled = rig.poller.pull(7);
        EXPECT_EQ(JobsOf(pulled.events), c.events);
        EXPECT_EQ(pulled.gap, c.gap);
        EXPECT_EQ(pulled.lost, c.lost);
        EXPECT_EQ(pulled.ended, c.ended);
    }
}

TEST(CupsPoller, AsksOftenWhileAJobPrintsOrEventsCameLately)
{
    PollRig rig;
    // Worked numbers: idle 300ms, a running job 100ms, and a pending job listing triples idle to
    // 900ms.
    EXPECT_EQ(rig.poller.interval(false, false), 300ms);
    EXPECT_EQ(rig.poller.interval(true, false), 100ms);
    EXPECT_EQ(rig.poller.interval(false, true), 900ms) << "a job list costs more";
    // Until BusyAfterEvents has passed since the last events, the busy interval applies, with the
    // job-list case tripled to 300ms.
    rig.poller.noteEvents();
    rig.clock.now += BusyAfterEvents - 1ms;
    EXPECT_EQ(rig.poller.interval(false, false), 100ms);
    EXPECT_EQ(rig.poller.interval(false, true), 300ms);
    rig.clock.now += 1ms;
    EXPECT_EQ(rig.poller.interval(false, false), 300ms);
    rig.poller.restart();
    // A restart counts as recent events, so polling is frequent again at once.
    EXPECT_EQ(rig.poller.interval(false, false), 100ms) << "a new subscription: jobs may be coming";
}

// ---------------------------------------------------------------------------
// Following jobs while events are pushed

struct PushRig {
    ScriptedLink link;
    StopSignal abort;
    TestClock clock;
    std::map<quint32, JobFacts> facts;
    NewestJob newest;
    // Look-ups read facts directly, so a test changes a job by editing the map before the follower
    // looks it up.
    Watches watches{[this](quint32 jobId) {
                        const auto found = facts.find(jobId);
                        return found == facts.end() ? std::nullopt : std::optional<JobFacts>(found->second);
                    },
        "PCLOCAL", nullptr, clock.source()};
    PushFollower follower{link, abort, watches, newest, clock.source()};
    std::shared_ptr<EventChannel> office = std::make_shared<EventChannel>();

    PushRig()
    {
        // Office is watched with stock point 0, and an empty stock is taken and marked, so
        // delivered events go straight to the channel without waiting for a reconciler.
        watches.attach("Office", std::nullopt, std::nullopt, 0, 0, false, office);
        Watch* watch = watches.find("Office");
        watch->translator->takeStock({}, std::nullopt);
        watch->stockTaken = true;
    }
};

// A notification naming the job by its id with status 0, the same shape a watch gives a new job as
// ADD.
ChangeNotification Told(quint32 jobId)
{
    return {ADD, QList<NotifyEntry>{NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, 0)}};
}

ListedJob Listed(quint32 jobId, int state, std::optional<int> impressionsCompleted = std::nullopt)
{
    ListedJob job;
    job.jobId = jobId;
    job.state = state;
    job.printerName = "Office";
    job.impressionsCompleted = impressionsCompleted;
    return job;
}

TEST(CupsPushFollower, AListedJobNoSignalFollowsWithinSecondsMeansTheNotifierStopped)
{
    struct Case {
        const char* name;
        QList<quint32> signalled;
        bool stopped;
    };
    for (const Case& c : {Case{"every job signalled", {5, 6}, false}, Case{"job 6 never signalled", {5}, true}}) {
        SCOPED_TRACE(c.name);
        PushRig rig;
        // Jobs 5 and 6 are listed; each now waits for its signal from the notifier.
        rig.follower.awaitSignals({Told(5), Told(6)});
        EXPECT_TRUE(rig.follower.awaiting());
        EXPECT_TRUE(rig.follower.needsFollowing());
        rig.clock.now += 1s;
        for (const quint32 jobId : c.signalled)
            rig.follower.noteEvent(jobId);
        // The limit runs from awaitSignals: at 1s plus SilentEndLimit minus 1s minus 1ms the
        // notifier is not yet judged stopped. At exactly SilentEndLimit it is judged stopped if
        // job 6 has had no signal.
        rig.clock.now += SilentEndLimit - 1s - 1ms;
        EXPECT_FALSE(rig.follower.notifierStopped());
        rig.clock.now += 1ms;
        EXPECT_EQ(rig.follower.notifierStopped(), c.stopped);
        EXPECT_FALSE(rig.follower.awaiting());
        EXPECT_FALSE(rig.follower.notifierStopped()) << "told once";
        if (!c.stopped) {
            EXPECT_STREQ(rig.follower.jobsToList(), "not-completed");
            EXPECT_FALSE(rig.follower.needsFollowing()) << "nothing open, nothing awaited";
            continue;
        }
        // On probation: jobs that begin and end unsignalled are caught too.
        EXPECT_STREQ(rig.follower.jobsToList(), "all");
        rig.clock.now += FollowAfterSilence - 1ms;
        EXPECT_TRUE(rig.follower.needsFollowing());
        EXPECT_STREQ(rig.follower.jobsToList(), "all");
        rig.clock.now += 1ms;
        EXPECT_STREQ(rig.follower.jobsToList(), "not-completed");
        EXPECT_FALSE(rig.follower.needsFollowing());
    }
}

TEST(CupsPushFollower, TheListTellsPagesSoFarAndWhatNoSignalTold)
{
    PushRig rig;
    rig.facts[11] = Facts(JobProcessing);
    rig.watches.deliver(*rig.watches.find("Office"), Event(EventKind::JobCreated, 11, JobPending));
    rig.watches.deliver(*rig.watches.find("Office"), Event(EventKind::JobStateChanged, 11, JobProcessing));
    ASSERT_EQ(Taken(*rig.office).size(), 2);
    EXPECT_TRUE(rig.follower.needsFollowing()) << "a job in progress";

    // Job 11 now has 2 impressions done, told as WRITE with pages printed 2 and no status. Job 30
    // belongs to the unwatched Lab printer and tells nothing.
    QList<ListedJob> listed{Listed(11, JobProcessing, 2), Listed(30, JobPending)};
    listed.last().printerName = "Lab"; // nobody here watches it
    EXPECT_TRUE(rig.follower.follow(listed));
    const QList<ChangeNotification> progress = Taken(*rig.office);
    ASSERT_EQ(Summary(progress), (QList<QList<quint32>>{{11, WRITE, NoStatus}}));
    EXPECT_EQ(NumberOf(progress[0], JOB_NOTIFY_FIELD_PAGES_PRINTED), 2u);
    EXPECT_FALSE(rig.follower.awaiting());
    // An unchanged count is not told again, so follow returns false.
    EXPECT_FALSE(rig.follower.follow(listed)) << "the same count again";

    listed.append(Listed(12, JobPending));
    // Job 12 appears in the list with no event yet: it is told as ADD and awaited until
    // noteEvent(12).
    EXPECT_TRUE(rig.follower.follow(listed));
    EXPECT_EQ(Summary(Taken(*rig.office)), (QList<QList<quint32>>{{12, ADD, 0}}));
    EXPECT_TRUE(rig.follower.awaiting()) << "its signals may be on the way";
    rig.follower.noteEvent(12);
    EXPECT_FALSE(rig.follower.awaiting());

    // Gone from the list of jobs not completed: looked up, and ended.
    rig.clock.now += 1s;
    rig.facts[11] = Facts(JobCompleted, 4);
    // Job 11 is missing from the list of jobs not completed, so it is looked up, found completed,
    // and told as ended with the printed status.
    EXPECT_TRUE(rig.follower.follow({Listed(12, JobPending)}));
    EXPECT_EQ(Summary(Taken(*rig.office)), (QList<QList<quint32>>{{11, SET, JOB_STATUS_PRINTED}}));
}

TEST(CupsPushFollower, FollowsLessAndLessOftenWhileNothingChanges)
{
    PushRig rig;
    QList<std::chrono::milliseconds> intervals;
    // With no progress the wait doubles from 2s until it reaches the 60s cap: 2, 4, 8, 16, 32,
    // then 60 twice.
    for (int i = 0; i < 7; ++i)
        intervals.append(rig.follower.next(false, 60s));
    EXPECT_EQ(intervals, (QList<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
    // Progress resets the wait to ProgressPeriod, and followSoon brings a longer wait back to it.
    EXPECT_EQ(rig.follower.next(true, 60s), ProgressPeriod);
    rig.follower.next(false, 60s);
    rig.follower.followSoon();
    EXPECT_EQ(rig.follower.interval(), ProgressPeriod);
}

TEST(CupsPushFollower, AHeldCreationWaitsForItsJobsNextEventOrAMoment)
{
    PushRig rig;
    rig.follower.hold(Event(EventKind::JobCreated, 7, JobHeld));
    EXPECT_TRUE(rig.follower.holding());
    // An event of another job does not release the held creation; only HeldCreatedWait passing or
    // an event of job 7 itself does.
    EXPECT_TRUE(rig.follower.release(8).empty()) << "another job's event";
    rig.clock.now += HeldCreatedWait - 1ms;
    EXPECT_TRUE(rig.follower.release(0).empty());
    rig.clock.now += 1ms;
    const std::vector<JobEvent> due = rig.follower.release(0);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].jobId, 7u);
    EXPECT_FALSE(rig.follower.holding());

    rig.follower.hold(Event(EventKind::JobCreated, 9, JobHeld));
    // An event of the held job releases its creation at once, without waiting.
    const std::vector<JobEvent> started = rig.follower.release(9);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].jobId, 9u);
}

TEST(CupsPushFollower, TheProbeTakesInJobsNewerThanAnySignalledAndAwaitsTheirSignals)
{
    PushRig rig;
    // The newest job seen is 19, so the probe asks for jobs from id 20 onward.
    rig.newest.note(19);
    rig.facts[20] = Facts(JobPending);
    ListedJob elsewhere = Listed(21, JobPending);
    elsewhere.printerName = "Lab"; // nobody here watches it
    // A cupsd that ignores first-job-id lists older jobs too.
    rig.link.replies.push_back(JobList({Listed(15, JobCompleted), Listed(20, JobPending), elsewhere}));
    ASSERT_TRUE(rig.follower.probe());
    ASSERT_EQ(rig.link.operations(), QList<int>{IPP_OP_GET_JOBS});
    EXPECT_EQ(rig.link.sent[0].firstJobId, 20);
    // newest moves to 21, the highest listed id, even though job 21 belongs to an unwatched
    // printer.
    EXPECT_EQ(rig.newest.id(), 21u);
    // Job 15 is older than first-job-id and is ignored; job 20 is on Office and is told as ADD.
    EXPECT_EQ(Summary(Taken(*rig.office)), (QList<QList<quint32>>{{20, ADD, 0}}));
    rig.follower.noteEvent(20);
    EXPECT_TRUE(rig.follower.awaiting()) << "job 21's signals too: the notifier serves every printer";
    rig.follower.noteEvent(21);
    EXPECT_FALSE(rig.follower.awaiting()) << "job 15 is not awaited";

    // No reply is queued, so the listing goes unanswered and the probe reports failure.
    EXPECT_FALSE(rig.follower.probe()) << "cupsd away";
}

} // namespace
