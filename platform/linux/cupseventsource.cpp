#include "platform/linux/cupseventsource.h"
#include "platform/linux/cupsdocuments.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

#include <cups/cups.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

Q_LOGGING_CATEGORY(lcCupsEvents, "corvessa.cups", QtWarningMsg)

namespace corvessa::cups {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* EventPathName(EventPath path)
{
    switch (path) {
    case EventPath::Connecting:
        return "connecting";
    case EventPath::Push:
        return "push";
    case EventPath::Poll:
        return "poll";
    case EventPath::List:
        return "list";
    }
    return "?";
}

// ---------------------------------------------------------------------------
// EventChannel

EventChannel::EventChannel()
    : m_wakeUp(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

EventChannel::~EventChannel()
{
    if (m_wakeUp >= 0)
        ::close(m_wakeUp);
}

void EventChannel::push(QList<ChangeNotification> notifications)
{
    if (notifications.isEmpty())
        return;
    {
        std::lock_guard lock(m_mutex);
        for (ChangeNotification& notification : notifications)
            m_pending.push_back(std::move(notification));
    }
    wake();
}

void EventChannel::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_readyChanged.notify_all();
    wake();
}

void EventChannel::wake()
{
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeUp, &one, sizeof one);
}

void EventChannel::markReady()
{
    {
        std::lock_guard lock(m_mutex);
        m_ready = true;
    }
    m_readyChanged.notify_all();
}

bool EventChannel::waitReady(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_readyChanged.wait_for(lock, limit, [this] { return m_ready || m_closed; });
}

void EventChannel::drainWakeUps()
{
    quint64 count = 0;
    [[maybe_unused]] const ssize_t read = ::read(m_wakeUp, &count, sizeof count);
}

EventChannel::Wait EventChannel::wait(const StopSignal& stop)
{
    if (m_wakeUp < 0 || stop.descriptor() < 0)
        return Wait::Closed; // nothing to sleep on without spinning
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_pending.empty())
                return Wait::Ready;
            if (m_closed)
                return Wait::Closed;
        }
        if (stop.isSignalled())
            return Wait::Stopped;
        pollfd fds[2] = {{m_wakeUp, POLLIN, 0}, {stop.descriptor(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return Wait::Closed;
        if (fds[0].revents & POLLIN)
            drainWakeUps();
    }
}

bool EventChannel::take(ChangeNotification& out)
{
    std::lock_guard lock(m_mutex);
    if (m_pending.empty())
        return false;
    out = std::move(m_pending.front());
    m_pending.pop_front();
    return true;
}

// ---------------------------------------------------------------------------
// The worker: everything that talks to cupsd and the bus, on one thread.

namespace {

constexpr int LeaseSeconds = 600;
constexpr auto RenewPeriod = std::chrono::seconds(LeaseSeconds / 2);
constexpr auto CancelLimit = 1s;
constexpr auto BusCheckPeriod = 2s; // a lost bus shows only when asked
constexpr auto BusyAfterEvents = 3s; // events come in bursts
constexpr auto SubscribeAgainPeriod = 60s; // after a refusal
constexpr auto ListPrintersPeriod = 10s; // without a subscription to tell

// Without job-progress on the bus: cupsd writes each event to its notifier
// through a pipe, and a burst (a filter reporting many pages at once) fills
// it; the notifier then ends and the subscription falls silent. Pages
// printed so far are asked of cupsd while a job prints instead.
const char* const BusEvents[] = {
    "job-created",
    "job-state-changed",
    "job-completed",
    "job-stopped",
    "printer-stopped",
    "printer-added",
    "printer-deleted",
};
const char* const PulledEvents[] = {
    "job-created",
    "job-state-changed",
    "job-progress",
    "job-completed",
    "job-stopped",
    "printer-stopped",
    "printer-added",
    "printer-deleted",
};
constexpr auto ProgressPeriod = 1s; // while a job prints, with events pushed
constexpr auto SilentEndLimit = 3s; // a job the list told of, never signalled
constexpr auto FollowAfterSilence = 120s; // after a new notifier
constexpr auto HeldCreatedWait = 100ms; // a job created held, before it is described
constexpr auto ProbePeriod = 5s; // asking for jobs newer than any signalled, with events pushed
constexpr auto FreshFacts = 50ms; // a look-up this young answers a refresh too
const char* const ListedJobAttributes[] = {
    "job-id",
    "job-state",
    "job-printer-uri",
    "time-at-creation",
    "job-impressions-completed",
};

enum class SubscriptionKind { None, Bus, Pull };

} // namespace

class EventSourceWorker final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EventSourceWorker)

public:
    EventSourceWorker(EventSource* source, EventSourceOptions options)
        : m_source(source)
        , m_options(std::move(options))
        , m_connection(m_options.address)
    {
        if (m_options.countDocuments) {
            DocumentCounterOptions counting;
            counting.address = m_options.address;
            counting.budget = m_options.documentBudget;
            m_documents = std::make_unique<DocumentCounter>(std::move(counting));
        }
        // Marks our subscriptions, so that one found after a restart of
        // cupsd is known to be ours before it is cancelled.
        m_token = QByteArrayLiteral("corvessa ")
            + QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
    }

    void abort()
    {
        m_abort.signal();
    }

    void start()
    {
        m_retryTimer = makeTimer(true, [this] { reach(); });
        m_pollTimer = makeTimer(true, [this] { pollOnce(); });
        m_renewTimer = makeTimer(true, [this] { renew(); });
        m_catchUpTimer = makeTimer(false, [this] { catchUp(); });
        m_busTimer = makeTimer(false, [this] { checkBus(); });
        m_stockTimer = makeTimer(true, [this] { takePendingStock(); });
        m_progressTimer = makeTimer(true, [this] { followPrinting(); });
        m_heldTimer = makeTimer(true, [this] { releaseHeld(0); });
        m_probeTimer = makeTimer(false, [this] { probeNewJobs(); });
        m_catchUpTimer->start(m_options.catchUpPeriod);
        connectBus();
        reach();
    }

    void shutdown()
    {
        for (QTimer* timer : {m_retryTimer, m_pollTimer, m_renewTimer, m_catchUpTimer, m_busTimer, m_stockTimer,
                 m_progressTimer, m_heldTimer}) {
            if (timer)
                timer->stop();
        }
        dropWatch();
        // Leases must not pile up on cupsd. A subscription made on another
        // connection only when cupsd shows it is ours: a cupsd met since may
        // have given its number to someone else.
        if (m_subscriptionId > 0) {
            const bool sameConnection
                = m_connection.generation() == m_subscribedGeneration && !m_connection.checkClosed();
            if (sameConnection || isOurs(m_subscriptionId, nullptr, CancelLimit))
                cancel(m_subscriptionId, true);
        }
        m_subscriptionId = 0;
        dropWatch();
        m_connection.close();
        disconnectBus();
        for (auto& [name, watch] : m_watches) {
            for (const auto& channel : watch.channels)
                channel->close();
        }
        m_watches.clear();
    }

    void attach(const QByteArray& printerName, std::optional<ResumePoint> resume, std::optional<qint64> madeSince,
        qint64 attachedAt, const std::shared_ptr<EventChannel>& channel)
    {
        const bool fresh = !m_watches.count(printerName);
        Watch& watch = watchOf(printerName);
        if (watch.channels.empty() && !watch.stockTaken) {
            watch.resume = std::move(resume);
            watch.attachedAt = attachedAt;
            watch.start.madeSince = madeSince;
        }
        watch.channels.push_back(channel);
        if (fresh) {
            // Every printer of the agent starts where its subscription did,
            // however late its watcher comes; one watched before starts
            // where its last watcher stopped.
            watch.start.after = m_stockPoint;
            const auto dropped = m_droppedAt.find(printerName);
            if (dropped != m_droppedAt.end())
                watch.start.after = std::max(watch.start.after.value_or(0), dropped->second);
            watch.translator->setStart(watch.start.after);
        }
        if (watch.stockTaken) {
            channel->markReady();
            return;
        }
        if (m_source->m_path == EventPath::Connecting) {
            // cupsd away: the stock is taken once it is back, and what came
            // since this moment is news then.
            watch.awayAtStart = true;
            channel->markReady();
            return;
        }
        // Printers are attached one after another at start: one listing
        // takes stock of them all.
        m_stockTimer->start(0);
    }

    void detach(const std::shared_ptr<EventChannel>& channel)
    {
        for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
            auto& channels = it->second.channels;
            std::erase(channels, channel);
            if (channels.empty()) {
                m_droppedAt[it->first] = it->second.translator->highestJob();
                m_watches.erase(it);
                return;
            }
        }
    }

private slots:
    void onSignal(const QDBusMessage& message)
    {
        qCDebug(lcCupsEvents) << "signal" << message.member() << message.arguments().size();
        const std::optional<JobEvent> event = EventFromSignal(message.member(), message.arguments());
        if (event && m_kind == SubscriptionKind::Bus)
            dispatch(*event);
    }

private:
    struct Watch {
        std::unique_ptr<JobEventTranslator> translator;
        std::vector<std::shared_ptr<EventChannel>> channels;
        struct Facts {
            JobFacts facts;
            Clock::time_point when;
        };
        std::map<quint32, Facts> facts; // of the jobs in progress
        std::optional<ResumePoint> resume; // until the stock is taken
        qint64 attachedAt = 0; // seconds since 1970
        JobEventTranslator::Start start; // what its stock counts as news
        bool awayAtStart = false; // cupsd could not be reached when it began
        bool stockTaken = false;
    };

    template <typename Slot> QTimer* makeTimer(bool singleShot, Slot slot)
    {
        auto* timer = new QTimer(this);
        timer->setSingleShot(singleShot);
        connect(timer, &QTimer::timeout, this, slot);
        return timer;
    }

    Watch& watchOf(const QByteArray& printerName)
    {
        Watch& watch = m_watches[printerName];
        if (!watch.translator) {
            watch.translator = std::make_unique<JobEventTranslator>(
                [this, printerName](quint32 jobId, bool refresh) { return facts(printerName, jobId, refresh); },
                m_options.localMachineName);
            watch.translator->setDocumentPages(m_documents.get(), printerName);
        }
        return watch;
    }

    // --- Requests: the connection is watched for cupsd going away while idle.

    Connection::Answer request(
        ipp_t* ipp, const StopSignal* stop, std::chrono::milliseconds limit = RequestLimit, bool reconnect = true)
    {
        dropWatch();
        Connection::Answer answer = m_connection.send(ipp, stop, limit, reconnect);
        afterRequest();
        return answer;
    }

    void afterRequest()
    {
        armWatch();
        if (m_connection.generation() != m_seenGeneration) {
            // A new connection: cupsd may be another one. Check the
            // subscription and catch up once this request's work is done.
            m_seenGeneration = m_connection.generation();
            if (m_subscriptionId > 0 && !m_abort.isSignalled())
                m_retryTimer->start(0);
        }
    }

    void dropWatch()
    {
        if (m_watch) {
            m_watch->setEnabled(false);
            m_watch->deleteLater();
            m_watch = nullptr;
        }
    }

    void armWatch()
    {
        const int fd = m_connection.descriptor();
        if (fd < 0 || m_watch)
            return;
        m_watch = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
        connect(m_watch, &QSocketNotifier::activated, this, [this] {
            // Not deleted here: this runs inside its signal.
            m_watch->setEnabled(false);
            m_watch->deleteLater();
            m_watch = nullptr;
            if (m_connection.checkClosed()) {
                qCDebug(lcCupsEvents) << "connection closed by cupsd";
                reach(); // cupsd went away, or closed an idle connection
            } else {
                armWatch();
            }
        });
    }

    // --- Reaching cupsd and keeping a subscription

    SubscriptionKind wantedKind() const
    {
        if (m_refused)
            return SubscriptionKind::None;
        // Signals on this computer's bus come from this computer's cupsd only.
        return m_bus && m_options.address.local ? SubscriptionKind::Bus : SubscriptionKind::Pull;
    }

    // Makes sure a subscription of the wanted kind exists on a live
    // connection, then catches up on what a gap may have hidden. Called at
    // start, when cupsd or the bus went or came back, and by the retry timer.
    void reach()
    {
        if (m_abort.isSignalled())
            return;
        m_retryTimer->stop();
        const SubscriptionKind wanted = wantedKind();
        const bool fresh = m_connection.generation() != m_subscribedGeneration || !m_connection.isOpen();
        const bool gap
            = fresh || m_kind != wanted || m_replace || (wanted != SubscriptionKind::None && m_subscriptionId <= 0);
        const bool replace = std::exchange(m_replace, false);
        if (!gap) {
            schedulePoll();
            return;
        }
        if (fresh && !replace && wanted == SubscriptionKind::Bus && m_kind == wanted && m_subscriptionId > 0
            && isOurs(m_subscriptionId, &m_abort)) {
            // cupsd kept our subscription (it was away, or only closed an
            // idle connection): signals go on; catch up on the gap.
            m_subscribedGeneration = m_connection.generation();
            setPath();
            resync();
            return;
        }
        if (!m_stockPoint) {
            // Taken before the first subscription: a job that comes after
            // the list is news, whether its events or the next list tell.
            const std::optional<QList<ListedJob>> jobs = listJobs();
            if (!jobs) {
                unreachable();
                return;
            }
            setStockPoint(*jobs);
        }
        const int oldId = m_subscriptionId;
        const int oldGeneration = m_subscribedGeneration;
        if (wanted != SubscriptionKind::None) {
            const std::optional<bool> made = subscribe(wanted);
            if (!made) {
                unreachable();
                return;
            }
            if (!*made) {
                // Refused (too many subscriptions, or not allowed): watch
                // through the job list and ask again later.
                if (!m_refusalTold) {
                    std::fprintf(stderr,
                        "CorvessaPrinterMonitor: the print server refused an event subscription (%s); "
                        "watching its job list instead\n",
                        m_refusal.constData());
                    m_refusalTold = true;
                }
                m_refused = true;
                m_refusedAt.start();
                m_subscriptionId = 0;
                m_kind = SubscriptionKind::None;
            }
        } else {
            m_subscriptionId = 0;
            m_kind = SubscriptionKind::None;
            m_subscribedGeneration = m_connection.generation();
        }
        // The old subscription goes once the new one runs, so nothing falls
        // between them; one from before a reconnection only when cupsd
        // shows it is ours.
        if (oldId > 0 && oldId != m_subscriptionId) {
            if (oldGeneration == m_connection.generation() || isOurs(oldId, &m_abort))
                cancel(oldId, true);
        }
        if (!m_connection.isOpen()) {
            unreachable();
            return;
        }
        setPath();
        resync();
        schedulePoll();
    }

    void unreachable()
    {
        qCDebug(lcCupsEvents) << "cupsd not reached";
        for (auto& [name, watch] : m_watches) {
            if (watch.stockTaken)
                continue;
            watch.awayAtStart = true;
            for (const auto& channel : watch.channels)
                channel->markReady();
        }
        m_source->m_path = EventPath::Connecting;
        m_pollTimer->stop();
        m_retryTimer->start(m_options.retryPeriod);
    }

    void setPath()
    {
        qCDebug(lcCupsEvents) << "subscription" << m_subscriptionId << "kind" << int(m_kind);
        switch (m_kind) {
        case SubscriptionKind::Bus:
            m_source->m_path = EventPath::Push;
            break;
        case SubscriptionKind::Pull:
            m_source->m_path = EventPath::Poll;
            break;
        case SubscriptionKind::None:
            m_source->m_path = EventPath::List;
            break;
        }
    }

    // nullopt: cupsd could not be reached; false: it refused.
    std::optional<bool> subscribe(SubscriptionKind kind)
    {
        ipp_t* ipp = Connection::NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS, "printer-uri", ServerUri());
        if (kind == SubscriptionKind::Bus)
            ippAddStrings(ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", int(std::size(BusEvents)),
                nullptr, BusEvents);
        else
            ippAddStrings(ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", int(std::size(PulledEvents)),
                nullptr, PulledEvents);
        if (kind == SubscriptionKind::Bus)
            ippAddString(ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_URI, "notify-recipient-uri", nullptr, "dbus://");
        else
            ippAddString(ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
        ippAddInteger(ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", LeaseSeconds);
        ippAddOctetString(ipp, IPP_TAG_SUBSCRIPTION, "notify-user-data", m_token.constData(), int(m_token.size()));
        Connection::Answer answer = request(ipp, &m_abort);
        if (!answer.reached)
            return std::nullopt;
        const std::optional<int> id
            = answer.ok() ? IntegerOf(answer.ipp.get(), "notify-subscription-id") : std::nullopt;
        if (!id || *id <= 0) {
            m_refusal = ippErrorString(ipp_status_t(answer.status));
            return false;
        }
        m_refused = false;
        m_subscriptionId = *id;
        m_subscribedGeneration = m_connection.generation();
        m_seenGeneration = m_subscribedGeneration;
        m_kind = kind;
        m_nextSequence = 1;
        m_lastEvent.start(); // asked again soon: jobs may be coming
        if (kind == SubscriptionKind::Bus)
            m_probeTimer->start(ProbePeriod);
        else
            m_probeTimer->stop();
        m_renewTimer->start(RenewPeriod);
        return true;
    }

    // Whether cupsd holds subscription `id` with our mark.
    bool isOurs(int id, const StopSignal* stop, std::chrono::milliseconds limit = RequestLimit)
    {
        ipp_t* ipp = Connection::NewRequest(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES, "printer-uri", ServerUri());
        ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
        Connection::Answer answer = request(ipp, stop, limit);
        if (!answer.ok())
            return false;
        ipp_attribute_t* data = ippFindAttribute(answer.ipp.get(), "notify-user-data", IPP_TAG_STRING);
        int size = 0;
        const void* bytes = data ? ippGetOctetString(data, 0, &size) : nullptr;
        return bytes && QByteArray(static_cast<const char*>(bytes), size) == m_token;
    }

    void cancel(int id, bool reconnect)
    {
        ipp_t* ipp = Connection::NewRequest(IPP_OP_CANCEL_SUBSCRIPTION, "printer-uri", ServerUri());
        ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
        request(ipp, nullptr, CancelLimit, reconnect);
    }

    void renew()
    {
        if (m_subscriptionId <= 0)
            return;
        ipp_t* ipp = Connection::NewRequest(IPP_OP_RENEW_SUBSCRIPTION, "printer-uri", ServerUri());
        ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", m_subscriptionId);
        ippAddInteger(ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", LeaseSeconds);
        Connection::Answer answer = request(ipp, &m_abort);
        if (answer.reached && answer.status == IPP_STATUS_ERROR_NOT_FOUND) {
            m_subscriptionId = 0; // expired, or cupsd forgot it
            reach();
            return;
        }
        // Not answered or refused this time: the lease has time left.
        m_renewTimer->start(answer.ok() ? std::chrono::milliseconds(RenewPeriod) : std::chrono::milliseconds(10s));
    }

    // --- The bus

    void connectBus()
    {
        if (!m_options.useBus || m_bus)
            return;
        const QString name = QStringLiteral("corvessa-cups-%1").arg(++m_busAttempts);
        QDBusConnection bus = m_options.busAddress.isEmpty()
            ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
            : QDBusConnection::connectToBus(m_options.busAddress, name);
        if (!bus.isConnected()) {
            QDBusConnection::disconnectFromBus(name);
            m_busTimer->start(m_options.retryPeriod * 2);
            return;
        }
        bool listening = true;
        for (const QString& member : NotifierSignals()) {
            listening = listening
                && bus.connect(QString(), QLatin1String(NotifierPath), QLatin1String(NotifierInterface), member, this,
                    SLOT(onSignal(QDBusMessage)));
        }
        // The match rules go to the bus without a reply: a call answered
        // after them shows they are in place, so no signal of the
        // subscription made next can pass unseen.
        const QDBusMessage answer = listening
            ? bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                           QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
                           QStringLiteral("GetId")),
                QDBus::Block, int(RequestLimit.count()))
            : QDBusMessage();
        if (!listening || answer.type() != QDBusMessage::ReplyMessage) {
            QDBusConnection::disconnectFromBus(name);
            m_busTimer->start(m_options.retryPeriod * 2);
            return;
        }
        m_bus = std::make_unique<QDBusConnection>(bus);
        m_busName = name;
        m_busTimer->start(BusCheckPeriod);
    }

    void disconnectBus()
    {
        if (!m_bus)
            return;
        m_bus.reset();
        QDBusConnection::disconnectFromBus(m_busName);
    }

    void checkBus()
    {
        if (m_bus && m_bus->isConnected())
            return;
        const bool had = m_bus != nullptr;
        disconnectBus();
        connectBus();
        // Lost: poll meanwhile. Back: listen again. Either way, catch up.
        if (had || m_bus)
            reach();
    }

    // --- Events

    void dispatch(const JobEvent& event)
    {
        qCDebug(lcCupsEvents) << "event" << int(event.kind) << event.printerName << event.jobId << event.jobState;
        m_lastEvent.start();
        if (event.kind == EventKind::PrinterAdded || event.kind == EventKind::PrinterDeleted) {
            if (event.kind == EventKind::PrinterDeleted)
                closeWatch(event.printerName);
            m_source->printersChanged();
            return;
        }
        m_awaitingSignal.erase(event.jobId); // signals still come
        m_newestJob = std::max(m_newestJob, event.jobId);
        const auto found = m_watches.find(event.printerName);
        if (found == m_watches.end())
            return; // a printer nobody here watches
        if (event.kind == EventKind::JobCreated && event.jobState == JobHeld && m_kind == SubscriptionKind::Bus) {
            // lp creates its jobs held while the document comes, and they
            // start a moment later: described once then, and not while
            // cupsd is still taking the document in.
            m_heldCreated.push_back({Clock::now(), event});
            if (!m_heldTimer->isActive())
                m_heldTimer->start(HeldCreatedWait);
            return;
        }
        releaseHeld(event.jobId);
        push(found->second, found->second.translator->translate(event));
        followPrintingSoon();
    }

    // The held creations of `jobId` (0: those waiting long enough) go on.
    void releaseHeld(quint32 jobId)
    {
        const Clock::time_point now = Clock::now();
        std::vector<JobEvent> due;
        std::erase_if(m_heldCreated, [&](const auto& held) {
            if (held.event.jobId != jobId && (jobId != 0 || now - held.since < HeldCreatedWait))
                return false;
            due.push_back(held.event);
            return true;
        });
        for (const JobEvent& event : due) {
            const auto found = m_watches.find(event.printerName);
            if (found != m_watches.end())
                push(found->second, found->second.translator->translate(event));
        }
        if (!due.empty())
            followPrintingSoon();
        if (!m_heldCreated.empty() && !m_heldTimer->isActive())
            m_heldTimer->start(HeldCreatedWait);
    }

    // --- Jobs in progress, while events are pushed

    // Follows the jobs again at the shortest interval.
    void followPrintingSoon()
    {
        m_followInterval = ProgressPeriod;
        if (m_kind == SubscriptionKind::Bus && !m_progressTimer->isActive() && needsFollowing())
            m_progressTimer->start(m_followInterval);
    }

    bool needsFollowing() const
    {
        if (!m_awaitingSignal.empty() || Clock::now() < m_followUntil)
            return true;
        return std::any_of(m_watches.begin(), m_watches.end(),
            [](const auto& entry) { return !entry.second.translator->openJobs().empty(); });
    }

    // Asks cupsd how far the jobs are: pages printed so far (pushed events
    // leave them out), and what no signal told. Every second after an event,
    // then less and less often while nothing changes.
    void followPrinting()
    {
        if (m_kind != SubscriptionKind::Bus)
            return;
        // The jobs not completed are few and cheap to list; the whole list
        // (completed ones too) only while the notifier is on probation, to
        // catch jobs that began and ended unsignalled.
        const bool probation = Clock::now() < m_followUntil;
        const std::optional<QList<ListedJob>> listed = listJobs(probation ? "all" : "not-completed");
        if (!listed)
            return; // reach() runs on its own once the connection went
        bool changed = false;
        for (auto& [name, watch] : m_watches) {
            QList<ListedJob> own;
            for (const ListedJob& job : *listed) {
                if (job.printerName == name)
                    own.append(job);
            }
            const std::set<quint32> printing = watch.translator->printingJobs();
            const std::set<quint32> open = watch.translator->openJobs();
            for (const ListedJob& job : own) {
                if (job.state != JobProcessing || !open.count(job.jobId))
                    continue;
                JobEvent event;
                event.printerName = name;
                event.jobId = job.jobId;
                event.jobState = job.state;
                event.impressionsCompleted = job.impressionsCompleted;
                event.kind = printing.count(job.jobId) ? EventKind::JobProgress : EventKind::JobStateChanged;
                QList<ChangeNotification> progress = watch.translator->translate(event);
                changed = changed || !progress.isEmpty();
                push(watch, std::move(progress));
            }
            QList<ChangeNotification> untold = watch.translator->reconcile(own);
            awaitSignals(untold);
            changed = changed || !untold.isEmpty();
            push(watch, std::move(untold));
        }
        changed = checkSignals() || changed;
        m_followInterval = changed ? ProgressPeriod : std::min(m_followInterval * 2, m_options.catchUpPeriod);
        if (m_kind == SubscriptionKind::Bus && needsFollowing())
            m_progressTimer->start(m_followInterval);
    }

    // Jobs the list told of: their signals may be on the way still.
    void awaitSignals(const QList<ChangeNotification>& told)
    {
        const Clock::time_point now = Clock::now();
        for (const ChangeNotification& notification : told) {
            if (notification.info && !notification.info->isEmpty())
                m_awaitingSignal.emplace(notification.info->first().id, now);
        }
    }

    // A job the list told of that no signal followed within a few seconds:
    // the notifier has stopped (a burst filled its pipe, or it met a job
    // name it could not send). A new subscription brings a new one, and the
    // jobs are followed closely for a while. True when that happened.
    bool checkSignals()
    {
        const Clock::time_point now = Clock::now();
        const bool silent = std::any_of(m_awaitingSignal.begin(), m_awaitingSignal.end(),
            [now](const auto& entry) { return now - entry.second >= SilentEndLimit; });
        if (!silent)
            return false;
        qCDebug(lcCupsEvents) << "signals stopped: a new subscription";
        m_awaitingSignal.clear();
        m_followUntil = now + FollowAfterSilence;
        m_replace = true;
        reach();
        return true;
    }

    void push(Watch& watch, QList<ChangeNotification> notifications)
    {
        pruneFacts(watch);
        if (notifications.isEmpty())
            return;
        if (watch.channels.size() == 1) {
            watch.channels.front()->push(std::move(notifications));
            return;
        }
        for (const auto& channel : watch.channels)
            channel->push(notifications);
    }

    void closeWatch(const QByteArray& printerName)
    {
        const auto found = m_watches.find(printerName);
        if (found == m_watches.end())
            return;
        for (const auto& channel : found->second.channels)
            channel->close();
        m_watches.erase(found);
    }

    std::optional<JobFacts> facts(const QByteArray& printerName, quint32 jobId, bool refresh)
    {
        auto watch = m_watches.find(printerName);
        if (watch == m_watches.end())
            return std::nullopt;
        auto& cache = watch->second.facts;
        const auto cached = cache.find(jobId);
        const Clock::time_point now = Clock::now();
        // One look-up serves the events of a job that come together (its
        // creation and its start, say).
        if (cached != cache.end() && (!refresh || now - cached->second.when < FreshFacts))
            return cached->second.facts;
        dropWatch();
        std::optional<JobFacts> fetched = FetchJob(m_connection, jobId, &m_abort);
        afterRequest();
        if (fetched) {
            cache[jobId] = {*fetched, now};
            return fetched;
        }
        if (cached != cache.end())
            return cached->second.facts;
        return std::nullopt;
    }

    void pruneFacts(Watch& watch)
    {
        const std::set<quint32> open = watch.translator->openJobs();
        std::erase_if(watch.facts, [&open](const auto& entry) { return !open.count(entry.first); });
    }

    // With events pushed, nothing is asked while printers are idle; but a
    // notifier that ended (a job name it could not send) says nothing
    // either. Every few seconds cupsd is asked for jobs newer than any
    // signalled, an answer that is empty while all is well. One no signal
    // follows within seconds means the notifier has stopped.
    void probeNewJobs()
    {
        if (m_kind != SubscriptionKind::Bus) {
            m_probeTimer->stop();
            return;
        }
        ipp_t* ipp = Connection::NewRequest(IPP_OP_GET_JOBS, "printer-uri", ServerUri());
        ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
        ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id",
            int(std::min<quint32>(m_newestJob + 1, quint32(std::numeric_limits<int>::max()))));
        ippAddStrings(ipp, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
            int(std::size(ListedJobAttributes)), nullptr, ListedJobAttributes);
        Connection::Answer answer = request(ipp, &m_abort);
        if (!answer.ok())
            return; // reach() runs on its own once the connection went
        const Clock::time_point now = Clock::now();
        for (const ListedJob& job : ReadJobList(answer.ipp.get())) {
            if (job.jobId <= m_newestJob)
                continue; // a cupsd that ignores first-job-id
            m_newestJob = job.jobId;
            m_awaitingSignal.emplace(job.jobId, now);
            const auto watch = m_watches.find(job.printerName);
            if (watch != m_watches.end() && watch->second.stockTaken)
                push(watch->second, watch->second.translator->adopt(job.jobId, job.state));
        }
        if (!m_awaitingSignal.empty())
            followPrintingSoon();
        checkSignals();
    }

    // --- Polling

    bool busy() const
    {
        for (const auto& [name, watch] : m_watches) {
            if (watch.translator->printing())
                return true;
        }
        return m_lastEvent.isValid() && std::chrono::milliseconds(m_lastEvent.elapsed()) < BusyAfterEvents;
    }

    void schedulePoll()
    {
        if (m_kind == SubscriptionKind::Bus || m_source->m_path == EventPath::Connecting) {
            m_pollTimer->stop();
            return;
        }
        const bool fast = busy();
        std::chrono::milliseconds interval = fast ? m_options.busyPoll : m_options.idlePoll;
        if (m_kind == SubscriptionKind::None)
            interval *= 3; // a job list costs more than an empty answer
        m_pollTimer->start(interval);
    }

    void pollOnce()
    {
        if (m_kind == SubscriptionKind::None) {
            if (m_refused && std::chrono::milliseconds(m_refusedAt.elapsed()) >= SubscribeAgainPeriod) {
                m_refused = false;
                reach();
                return;
            }
            const bool listPrinters = !m_printersListed.isValid()
                || std::chrono::milliseconds(m_printersListed.elapsed()) >= ListPrintersPeriod;
            if (!listJobsAndReconcile(listPrinters)) {
                unreachable();
                return;
            }
            schedulePoll();
            return;
        }
        if (m_kind != SubscriptionKind::Pull || m_subscriptionId <= 0) {
            reach();
            return;
        }
        ipp_t* ipp = Connection::NewRequest(IPP_OP_GET_NOTIFICATIONS, "printer-uri", ServerUri());
        ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", m_subscriptionId);
        // Past the last number cupsd can give: ask for that one, it is dropped as seen.
        const int sequence = int(std::min<qint64>(m_nextSequence, std::numeric_limits<int>::max()));
        ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", sequence);
        const int generation = m_connection.generation();
        Connection::Answer answer = request(ipp, &m_abort);
        qCDebug(lcCupsEvents) << "poll" << m_subscriptionId << m_nextSequence << answer.reached << Qt::hex
                              << answer.status;
        if (!answer.reached) {
            reach();
            return;
        }
        if (m_connection.generation() != generation || answer.status == IPP_STATUS_ERROR_NOT_FOUND) {
            // Answered on a new connection (cupsd may be another one), or
            // the subscription expired: a new one, and a catch-up.
            if (answer.status == IPP_STATUS_ERROR_NOT_FOUND)
                m_subscriptionId = 0;
            reach();
            return;
        }
        if (answer.ok()) {
            const EventBatch batch = DecodeEvents(answer.ipp.get(), m_subscriptionId, m_nextSequence);
            m_nextSequence = batch.nextSequence;
            for (const JobEvent& event : batch.events)
                dispatch(event);
            if (batch.gap) {
                // cupsd dropped events it kept for us: the job list tells.
                qCDebug(lcCupsEvents) << "events dropped by cupsd: catching up";
                resync();
            }
            if (answer.status == IPP_STATUS_OK_EVENTS_COMPLETE) {
                m_subscriptionId = 0;
                reach();
                return;
            }
        }
        schedulePoll();
    }

    // --- Catching up from cupsd's own lists

    // The printers' names; nullopt when cupsd did not answer.
    std::optional<std::set<QByteArray>> listPrinters()
    {
        ipp_t* ipp = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
        ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
        Connection::Answer answer = request(ipp, &m_abort);
        if (!answer.reached)
            return std::nullopt;
        std::set<QByteArray> names;
        if (answer.status == IPP_STATUS_ERROR_NOT_FOUND)
            return names;
        if (!answer.ok())
            return std::nullopt;
        for (const QByteArray& name : ReadPrinterNames(answer.ipp.get()))
            names.insert(name);
        return names;
    }

    std::optional<QList<ListedJob>> listJobs(const char* which = "all")
    {
        ipp_t* ipp = Connection::NewRequest(IPP_OP_GET_JOBS, "printer-uri", ServerUri());
        ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
        ippAddStrings(ipp, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
            int(std::size(ListedJobAttributes)), nullptr, ListedJobAttributes);
        Connection::Answer answer = request(ipp, &m_abort);
        if (!answer.reached)
            return std::nullopt;
        if (answer.status == IPP_STATUS_ERROR_NOT_FOUND)
            return QList<ListedJob>();
        if (!answer.ok())
            return std::nullopt;
        return ReadJobList(answer.ipp.get());
    }

    // Printers gone end their watchers; any change is told to the spooler.
    void notePrinters(const std::set<QByteArray>& names)
    {
        m_printersListed.start();
        std::vector<QByteArray> gone;
        for (const auto& [name, watch] : m_watches) {
            if (!names.count(name))
                gone.push_back(name);
        }
        for (const QByteArray& name : gone)
            closeWatch(name);
        // The first list may already differ from the one the spooler's
        // user started from: told as a change too.
        const bool changed = !m_printers || *m_printers != names;
        m_printers = names;
        if (changed)
            m_source->printersChanged();
    }

    // One listing: the watches new since the last take their stock, the
    // others catch up. False when cupsd did not answer.
    bool listJobsAndReconcile(bool withPrinters)
    {
        if (withPrinters) {
            const std::optional<std::set<QByteArray>> printers = listPrinters();
            if (!printers)
                return false;
            notePrinters(*printers);
        }
        const std::optional<QList<ListedJob>> jobs = listJobs();
        if (!jobs)
            return false;
        if (!m_stockPoint)
            setStockPoint(*jobs);
        if (!jobs->isEmpty())
            m_newestJob = std::max(m_newestJob, jobs->last().jobId);
        std::map<QByteArray, QList<ListedJob>> byPrinter;
        for (const ListedJob& job : *jobs)
            byPrinter[job.printerName].append(job);
        for (auto& [name, watch] : m_watches) {
            const QList<ListedJob>& own = byPrinter[name];
            if (!watch.stockTaken) {
                // The list is where watching starts; when cupsd was away
                // then, jobs made since the watch began are news.
                if (watch.awayAtStart)
                    watch.start.madeSince
                        = std::min(watch.start.madeSince.value_or(watch.attachedAt), watch.attachedAt);
                push(watch, watch.translator->takeStock(own, watch.resume, watch.start));
                watch.resume.reset();
                watch.stockTaken = true;
                for (const auto& channel : watch.channels)
                    channel->markReady();
            } else {
                QList<ChangeNotification> caught = watch.translator->reconcile(own);
                if (!caught.isEmpty())
                    qCDebug(lcCupsEvents) << "the job list told" << caught.size() << "changes of" << name;
                if (m_kind == SubscriptionKind::Bus)
                    awaitSignals(caught);
                push(watch, std::move(caught));
            }
        }
        return true;
    }

    // Jobs up to the newest listed are history for every printer; later
    // ones are news, whenever their printer's watcher comes.
    void setStockPoint(const QList<ListedJob>& jobs)
    {
        m_stockPoint = jobs.isEmpty() ? 0 : jobs.last().jobId;
        m_newestJob = std::max(m_newestJob, *m_stockPoint);
        for (auto& [name, watch] : m_watches) {
            if (!watch.stockTaken && !watch.start.after) {
                watch.start.after = m_stockPoint;
                watch.translator->setStart(watch.start.after);
            }
        }
    }

    void resync()
    {
        listJobsAndReconcile(true);
    }

    void takePendingStock()
    {
        if (m_source->m_path == EventPath::Connecting)
            return; // taken once cupsd is reached
        listJobsAndReconcile(false);
    }

    void catchUp()
    {
        if (m_source->m_path == EventPath::Connecting)
            return;
        if (!listJobsAndReconcile(true)) {
            reach();
            return;
        }
        followPrintingSoon();
    }

    EventSource* m_source;
    EventSourceOptions m_options;
    Connection m_connection;
    std::unique_ptr<DocumentCounter> m_documents; // before the watches whose translators use it
    StopSignal m_abort;
    QByteArray m_token;
    QSocketNotifier* m_watch = nullptr;

    SubscriptionKind m_kind = SubscriptionKind::None;
    int m_subscriptionId = 0;
    int m_subscribedGeneration = -1;
    int m_seenGeneration = 0;
    qint64 m_nextSequence = 1;
    bool m_refused = false;
    bool m_refusalTold = false;
    QByteArray m_refusal;
    QElapsedTimer m_refusedAt;

    std::unique_ptr<QDBusConnection> m_bus;
    QString m_busName;
    int m_busAttempts = 0;

    std::map<QByteArray, Watch> m_watches;
    std::optional<quint32> m_stockPoint; // the newest job when the first list came
    std::map<QByteArray, quint32> m_droppedAt; // printers no longer watched: their newest job
    std::optional<std::set<QByteArray>> m_printers;
    QElapsedTimer m_printersListed;
    QElapsedTimer m_lastEvent;

    QTimer* m_retryTimer = nullptr;
    QTimer* m_pollTimer = nullptr;
    QTimer* m_renewTimer = nullptr;
    QTimer* m_catchUpTimer = nullptr;
    QTimer* m_busTimer = nullptr;
    QTimer* m_stockTimer = nullptr;
    QTimer* m_progressTimer = nullptr;
    QTimer* m_heldTimer = nullptr;
    QTimer* m_probeTimer = nullptr;
    quint32 m_newestJob = 0; // the newest job any event or list told of
    struct HeldCreation {
        Clock::time_point since;
        JobEvent event;
    };
    std::vector<HeldCreation> m_heldCreated; // oldest first
    bool m_replace = false; // the next reach() makes a new subscription
    std::map<quint32, Clock::time_point> m_awaitingSignal; // jobs the list told of first
    Clock::time_point m_followUntil; // jobs followed closely until then
    std::chrono::milliseconds m_followInterval{ProgressPeriod};
};

// ---------------------------------------------------------------------------
// EventSource

EventSource::EventSource(EventSourceOptions options)
    : m_thread(new QThread)
    , m_worker(new EventSourceWorker(this, std::move(options)))
{
    m_thread->setObjectName(QStringLiteral("cups events"));
    m_worker->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::started, m_worker, &EventSourceWorker::start);
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

EventSource::~EventSource()
{
    setPrinterListHandler({});
    m_worker->abort(); // a request in flight gives up
    QMetaObject::invokeMethod(m_worker, &EventSourceWorker::shutdown, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

std::shared_ptr<EventChannel> EventSource::attach(
    const QByteArray& printerName, std::optional<ResumePoint> resume, std::optional<qint64> madeSince)
{
    auto channel = std::make_shared<EventChannel>();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QMetaObject::invokeMethod(
        m_worker,
        [worker = m_worker, printerName, resume = std::move(resume), madeSince, now, channel]() mutable {
            worker->attach(printerName, std::move(resume), madeSince, now, channel);
        },
        Qt::QueuedConnection);
    // Bounded: a cupsd that hangs holds up no watcher for long.
    channel->waitReady(RequestLimit * 2);
    return channel;
}

void EventSource::detach(const std::shared_ptr<EventChannel>& channel)
{
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, channel] { worker->detach(channel); }, Qt::QueuedConnection);
}

void EventSource::setPrinterListHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_handlerMutex);
    m_handler = std::move(handler);
}

void EventSource::printersChanged()
{
    std::lock_guard lock(m_handlerMutex);
    if (m_handler)
        m_handler();
}

} // namespace corvessa::cups

#include "cupseventsource.moc"
