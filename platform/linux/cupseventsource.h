#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QString>

#include "pagecount/pagecount.h"
#include "platform/linux/cupsconnection.h"
#include "platform/spooler.h"

class QThread;

// One source of job events for every printer an agent watches: one
// subscription and one connection to cupsd, however many printers.
namespace corvessa::cups {

// How events reach the agent.
enum class EventPath {
    Connecting, // cupsd not reached yet
    Push, // cupsd's D-Bus notifier signals each event
    Poll, // one ippget subscription, asked for its events now and then
    List, // cupsd refused a subscription: the job list, asked now and then
};
const char* EventPathName(EventPath path);

struct EventSourceOptions {
    ServerAddress address;
    // The bus cupsd's notifier signals on: empty for the system bus
    // (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket), or an address.
    QString busAddress;
    bool useBus = true; // false: never listen on a bus, poll instead
    QByteArray localMachineName; // what a job from this computer is called
    // Polling: while a job prints or events came lately, and otherwise.
    std::chrono::milliseconds busyPoll{100};
    std::chrono::milliseconds idlePoll{300};
    // The slow catch-up from cupsd's job list, whatever the path.
    std::chrono::milliseconds catchUpPeriod{60000};
    std::chrono::milliseconds retryPeriod{1000}; // while cupsd or the bus is away
    // Pages of the jobs cupsd counts none of (raw queues), from their documents.
    bool countDocuments = true;
    pagecount::Budget documentBudget;
};

// What one watcher of a printer receives. The event source fills it on its
// own thread; the watcher's thread sleeps on it together with its stop
// signal.
class EventChannel {
public:
    EventChannel();
    ~EventChannel();
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    void push(QList<ChangeNotification> notifications);
    // The printer is gone: the watcher's wait ends.
    void close();

    // The watch is set up (its printer's jobs so far taken stock of, or
    // cupsd found away): the attach returns.
    void markReady();
    bool waitReady(std::chrono::milliseconds limit);

    enum class Wait { Ready, Stopped, Closed };
    // Blocks until a notification is pending, the channel closes or `stop`
    // is signalled, without spinning.
    Wait wait(const StopSignal& stop);
    bool take(ChangeNotification& out);

private:
    void wake();
    void drainWakeUps();

    std::mutex m_mutex;
    std::deque<ChangeNotification> m_pending; // guarded by m_mutex
    bool m_closed = false; // guarded by m_mutex
    bool m_ready = false; // guarded by m_mutex
    std::condition_variable m_readyChanged;
    int m_wakeUp = -1; // an eventfd, readable while something is pending
};

class EventSourceWorker;

// Thread-safe. Its thread starts at once and reaches for cupsd (and the bus)
// in the background; destroying it cancels the subscription.
class EventSource {
public:
    explicit EventSource(EventSourceOptions options);
    ~EventSource();
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // Starts delivering `printerName`'s (UTF-8) notifications. The first
    // watcher of a printer takes stock of its jobs: history, except those
    // after `resume` and those made at `madeSince` (seconds since 1970) or
    // later. Returns once the watch runs (or cupsd was found away: jobs that
    // come before it is reached are news then).
    std::shared_ptr<EventChannel> attach(const QByteArray& printerName, std::optional<ResumePoint> resume,
        std::optional<qint64> madeSince = std::nullopt);
    void detach(const std::shared_ptr<EventChannel>& channel);

    // Called on the source's thread when printers may have come or gone.
    void setPrinterListHandler(std::function<void()> handler);

    EventPath path() const
    {
        return m_path.load();
    }

private:
    friend class EventSourceWorker;
    void printersChanged();

    std::atomic<EventPath> m_path{EventPath::Connecting};
    std::mutex m_handlerMutex;
    std::function<void()> m_handler; // guarded by m_handlerMutex
    QThread* m_thread = nullptr;
    EventSourceWorker* m_worker = nullptr; // lives on m_thread
};

} // namespace corvessa::cups
