#include "platform/linux/cupsspooler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <poll.h>

#include <cups/cups.h>

#include <QString>

#include "common/ansi.h"
#include "common/hosts.h"

namespace corvessa {
namespace cups {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

QByteArray AnsiText(const QByteArray& utf8)
{
    // A 1252 character never takes fewer than one UTF-8 byte and at most
    // four, so the cut before decoding loses nothing that would be kept.
    QByteArray ansi = EncodeAnsi(QString::fromUtf8(utf8.left(TextLimit * 4)));
    ansi.truncate(TextLimit);
    return ansi;
}

bool IsLocalHost(const QByteArray& host)
{
    QByteArray name = host.trimmed().toLower();
    if (name.isEmpty() || name.startsWith('/'))
        return true;
    if (name.startsWith('[') && name.endsWith(']'))
        name = name.mid(1, name.size() - 2);
    if (name.startsWith("v1."))
        name = name.mid(3); // cupsd's spelling of a bracketed IPv6 address
    if (name.startsWith("::ffff:"))
        name = name.mid(7);
    if (name == "localhost" || name == "localhost.localdomain" || name == "::1")
        return true;
    if (!name.startsWith("127."))
        return false;
    const QList<QByteArray> parts = name.split('.');
    return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](const QByteArray& part) {
        return !part.isEmpty() && part.size() <= 3
            && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
}

ServerAddress ParseServer(const QByteArray& server)
{
    ServerAddress address;
    QByteArray text = server.trimmed();
    address.port = ippPort();
    if (text.isEmpty()) {
        // libcups has already split "host:port" here.
        const char* name = cupsServer();
        text = name ? QByteArray(name) : QByteArrayLiteral("localhost");
        address.host = text;
        address.local = IsLocalHost(text);
        return address;
    }
    if (text.startsWith('/')) {
        address.host = text;
        return address;
    }
    QByteArray port;
    if (text.startsWith('[')) {
        const qsizetype close = text.indexOf(']');
        if (close > 0) {
            address.host = text.mid(1, close - 1);
            if (text.mid(close + 1).startsWith(':'))
                port = text.mid(close + 2);
        } else {
            address.host = text;
        }
    } else if (text.count(':') == 1) {
        const qsizetype colon = text.indexOf(':');
        address.host = text.left(colon);
        port = text.mid(colon + 1);
    } else {
        address.host = text; // a name, or an IPv6 address without a port
    }
    bool ok = false;
    const int number = port.toInt(&ok);
    if (ok && number > 0 && number <= 65535)
        address.port = number;
    address.local = IsLocalHost(address.host);
    return address;
}

EventKind EventKindFromName(const QByteArray& name)
{
    if (name == "job-created")
        return EventKind::JobCreated;
    if (name == "job-state-changed")
        return EventKind::JobStateChanged;
    if (name == "job-progress")
        return EventKind::JobProgress;
    if (name == "job-completed")
        return EventKind::JobCompleted;
    if (name == "job-stopped")
        return EventKind::JobStopped;
    if (name == "printer-stopped")
        return EventKind::PrinterStopped;
    return EventKind::Other;
}

// ---------------------------------------------------------------------------
// Reading events

namespace {

struct IppDeleter {
    void operator()(ipp_t* ipp) const
    {
        ippDelete(ipp);
    }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

QByteArray StringOf(ipp_t* ipp, const char* name)
{
    ipp_attribute_t* attribute = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
    if (!attribute || ippGetCount(attribute) < 1)
        return {};
    const ipp_tag_t tag = ippGetValueTag(attribute);
    if (tag != IPP_TAG_TEXTLANG && tag != IPP_TAG_NAMELANG && (tag < IPP_TAG_TEXT || tag > IPP_TAG_MIMETYPE))
        return {};
    const char* text = ippGetString(attribute, 0, nullptr);
    return text ? QByteArray(text) : QByteArray();
}

std::optional<int> IntegerOf(ipp_t* ipp, const char* name)
{
    ipp_attribute_t* attribute = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
    if (!attribute || ippGetCount(attribute) < 1)
        return std::nullopt;
    const ipp_tag_t tag = ippGetValueTag(attribute);
    if (tag != IPP_TAG_INTEGER && tag != IPP_TAG_ENUM)
        return std::nullopt;
    return ippGetInteger(attribute, 0);
}

// Hands out the bytes of a message to ippReadIO.
struct ByteSource {
    const QByteArray& bytes;
    qsizetype position = 0;
};

ssize_t ReadBytes(void* context, ipp_uchar_t* buffer, size_t wanted)
{
    auto* source = static_cast<ByteSource*>(context);
    const auto count = std::min<qsizetype>(source->bytes.size() - source->position, qsizetype(wanted));
    std::memcpy(buffer, source->bytes.constData() + source->position, std::size_t(count));
    source->position += count;
    return ssize_t(count);
}

} // namespace

EventBatch DecodeEvents(ipp_t* answer, int subscriptionId, qint64 nextSequence, const QByteArray& printerName)
{
    EventBatch batch;
    batch.nextSequence = nextSequence;
    const auto take = [&](ipp_t* ipp) {
        const std::optional<int> sequence = IntegerOf(ipp, "notify-sequence-number");
        const std::optional<int> subscription = IntegerOf(ipp, "notify-subscription-id");
        if (!sequence || (subscription && *subscription != subscriptionId) || *sequence < batch.nextSequence)
            return; // not ours, or seen already
        batch.nextSequence = qint64(*sequence) + 1;
        // Printers are told apart by name; the event's URI carries whatever
        // host name cupsd uses for itself.
        const QByteArray printer = StringOf(ipp, "printer-name");
        if (!printer.isEmpty() && printer != printerName)
            return;
        JobEvent event;
        event.kind = EventKindFromName(StringOf(ipp, "notify-subscribed-event"));
        const std::optional<int> jobId = IntegerOf(ipp, "notify-job-id");
        event.jobId = jobId && *jobId > 0 ? quint32(*jobId) : 0;
        event.jobState = IntegerOf(ipp, "job-state").value_or(0);
        event.jobName = StringOf(ipp, "job-name");
        event.impressionsCompleted = IntegerOf(ipp, "job-impressions-completed");
        batch.events.append(std::move(event));
    };
    // Each event is one event-notification group; libcups puts a separator
    // between groups of the same kind.
    Ipp event;
    const auto flush = [&] {
        if (event) {
            take(event.get());
            event.reset();
        }
    };
    for (ipp_attribute_t* attribute = ippFirstAttribute(answer); attribute; attribute = ippNextAttribute(answer)) {
        if (ippGetGroupTag(attribute) != IPP_TAG_EVENT_NOTIFICATION || !ippGetName(attribute)) {
            flush();
            continue;
        }
        if (!event)
            event.reset(ippNew());
        ippCopyAttribute(event.get(), attribute, 0);
    }
    flush();
    return batch;
}

std::optional<EventBatch> DecodeEventMessage(
    const QByteArray& message, int subscriptionId, qint64 nextSequence, const QByteArray& printerName)
{
    Ipp ipp(ippNew());
    ByteSource source{message};
    if (ippReadIO(&source, ReadBytes, 1, nullptr, ipp.get()) != IPP_STATE_DATA)
        return std::nullopt;
    return DecodeEvents(ipp.get(), subscriptionId, nextSequence, printerName);
}

// ---------------------------------------------------------------------------
// Translation

namespace {

bool IsFinalState(int state)
{
    return state == JobCanceled || state == JobAborted || state == JobCompleted;
}

int EffectiveCopies(const JobFacts& facts)
{
    return facts.copies > 0 ? facts.copies : 1;
}

quint32 PerCopy(int impressions, const JobFacts& facts)
{
    return impressions > 0 ? quint32(impressions / EffectiveCopies(facts)) : 0;
}

std::optional<quint32> TotalBytes(const JobFacts& facts)
{
    if (!facts.kOctets || *facts.kOctets < 0)
        return std::nullopt;
    const quint64 bytes = quint64(*facts.kOctets) * 1024;
    return quint32(std::min<quint64>(bytes, std::numeric_limits<quint32>::max()));
}

ChangeNotification Make(quint32 change, QList<NotifyEntry> entries)
{
    ChangeNotification notification;
    notification.change = change;
    notification.info = std::move(entries);
    return notification;
}

} // namespace

JobEventTranslator::JobEventTranslator(FactsSource facts, QByteArray localMachineName, TranslatorLimits limits)
    : m_facts(std::move(facts))
    , m_localName(std::move(localMachineName))
    , m_limits{std::max<std::size_t>(limits.finished, 1), std::max<std::size_t>(limits.open, 1)}
{
}

JobFacts JobEventTranslator::factsOf(quint32 jobId, bool refresh) const
{
    if (m_facts) {
        if (std::optional<JobFacts> facts = m_facts(jobId, refresh))
            return *facts;
    }
    return {};
}

QList<NotifyEntry> JobEventTranslator::describe(quint32 jobId, const JobFacts& facts) const
{
    // Every notification names its job in full: the monitor keeps one record
    // per printer, and jobs of one printer may interleave.
    QList<NotifyEntry> entries;
    const QByteArray machine = IsLocalHost(facts.originHost) ? m_localName : AnsiText(facts.originHost);
    entries.append(NotifyEntry::Text(JOB_NOTIFY_FIELD_MACHINE_NAME, jobId, machine));
    entries.append(NotifyEntry::Text(JOB_NOTIFY_FIELD_USER_NAME, jobId, AnsiText(facts.userName)));
    entries.append(NotifyEntry::Text(JOB_NOTIFY_FIELD_DOCUMENT, jobId, AnsiText(facts.jobName)));
    const auto copies = static_cast<qint16>(std::clamp(EffectiveCopies(facts), 1, 0x7FFF));
    const qint16 orientation
        = (facts.orientation == 4 || facts.orientation == 5) ? devmode::DMORIENT_LANDSCAPE : devmode::DMORIENT_PORTRAIT;
    const qint16 color = facts.colorMode == "color" ? devmode::DMCOLOR_COLOR : devmode::DMCOLOR_MONOCHROME;
    entries.append(NotifyEntry::Buffer(JOB_NOTIFY_FIELD_DEVMODE, jobId, devmode::Make(copies, orientation, color)));
    if (const std::optional<quint32> bytes = TotalBytes(facts))
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_TOTAL_BYTES, jobId, *bytes));
    return entries;
}

void JobEventTranslator::rememberFinished(quint32 jobId)
{
    m_jobs.erase(jobId);
    if (!m_finished.insert(jobId).second)
        return;
    m_finishedOrder.append(jobId);
    if (m_finishedOrder.size() > qsizetype(m_limits.finished))
        m_finished.erase(m_finishedOrder.takeFirst());
}

ChangeNotification JobEventTranslator::finish(
    quint32 jobId, int state, std::optional<int> impressions, const JobFacts& facts)
{
    QList<NotifyEntry> entries = describe(jobId, facts);
    if (state == JobCompleted) {
        // cupsd counts impressions over all copies; the job engine multiplies
        // by the copies itself.
        if (!impressions)
            impressions = facts.impressionsCompleted;
        const quint32 pages = PerCopy(impressions.value_or(0), facts);
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_TOTAL_PAGES, jobId, pages));
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_PAGES_PRINTED, jobId, pages));
        if (const std::optional<quint32> bytes = TotalBytes(facts))
            entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_BYTES_PRINTED, jobId, *bytes));
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_PRINTED));
    } else {
        // Cancelled or aborted: the monitor derives no event from DELETING,
        // so the job is never billed.
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_DELETING));
    }
    rememberFinished(jobId);
    return Make(PRINTER_CHANGE_SET_JOB, std::move(entries));
}

QList<ChangeNotification> JobEventTranslator::translate(const JobEvent& event)
{
    QList<ChangeNotification> out;
    if (event.kind == EventKind::PrinterStopped) {
        // The printer reports no job: the jobs it was printing are the ones
        // that stopped. cupsd puts them back to pending right after.
        for (auto& [jobId, tracked] : m_jobs) {
            if (!tracked.printing)
                continue;
            tracked.printing = false;
            QList<NotifyEntry> entries = describe(jobId, factsOf(jobId, false));
            entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_ERROR));
            out.append(Make(PRINTER_CHANGE_SET_JOB, std::move(entries)));
        }
        return out;
    }
    noteJob(event.jobId);
    if (event.jobId == 0 || event.kind == EventKind::Other || m_finished.count(event.jobId))
        return out;

    const quint32 jobId = event.jobId;
    const bool created = event.kind == EventKind::JobCreated;
    // Taken in from the job list already: its own event comes after.
    if (created && m_jobs.count(jobId))
        return out;
    if (m_jobs.size() >= m_limits.open && !m_jobs.count(jobId))
        m_jobs.erase(m_jobs.begin()); // the oldest: its end was lost
    Tracked& tracked = m_jobs[jobId];

    const bool starting = event.jobState == JobProcessing && !tracked.printing;
    JobFacts facts = factsOf(jobId, created || starting || event.jobState == 0);
    if (!event.jobName.isEmpty())
        facts.jobName = event.jobName;
    const int state = event.jobState != 0 ? event.jobState : facts.state;

    if (created) {
        QList<NotifyEntry> entries = describe(jobId, facts);
        if (facts.impressions && *facts.impressions > 0)
            entries.append(
                NotifyEntry::Number(JOB_NOTIFY_FIELD_TOTAL_PAGES, jobId, PerCopy(*facts.impressions, facts)));
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, state == JobHeld ? JOB_STATUS_PAUSED : 0));
        out.append(Make(PRINTER_CHANGE_ADD_JOB, std::move(entries)));
        return out;
    }
    if (IsFinalState(state)) {
        out.append(finish(jobId, state, event.impressionsCompleted, facts));
        return out;
    }
    if (event.kind == EventKind::JobStopped || state == JobStopped) {
        tracked.printing = false;
        QList<NotifyEntry> entries = describe(jobId, facts);
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_ERROR));
        out.append(Make(PRINTER_CHANGE_SET_JOB, std::move(entries)));
        return out;
    }
    if (event.kind == EventKind::JobProgress) {
        // cupsd sends progress for every message of a filter; only a new
        // page count is news.
        if (!event.impressionsCompleted || event.impressionsCompleted == tracked.impressions)
            return out;
        tracked.impressions = event.impressionsCompleted;
        const int done = *event.impressionsCompleted;
        QList<NotifyEntry> entries = describe(jobId, facts);
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_PAGES_PRINTED, jobId, PerCopy(done, facts)));
        const std::optional<quint32> bytes = TotalBytes(facts);
        if (bytes && facts.impressions && *facts.impressions > 0) {
            // cupsd does not count bytes as it prints: estimate from the pages
            // (a count below zero is no page at all).
            const quint64 share
                = quint64(*bytes) * quint64(std::clamp(done, 0, *facts.impressions)) / quint64(*facts.impressions);
            entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_BYTES_PRINTED, jobId, quint32(share)));
        }
        out.append(Make(PRINTER_CHANGE_WRITE_JOB, std::move(entries)));
        return out;
    }
    if (event.kind == EventKind::JobStateChanged) {
        if (state == JobProcessing) {
            tracked.printing = true;
            QList<NotifyEntry> entries = describe(jobId, facts);
            if (facts.impressions && *facts.impressions > 0)
                entries.append(
                    NotifyEntry::Number(JOB_NOTIFY_FIELD_TOTAL_PAGES, jobId, PerCopy(*facts.impressions, facts)));
            entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_PRINTING));
            out.append(Make(PRINTER_CHANGE_SET_JOB, std::move(entries)));
        } else if (state == JobHeld) {
            tracked.printing = false;
            QList<NotifyEntry> entries = describe(jobId, facts);
            entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_PAUSED));
            out.append(Make(PRINTER_CHANGE_SET_JOB, std::move(entries)));
        } else {
            // Back to pending (the printer was stopped, or a hold released):
            // a queued job has no status bits on Windows either.
            tracked.printing = false;
        }
    }
    return out;
}

QList<ChangeNotification> JobEventTranslator::catchUp()
{
    QList<ChangeNotification> out;
    for (const quint32 jobId : openJobs()) {
        if (!m_facts)
            break;
        const std::optional<JobFacts> facts = m_facts(jobId, true);
        if (!facts)
            continue;
        JobEvent event;
        event.kind = IsFinalState(facts->state) ? EventKind::JobCompleted : EventKind::JobStateChanged;
        event.jobId = jobId;
        event.jobState = facts->state;
        event.impressionsCompleted = facts->impressionsCompleted;
        // Only the ends and the errors matter: the rest comes with the next event.
        if (IsFinalState(facts->state) || facts->state == JobStopped)
            out.append(translate(event));
    }
    return out;
}

QList<ChangeNotification> JobEventTranslator::adopt(quint32 jobId, int state)
{
    if (jobId == 0 || m_jobs.count(jobId) || m_finished.count(jobId))
        return {};
    JobEvent event;
    event.kind = EventKind::JobCreated;
    event.jobId = jobId;
    event.jobState = state;
    QList<ChangeNotification> out = translate(event);
    if (state == JobProcessing) {
        event.kind = EventKind::JobStateChanged;
        out.append(translate(event));
    } else if (IsFinalState(state)) {
        // Printed (or cancelled) while nobody listened: its end still counts.
        const std::optional<JobFacts> facts = m_facts ? m_facts(jobId, true) : std::nullopt;
        event.kind = EventKind::JobCompleted;
        event.impressionsCompleted = facts ? facts->impressionsCompleted : std::nullopt;
        out.append(translate(event));
    }
    return out;
}

void JobEventTranslator::noteJob(quint32 jobId)
{
    m_highestJob = std::max(m_highestJob, jobId);
}

std::set<quint32> JobEventTranslator::openJobs() const
{
    std::set<quint32> jobs;
    for (const auto& entry : m_jobs)
        jobs.insert(entry.first);
    return jobs;
}

// ---------------------------------------------------------------------------
// Talking to cupsd

namespace {

constexpr int LeaseSeconds = 600;
constexpr auto PollPeriod = 200ms; // cupsd ignores notify-wait: we poll
constexpr auto RetryPeriod = 1000ms; // while cupsd is away
constexpr int ConnectTimeoutMs = 2000;
constexpr auto RequestLimit = 5s;
constexpr auto CancelLimit = 1s;

const char* const JobAttributes[] = {
    "job-originating-host-name",
    "job-originating-user-name",
    "job-name",
    "copies",
    "orientation-requested",
    "print-color-mode",
    "job-impressions",
    "job-k-octets",
    "job-state",
    "job-impressions-completed",
};
const char* const PrinterAttributes[] = {"printer-name", "device-uri", "printer-is-shared"};
const char* const Events[] = {
    "job-created",
    "job-state-changed",
    "job-progress",
    "job-completed",
    "job-stopped",
    "printer-stopped",
};

QByteArray PrinterUri(const QByteArray& printerName)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(
        HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", printerName.constData());
    return QByteArray(uri);
}

// A request with its target and the user it is made for.
ipp_t* NewRequest(ipp_op_t operation, const char* targetName, const QByteArray& target)
{
    ipp_t* request = ippNewRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, targetName, nullptr, target.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

// One connection to cupsd. libcups connections are not thread-safe: each
// belongs to one object, used by one thread at a time.
class Connection {
public:
    explicit Connection(ServerAddress address)
        : m_address(std::move(address))
    {
    }
    ~Connection()
    {
        close();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    struct Answer {
        Ipp ipp;
        ipp_status_t status = IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
        bool reached = false; // false: no answer came at all
    };

    // Sends `request` (taken over) and waits for the answer, at most `limit`
    // and never past the stop signal. With `reconnect` false only the
    // connection already open is used.
    Answer send(ipp_t* request, const StopSignal* stop = nullptr, std::chrono::milliseconds limit = RequestLimit,
        bool reconnect = true)
    {
        Answer answer;
        if (m_http && peerClosed())
            close();
        if (!m_http && (!reconnect || !open())) {
            ippDelete(request);
            return answer;
        }
        m_stop = stop;
        m_deadline = Clock::now() + limit;
        answer.ipp.reset(cupsDoRequest(m_http, request, "/"));
        m_stop = nullptr;
        answer.status = cupsLastError();
        answer.reached = answer.ipp != nullptr;
        if (!answer.reached)
            close(); // the next request starts afresh
        return answer;
    }

    // Counts the connections made: a new one means cupsd may have restarted.
    int generation() const
    {
        return m_generation;
    }

    void close()
    {
        if (m_http) {
            httpClose(m_http);
            m_http = nullptr;
        }
    }

private:
    bool open()
    {
        m_http = httpConnect2(m_address.host.constData(), m_address.port, nullptr, AF_UNSPEC,
            HTTP_ENCRYPTION_IF_REQUESTED, 1, ConnectTimeoutMs, nullptr);
        if (!m_http)
            return false;
        httpSetTimeout(m_http, 0.2, &Connection::keepWaiting, this);
        ++m_generation;
        return true;
    }

    // An idle keep-alive connection has nothing to read: readable means
    // cupsd closed it (or died).
    bool peerClosed() const
    {
        pollfd fd{httpGetFd(m_http), POLLIN | POLLRDHUP, 0};
        if (fd.fd < 0)
            return true;
        return ::poll(&fd, 1, 0) != 0;
    }

    static int keepWaiting(http_t*, void* self)
    {
        const auto* connection = static_cast<const Connection*>(self);
        if (connection->m_stop && connection->m_stop->isSignalled())
            return 0;
        return Clock::now() < connection->m_deadline ? 1 : 0;
    }

    ServerAddress m_address;
    http_t* m_http = nullptr;
    int m_generation = 0;
    const StopSignal* m_stop = nullptr;
    Clock::time_point m_deadline;
};

struct PrinterRecord {
    QByteArray name; // UTF-8, as cupsd knows it
    QByteArray deviceUri;
    bool shared = false;
};

PrinterRecord ReadPrinter(ipp_t* ipp)
{
    PrinterRecord record;
    record.name = StringOf(ipp, "printer-name");
    record.deviceUri = StringOf(ipp, "device-uri");
    ipp_attribute_t* shared = ippFindAttribute(ipp, "printer-is-shared", IPP_TAG_BOOLEAN);
    record.shared = shared && ippGetBoolean(shared, 0);
    return record;
}

std::optional<JobFacts> FetchJob(Connection& connection, quint32 jobId, const StopSignal* stop)
{
    ipp_t* request = NewRequest(
        IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", QByteArrayLiteral("ipp://localhost/jobs/") + QByteArray::number(jobId));
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(std::size(JobAttributes)),
        nullptr, JobAttributes);
    Connection::Answer answer = connection.send(request, stop);
    if (!answer.reached || answer.status > IPP_STATUS_OK_EVENTS_COMPLETE)
        return std::nullopt;
    ipp_t* ipp = answer.ipp.get();
    JobFacts facts;
    facts.originHost = StringOf(ipp, "job-originating-host-name");
    facts.userName = StringOf(ipp, "job-originating-user-name");
    facts.jobName = StringOf(ipp, "job-name");
    facts.copies = IntegerOf(ipp, "copies").value_or(0);
    facts.orientation = IntegerOf(ipp, "orientation-requested").value_or(0);
    facts.colorMode = StringOf(ipp, "print-color-mode");
    facts.impressions = IntegerOf(ipp, "job-impressions");
    facts.kOctets = IntegerOf(ipp, "job-k-octets");
    facts.state = IntegerOf(ipp, "job-state").value_or(0);
    facts.impressionsCompleted = IntegerOf(ipp, "job-impressions-completed");
    return facts;
}

// ---------------------------------------------------------------------------
// The notification handle: a pull subscription on one printer.

class CupsChangeNotification final : public PrinterChangeNotification {
public:
    CupsChangeNotification(ServerAddress address, QByteArray printerName, std::optional<ResumePoint> resume)
        : m_connection(std::move(address))
        , m_printerName(std::move(printerName))
        , m_printerUri(PrinterUri(m_printerName))
        , m_translator([this](quint32 jobId, bool refresh) { return facts(jobId, refresh); }, GetLocalHostName())
        , m_resume(std::move(resume))
    {
    }

    ~CupsChangeNotification() override
    {
        // Only on the connection it was made on: a cupsd met since may
        // have given the number to someone else.
        if (m_subscriptionId > 0 && m_connection.generation() == m_subscribedGeneration)
            cancelSubscription(m_subscriptionId, false);
    }

    bool subscribe()
    {
        ipp_t* request = NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS, "printer-uri", m_printerUri);
        ippAddStrings(
            request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", int(std::size(Events)), nullptr, Events);
        ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
        ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", LeaseSeconds);
        Connection::Answer answer = m_connection.send(request, m_stop);
        if (!answer.reached || answer.status > IPP_STATUS_OK_EVENTS_COMPLETE)
            return false;
        const std::optional<int> id = IntegerOf(answer.ipp.get(), "notify-subscription-id");
        if (!id || *id <= 0)
            return false;
        m_subscriptionId = *id;
        m_subscribedGeneration = m_connection.generation();
        m_nextSequence = 1;
        m_renewAt = Clock::now() + std::chrono::seconds(LeaseSeconds / 2);
        return true;
    }

    WaitResult wait(const StopSignal& stop) override
    {
        if (stop.descriptor() < 0)
            return WaitResult::Failed; // nothing to sleep on without spinning
        m_stop = &stop;
        for (;;) {
            if (!m_pending.empty()) {
                m_stop = nullptr;
                return WaitResult::Changed;
            }
            if (stop.isSignalled())
                break;
            const bool reached = poll();
            if (!m_pending.empty())
                continue;
            if (stop.waitFor(reached ? PollPeriod : RetryPeriod))
                break;
        }
        m_stop = nullptr;
        return WaitResult::Stopped;
    }

    // The printer's jobs at the start: history, except those after where
    // an earlier run stopped. Done once; false when cupsd could not answer
    // (the next poll tries again).
    bool takeStock()
    {
        const auto jobs = listJobs();
        if (!jobs)
            return false;
        for (const auto& [jobId, state] : *jobs) {
            const bool missed = m_resume && (jobId > m_resume->lastJob || m_resume->unsettled.count(jobId));
            // A job cancelled meanwhile would never be billed: no news.
            if (missed && state != JobCanceled && state != JobAborted) {
                for (ChangeNotification& notification : m_translator.adopt(jobId, state))
                    m_pending.push_back(std::move(notification));
            }
            m_translator.noteJob(jobId);
        }
        m_resume.reset();
        m_stockTaken = true;
        return true;
    }

    bool findNext(ChangeNotification& out) override
    {
        if (m_pending.empty())
            return false;
        out = std::move(m_pending.front());
        m_pending.pop_front();
        return true;
    }

private:
    // One round: make sure a subscription exists on the current connection,
    // then read its new events. False when cupsd could not be reached.
    bool poll()
    {
        // A second pass when the first found the subscription gone or the
        // connection new: events flow again without waiting a period.
        for (int pass = 0; pass < 2; ++pass) {
            if (m_subscriptionId <= 0 || m_connection.generation() != m_subscribedGeneration) {
                if (!resubscribe())
                    return false;
            } else if (!m_stockTaken) {
                if (!takeStock())
                    return false;
            } else if (Clock::now() >= m_renewAt) {
                renew();
                if (m_subscriptionId <= 0)
                    continue;
            }
            Connection::Answer answer = m_connection.send(notificationsRequest(), m_stop);
            if (!answer.reached)
                return false;
            if (m_connection.generation() != m_subscribedGeneration)
                continue; // answered on a new connection: cupsd may be another one
            if (answer.status == IPP_STATUS_ERROR_NOT_FOUND) {
                m_subscriptionId = 0; // expired, or cupsd forgot it
                continue;
            }
            if (answer.status > IPP_STATUS_OK_EVENTS_COMPLETE)
                return true; // refused this time; ask again next period
            readEvents(answer.ipp.get());
            if (answer.status == IPP_STATUS_OK_EVENTS_COMPLETE)
                m_subscriptionId = 0;
            return true;
        }
        return true;
    }

    bool resubscribe()
    {
        // A subscription that cupsd restored after a restart may number its
        // events behind us: always start a new one. The old one, if cupsd
        // kept it, runs out with its lease (cancelling it by number could hit
        // a subscription that is not ours on a cupsd that forgot it).
        if (!subscribe())
            return false;
        // Jobs that ended while no events could be read end now; jobs that
        // came meanwhile are new now.
        for (ChangeNotification& notification : m_translator.catchUp())
            m_pending.push_back(std::move(notification));
        if (m_stockTaken)
            adoptMissedJobs();
        else
            takeStock();
        pruneFacts();
        return true;
    }

    // The printer's jobs (id and state), oldest first; nullopt when cupsd
    // could not answer.
    std::optional<QList<std::pair<quint32, int>>> listJobs()
    {
        ipp_t* request = NewRequest(IPP_OP_GET_JOBS, "printer-uri", m_printerUri);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
        static const char* const wanted[] = {"job-id", "job-state"};
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(std::size(wanted)),
            nullptr, wanted);
        Connection::Answer answer = m_connection.send(request, m_stop);
        if (!answer.reached || answer.status > IPP_STATUS_OK_EVENTS_COMPLETE)
            return std::nullopt;
        // One job group per job, in whatever order cupsd lists its attributes.
        QList<std::pair<quint32, int>> jobs;
        std::pair<quint32, int> job{0, 0};
        const auto flush = [&] {
            if (job.first > 0)
                jobs.append(job);
            job = {0, 0};
        };
        ipp_t* ipp = answer.ipp.get();
        for (ipp_attribute_t* attribute = ippFirstAttribute(ipp); attribute; attribute = ippNextAttribute(ipp)) {
            const char* name = ippGetName(attribute);
            if (ippGetGroupTag(attribute) != IPP_TAG_JOB || !name) {
                flush();
                continue;
            }
            if (std::strcmp(name, "job-id") == 0 && ippGetValueTag(attribute) == IPP_TAG_INTEGER)
                job.first = quint32(std::max(0, ippGetInteger(attribute, 0)));
            else if (std::strcmp(name, "job-state") == 0 && ippGetValueTag(attribute) == IPP_TAG_ENUM)
                job.second = ippGetInteger(attribute, 0);
        }
        flush();
        std::sort(jobs.begin(), jobs.end());
        return jobs;
    }

    // After a gap in the events: jobs still queued that no event announced,
    // and jobs newer than any seen that began and ended within the gap.
    void adoptMissedJobs()
    {
        const auto jobs = listJobs();
        if (!jobs)
            return;
        const quint32 known = m_translator.highestJob();
        for (const auto& [jobId, state] : *jobs) {
            if (IsFinalState(state) && jobId <= known)
                continue;
            for (ChangeNotification& notification : m_translator.adopt(jobId, state))
                m_pending.push_back(std::move(notification));
        }
    }

    void renew()
    {
        ipp_t* request = NewRequest(IPP_OP_RENEW_SUBSCRIPTION, "printer-uri", m_printerUri);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", m_subscriptionId);
        ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", LeaseSeconds);
        Connection::Answer answer = m_connection.send(request, m_stop);
        if (!answer.reached)
            return;
        if (answer.status == IPP_STATUS_ERROR_NOT_FOUND)
            m_subscriptionId = 0;
        else if (answer.status <= IPP_STATUS_OK_EVENTS_COMPLETE)
            m_renewAt = Clock::now() + std::chrono::seconds(LeaseSeconds / 2);
        else
            m_renewAt = Clock::now() + 10s; // try again soon; the lease has time left
    }

    void cancelSubscription(int id, bool reconnect)
    {
        ipp_t* request = NewRequest(IPP_OP_CANCEL_SUBSCRIPTION, "printer-uri", m_printerUri);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
        m_connection.send(request, m_stop, CancelLimit, reconnect);
    }

    ipp_t* notificationsRequest() const
    {
        ipp_t* request = NewRequest(IPP_OP_GET_NOTIFICATIONS, "printer-uri", m_printerUri);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", m_subscriptionId);
        // Past the last number cupsd can give: ask for that one, it is dropped as seen.
        const int sequence = int(std::min<qint64>(m_nextSequence, std::numeric_limits<int>::max()));
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", sequence);
        return request;
    }

    void readEvents(ipp_t* answer)
    {
        EventBatch batch = DecodeEvents(answer, m_subscriptionId, m_nextSequence, m_printerName);
        m_nextSequence = batch.nextSequence;
        for (const JobEvent& event : batch.events) {
            for (ChangeNotification& notification : m_translator.translate(event))
                m_pending.push_back(std::move(notification));
        }
        pruneFacts();
    }

    std::optional<JobFacts> facts(quint32 jobId, bool refresh)
    {
        const auto cached = m_facts.find(jobId);
        if (!refresh && cached != m_facts.end())
            return cached->second;
        std::optional<JobFacts> fetched = FetchJob(m_connection, jobId, m_stop);
        if (fetched)
            m_facts[jobId] = *fetched;
        else if (cached != m_facts.end())
            return cached->second;
        return fetched;
    }

    void pruneFacts()
    {
        const std::set<quint32> open = m_translator.openJobs();
        std::erase_if(m_facts, [&open](const auto& entry) { return !open.count(entry.first); });
    }

    Connection m_connection;
    QByteArray m_printerName;
    QByteArray m_printerUri;
    JobEventTranslator m_translator;
    std::map<quint32, JobFacts> m_facts;
    std::deque<ChangeNotification> m_pending;
    const StopSignal* m_stop = nullptr;
    int m_subscriptionId = 0;
    std::optional<ResumePoint> m_resume; // until the stock is taken
    bool m_stockTaken = false;
    int m_subscribedGeneration = -1;
    qint64 m_nextSequence = 1;
    Clock::time_point m_renewAt;
};

// ---------------------------------------------------------------------------
// Printers and the spooler

// Where an earlier run stopped, per printer; the first handle made for a
// printer takes its point, later ones start from the present.
class ResumeBook {
public:
    void set(ResumePoints points)
    {
        std::lock_guard lock(m_mutex);
        m_points = std::move(points);
    }
    std::optional<ResumePoint> take(const QByteArray& printerName)
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_points.find(printerName);
        if (found == m_points.end())
            return std::nullopt;
        ResumePoint point = std::move(found->second);
        m_points.erase(found);
        return point;
    }

private:
    std::mutex m_mutex;
    ResumePoints m_points;
};

class CupsPrinter final : public SpoolerPrinter {
public:
    CupsPrinter(ServerAddress address, const PrinterRecord& record, std::shared_ptr<ResumeBook> resume)
        : m_address(std::move(address))
        , m_name(record.name)
        , m_resume(std::move(resume))
    {
        m_info.printerName = AnsiText(record.name);
        m_info.portName = AnsiText(record.deviceUri);
        m_info.serverName = m_address.local ? QByteArray() : AnsiText(m_address.host);
        m_info.shareName = record.shared ? m_info.printerName : QByteArray();
    }

    const PrinterInfo2& info() const override
    {
        return m_info;
    }

    std::unique_ptr<PrinterChangeNotification> findFirstChangeNotification() override
    {
        auto handle = std::make_unique<CupsChangeNotification>(m_address, m_name, m_resume->take(m_info.printerName));
        if (!handle->subscribe())
            return nullptr;
        handle->takeStock();
        return handle;
    }

private:
    ServerAddress m_address;
    QByteArray m_name;
    PrinterInfo2 m_info;
    std::shared_ptr<ResumeBook> m_resume;
};

class CupsSpooler final : public Spooler {
public:
    explicit CupsSpooler(ServerAddress address)
        : m_address(std::move(address))
    {
    }

    void resumeFrom(ResumePoints points) override
    {
        m_resume->set(std::move(points));
    }

    int printerCount() override
    {
        if (!m_names)
            m_names = list();
        return m_names ? int(m_names->size()) : 0;
    }

    std::unique_ptr<SpoolerPrinter> openPrinter(int index) override
    {
        if (index < 0 || index >= printerCount())
            return nullptr;
        Connection connection(m_address);
        ipp_t* request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", PrinterUri(m_names->at(index)));
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
            int(std::size(PrinterAttributes)), nullptr, PrinterAttributes);
        Connection::Answer answer = connection.send(request);
        if (!answer.reached || answer.status > IPP_STATUS_OK_EVENTS_COMPLETE)
            return nullptr;
        const PrinterRecord record = ReadPrinter(answer.ipp.get());
        if (record.name != m_names->at(index))
            return nullptr;
        return std::make_unique<CupsPrinter>(m_address, record, m_resume);
    }

private:
    // The printers' names, sorted; nullopt when cupsd could not be asked
    // (the next call asks again).
    std::optional<QList<QByteArray>> list() const
    {
        Connection connection(m_address);
        ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
            int(std::size(PrinterAttributes)), nullptr, PrinterAttributes);
        Connection::Answer answer = connection.send(request);
        if (!answer.reached)
            return std::nullopt;
        QList<QByteArray> names;
        if (answer.status == IPP_STATUS_ERROR_NOT_FOUND)
            return names; // no printer at all
        if (answer.status > IPP_STATUS_OK_EVENTS_COMPLETE)
            return std::nullopt;
        ipp_t* ipp = answer.ipp.get();
        for (ipp_attribute_t* attribute = ippFirstAttribute(ipp); attribute; attribute = ippNextAttribute(ipp)) {
            const char* name = ippGetName(attribute);
            if (ippGetGroupTag(attribute) == IPP_TAG_PRINTER && name && std::strcmp(name, "printer-name") == 0) {
                const char* value = ippGetString(attribute, 0, nullptr);
                if (value && *value)
                    names.append(QByteArray(value));
            }
        }
        std::sort(names.begin(), names.end(), [](const QByteArray& a, const QByteArray& b) {
            const int folded = qstricmp(a.constData(), b.constData());
            return folded != 0 ? folded < 0 : a < b;
        });
        names.erase(std::unique(names.begin(), names.end()), names.end());
        return names;
    }

    ServerAddress m_address;
    std::optional<QList<QByteArray>> m_names;
    std::shared_ptr<ResumeBook> m_resume = std::make_shared<ResumeBook>();
};

} // namespace
} // namespace cups

std::unique_ptr<Spooler> CreateCupsSpooler(const QByteArray& server)
{
    return std::make_unique<cups::CupsSpooler>(cups::ParseServer(server));
}

} // namespace corvessa
