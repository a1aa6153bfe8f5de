#include "platform/linux/cupseventsource.h"
#include "platform/linux/cupsdocuments.h"
#include "platform/linux/eventsource/buslistener.h"
#include "platform/linux/eventsource/poller.h"
#include "platform/linux/eventsource/pushfollower.h"
#include "platform/linux/eventsource/reconciler.h"
#include "platform/linux/eventsource/requests.h"
#include "platform/linux/eventsource/subscription.h"
#include "platform/linux/eventsource/watches.h"

#include <cerrno>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

namespace corvessa::cups {

using namespace std::chrono_literals;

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
// The worker: everything that talks to cupsd and the bus, on one thread. It
// owns the parts (eventsource/) and their timers, and wires them together:
// which way events come, when the job list is read, and what a new
// connection, a lost bus or a silent notifier sets going.

namespace {

constexpr auto BusCheckPeriod = 2s; // a lost bus shows only when asked

std::unique_ptr<DocumentCounter> NewDocumentCounter(const EventSourceOptions& options)
{
    if (!options.countDocuments)
        return nullptr;
    DocumentCounterOptions counting;
    counting.address = options.address;
    counting.budget = options.documentBudget;
    return std::make_unique<DocumentCounter>(std::move(counting));
}

} // namespace

class EventSourceWorker final : public QObject, private CupsLink {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EventSourceWorker)

public:
    EventSourceWorker(EventSource* source, EventSourceOptions options)
        : m_source(source)
        , m_options(std::move(options))
        , m_connection(m_options.address)
        , m_documents(NewDocumentCounter(m_options))
        , m_lists(ListsOf(*this, &m_abort))
        , m_subscription(*this, m_abort, NewSubscriptionToken())
        , m_poller(*this, m_abort, m_options.busyPoll, m_options.idlePoll)
        , m_watches([this](quint32 jobId) { return fetchJob(jobId); }, m_options.localMachineName, m_documents.get())
        , m_reconciler(m_watches, m_lists, m_newest, [this] { m_source->printersChanged(); })
        , m_follower(*this, m_abort, m_watches, m_newest)
        , m_bus(new BusListener(
              m_options.busAddress, [this](const JobEvent& event) { onSignal(event); }, this))
    {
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
        stopIdleWatch();
        m_subscription.cancelAtExit();
        stopIdleWatch();
        m_connection.close();
        m_bus->stop();
        m_watches.closeAll();
    }

    void attach(const QByteArray& printerName, std::optional<ResumePoint> resume, std::optional<qint64> madeSince,
        qint64 attachedAt, const std::shared_ptr<EventChannel>& channel)
    {
        // With cupsd away the stock is taken once it is back, and what came
        // since this moment is news then.
        const bool away = m_source->m_path == EventPath::Connecting;
        // Printers are attached one after another at start: one listing
        // takes stock of them all.
        if (m_watches.attach(
                printerName, std::move(resume), madeSince, attachedAt, m_reconciler.stockPoint(), away, channel))
            m_stockTimer->start(0);
    }

    void detach(const std::shared_ptr<EventChannel>& channel)
    {
        m_watches.detach(channel);
    }

private:
    template <typename Slot> QTimer* makeTimer(bool singleShot, Slot slot)
    {
        auto* timer = new QTimer(this);
        timer->setSingleShot(singleShot);
        connect(timer, &QTimer::timeout, this, slot);
        return timer;
    }

    // --- Requests: the connection is watched for cupsd going away while idle.

    Connection::Answer send(
        ipp_t* ipp, const StopSignal* stop, std::chrono::milliseconds limit, bool reconnect) override
    {
        stopIdleWatch();
        Connection::Answer answer = m_connection.send(ipp, stop, limit, reconnect);
        afterRequest();
        return answer;
    }
    int generation() const override
    {
        return m_connection.generation();
    }
    bool isOpen() const override
    {
        return m_connection.isOpen();
    }
    bool checkClosed() override
    {
        return m_connection.checkClosed();
    }

    std::optional<JobFacts> fetchJob(quint32 jobId)
    {
        stopIdleWatch();
        std::optional<JobFacts> fetched = FetchJob(m_connection, jobId, &m_abort);
        afterRequest();
        return fetched;
    }

    void afterRequest()
    {
        watchIdle();
        if (m_connection.generation() != m_seenGeneration) {
            // A new connection: cupsd may be another one. Check the
            // subscription and catch up once this request's work is done.
            m_seenGeneration = m_connection.generation();
            if (m_subscription.id() > 0 && !m_abort.isSignalled())
                m_retryTimer->start(0);
        }
    }

    void stopIdleWatch()
    {
        if (m_idleWatch) {
            m_idleWatch->setEnabled(false);
            m_idleWatch->deleteLater();
            m_idleWatch = nullptr;
        }
    }

    void watchIdle()
    {
        const int fd = m_connection.descriptor();
        if (fd < 0 || m_idleWatch)
            return;
        m_idleWatch = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
        connect(m_idleWatch, &QSocketNotifier::activated, this, [this] {
            stopIdleWatch(); // not deleted at once: this runs inside its signal
            if (m_connection.checkClosed()) {
                qCDebug(lcCupsEvents) << "connection closed by cupsd";
                reach(); // cupsd went away, or closed an idle connection
            } else {
                watchIdle();
            }
        });
    }

    // --- Reaching cupsd and keeping a subscription

    SubscriptionKind wantedKind() const
    {
        if (m_subscription.refused())
            return SubscriptionKind::None;
        // Signals on this computer's bus come from this computer's cupsd only.
        return m_bus->listening() && m_options.address.local ? SubscriptionKind::Bus : SubscriptionKind::Pull;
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
        const bool fresh = m_connection.generation() != m_subscription.generation() || !m_connection.isOpen();
        const bool replace = std::exchange(m_replace, false);
        const bool gap = fresh || replace || m_subscription.kind() != wanted
            || (wanted != SubscriptionKind::None && m_subscription.id() <= 0);
        if (!gap) {
            schedulePoll();
            return;
        }
        if (fresh && !replace && wanted == SubscriptionKind::Bus && m_subscription.kind() == wanted
            && m_subscription.carryOver()) {
            // cupsd kept our subscription: signals go on; catch up on the gap.
            setPath();
            resync();
            return;
        }
        if (!m_reconciler.fixStockPoint()) {
            unreachable();
            return;
        }
        const Subscription::Outcome outcome = m_subscription.replace(wanted);
        if (outcome == Subscription::Outcome::Unreachable) {
            unreachable();
            return;
        }
        if (outcome == Subscription::Outcome::Made)
            subscribed();
        if (!m_connection.isOpen()) {
            unreachable();
            return;
        }
        setPath();
        resync();
        schedulePoll();
    }

    // A new subscription: pulled events from its first, pushed ones checked
    // on by the probe; its lease renewed in time.
    void subscribed()
    {
        m_poller.restart();
        if (m_subscription.kind() == SubscriptionKind::Bus)
            m_probeTimer->start(ProbePeriod);
        else
            m_probeTimer->stop();
        m_renewTimer->start(RenewPeriod);
    }

    void unreachable()
    {
        qCDebug(lcCupsEvents) << "cupsd not reached";
        m_watches.markAway();
        m_source->m_path = EventPath::Connecting;
        m_pollTimer->stop();
        m_retryTimer->start(m_options.retryPeriod);
    }

    void setPath()
    {
        qCDebug(lcCupsEvents) << "subscription" << m_subscription.id() << "kind" << int(m_subscription.kind());
        switch (m_subscription.kind()) {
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

    void renew()
    {
        switch (m_subscription.renew()) {
        case Subscription::Renewal::None:
            return;
        case Subscription::Renewal::Forgotten:
            reach();
            return;
        case Subscription::Renewal::Renewed:
            m_renewTimer->start(RenewPeriod);
            return;
        case Subscription::Renewal::Retry:
            m_renewTimer->start(RenewRetryPeriod);
            return;
        }
    }

    // --- The bus

    void connectBus()
    {
        if (!m_options.useBus || m_bus->listening())
            return;
        m_busTimer->start(m_bus->listen() ? std::chrono::milliseconds(BusCheckPeriod) : m_options.retryPeriod * 2);
    }

    void checkBus()
    {
        if (m_bus->connected())
            return;
        const bool had = m_bus->listening();
        m_bus->stop();
        connectBus();
        // Lost: poll meanwhile. Back: listen again. Either way, catch up.
        if (had || m_bus->listening())
            reach();
    }

    void onSignal(const JobEvent& event)
    {
        if (m_subscription.kind() == SubscriptionKind::Bus)
            dispatch(event);
    }

    // --- Events, pushed or pulled

    void dispatch(const JobEvent& event)
    {
        qCDebug(lcCupsEvents) << "event" << int(event.kind) << event.printerName << event.jobId << event.jobState;
        m_poller.noteEvents();
        if (event.kind == EventKind::PrinterAdded || event.kind == EventKind::PrinterDeleted) {
            if (event.kind == EventKind::PrinterDeleted)
                m_watches.close(event.printerName);
            m_source->printersChanged();
            return;
        }
        m_follower.noteEvent(event.jobId);
        Watch* watch = m_watches.find(event.printerName);
        if (!watch)
            return; // a printer nobody here watches
        if (event.kind == EventKind::JobCreated && event.jobState == JobHeld
            && m_subscription.kind() == SubscriptionKind::Bus) {
            m_follower.hold(event);
            if (!m_heldTimer->isActive())
                m_heldTimer->start(HeldCreatedWait);
            return;
        }
        releaseHeld(event.jobId);
        m_watches.deliver(*watch, event);
        followPrintingSoon();
    }

    // The held creations of `jobId` (0: those waiting long enough) go on.
    void releaseHeld(quint32 jobId)
    {
        const std::vector<JobEvent> due = m_follower.release(jobId);
        for (const JobEvent& event : due) {
            if (Watch* watch = m_watches.find(event.printerName))
                m_watches.deliver(*watch, event);
        }
        if (!due.empty())
            followPrintingSoon();
        if (m_follower.holding() && !m_heldTimer->isActive())
            m_heldTimer->start(HeldCreatedWait);
    }

    // --- Jobs in progress, while events are pushed

    void followPrintingSoon()
    {
        m_follower.followSoon();
        if (m_subscription.kind() == SubscriptionKind::Bus && !m_progressTimer->isActive()
            && m_follower.needsFollowing())
            m_progressTimer->start(m_follower.interval());
    }

    // Every second after an event, then less and less often while nothing
    // changes.
    void followPrinting()
    {
        if (m_subscription.kind() != SubscriptionKind::Bus)
            return;
        const std::optional<QList<ListedJob>> listed = m_lists.jobs(m_follower.jobsToList());
        if (!listed)
            return; // reach() runs on its own once the connection went
        bool changed = m_follower.follow(*listed);
        changed = checkSignals() || changed;
        const std::chrono::milliseconds interval = m_follower.next(changed, m_options.catchUpPeriod);
        if (m_subscription.kind() == SubscriptionKind::Bus && m_follower.needsFollowing())
            m_progressTimer->start(interval);
    }

    // A new subscription brings a new notifier when the old one fell
    // silent. True when that happened.
    bool checkSignals()
    {
        if (!m_follower.notifierStopped())
            return false;
        qCDebug(lcCupsEvents) << "signals stopped: a new subscription";
        m_replace = true;
        reach();
        return true;
    }

    // With events pushed, nothing is asked while printers are idle; but a
    // notifier that ended (a job name it could not send) says nothing
    // either: the probe asks now and then.
    void probeNewJobs()
    {
        if (m_subscription.kind() != SubscriptionKind::Bus) {
            m_probeTimer->stop();
            return;
        }
        if (!m_follower.probe())
            return; // reach() runs on its own once the connection went
        if (m_follower.awaiting())
            followPrintingSoon();
        checkSignals();
    }

    // --- Polling

    void schedulePoll()
    {
        if (m_subscription.kind() == SubscriptionKind::Bus || m_source->m_path == EventPath::Connecting) {
            m_pollTimer->stop();
            return;
        }
        m_pollTimer->start(m_poller.interval(m_watches.printing(), m_subscription.kind() == SubscriptionKind::None));
    }

    void pollOnce()
    {
        if (m_subscription.kind() == SubscriptionKind::None) {
            listInstead();
            return;
        }
        if (m_subscription.kind() != SubscriptionKind::Pull || m_subscription.id() <= 0) {
            reach();
            return;
        }
        const Poller::Pulled pulled = m_poller.pull(m_subscription.id());
        for (const JobEvent& event : pulled.events)
            dispatch(event);
        if (pulled.gap) {
            qCDebug(lcCupsEvents) << "events dropped by cupsd: catching up";
            resync();
        }
        if (pulled.ended)
            m_subscription.forget(); // a new one, and a catch-up
        if (pulled.lost || pulled.ended) {
            reach();
            return;
        }
        schedulePoll();
    }

    // Without a subscription the job list stands in for events, and one is
    // asked for again now and then.
    void listInstead()
    {
        if (m_subscription.askAgain()) {
            reach();
            return;
        }
        if (!listAndReconcile(m_reconciler.printersDue())) {
            unreachable();
            return;
        }
        schedulePoll();
    }

    // --- Catching up from cupsd's own lists

    bool listAndReconcile(bool withPrinters)
    {
        const std::optional<QList<ChangeNotification>> told = m_reconciler.run(withPrinters);
        if (!told)
            return false;
        if (m_subscription.kind() == SubscriptionKind::Bus)
            m_follower.awaitSignals(*told);
        return true;
    }

    void resync()
    {
        listAndReconcile(true);
    }

    void takePendingStock()
    {
        if (m_source->m_path == EventPath::Connecting)
            return; // taken once cupsd is reached
        listAndReconcile(false);
    }

    void catchUp()
    {
        if (m_source->m_path == EventPath::Connecting)
            return;
        if (!listAndReconcile(true)) {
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
    QSocketNotifier* m_idleWatch = nullptr;
    int m_seenGeneration = 0;
    NewestJob m_newest;
    CupsLists m_lists;
    Subscription m_subscription;
    Poller m_poller;
    Watches m_watches;
    Reconciler m_reconciler;
    PushFollower m_follower;
    BusListener* m_bus; // a child
    bool m_replace = false; // the next reach() makes a new subscription

    QTimer* m_retryTimer = nullptr;
    QTimer* m_pollTimer = nullptr;
    QTimer* m_renewTimer = nullptr;
    QTimer* m_catchUpTimer = nullptr;
    QTimer* m_busTimer = nullptr;
    QTimer* m_stockTimer = nullptr;
    QTimer* m_progressTimer = nullptr;
    QTimer* m_heldTimer = nullptr;
    QTimer* m_probeTimer = nullptr;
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
