#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QObject>

#include "platform/spooler.h"

// The printer change monitor: one worker thread per printer turns the
// spooler's change notifications into job snapshots, which the main thread
// dispatches as new-job, job-changed and job-complete events.
namespace corvessa {

// Job state codes; 4 and 5 are never produced.
namespace JobStates {
enum : quint8 {
    None = 0,
    Added = 1,
    Printing = 2,
    Paused = 3,
    Complete = 6,
    Error = 7,
};
} // namespace JobStates

// One job as the spooler reports it. Texts are Windows-1252 bytes.
class JobInformation {
public:
    JobInformation() = default;
    JobInformation(qint32 index, QByteArray printer, QByteArray port, QByteArray server, QByteArray share);

    // A new record with every field of this one.
    JobInformation CopyJobInformation() const;

    qint32 printerIndex = 0;
    QByteArray printerName;
    QByteArray portName;
    QByteArray printServer; // empty for a printer of this computer
    QByteArray shareName;
    QByteArray machineName; // the computer that submitted the job
    QByteArray userName;
    QByteArray document;
    qint32 pagesPrinted = 0;
    qint32 totalPages = 0;
    qint32 bytesPrinted = 0;
    qint32 totalBytes = 0;
    quint32 jobId = 0;
    quint8 state = JobStates::None;
    qint32 copies = 0;
    bool color = false;
    bool landscape = false;
    // When the job was made, as the spooler says (UTC); invalid when it
    // does not say.
    QDateTime submitted;

    bool operator==(const JobInformation&) const = default;
};

// Handlers get a snapshot that lives only for the call; copy what you keep.
using JobEventHandler = std::function<void(const JobInformation& aJobinformation)>;

class PrinterMonitorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The spooler-independent steps of one wake-up.
// The state a notification's change word (and status) stands for.
quint8 StateFromChange(const ChangeNotification& notification);
// The state of the first status entry of a data block (0 without one).
quint8 StatusToState(const std::optional<QList<NotifyEntry>>& info);
// Applies a data block to a record; throws when an entry cannot be read
// (a device mode too short), leaving the fields applied before it.
void ReadNotifyData(JobInformation& record, const std::optional<QList<NotifyEntry>>& info);
// Stores the derived state in the record and, when it is not 0, applies the
// data. True when an event is due; a notification that cannot be read is
// dropped (false).
bool HandleNotification(JobInformation& record, const ChangeNotification& notification);

// Whether workers may run; they check it between waits, so a paused worker
// never stops while holding the queue lock.
class RunGate {
public:
    void setOpen(bool open);
    // Blocks while closed; false once the gate is shut for good.
    bool waitUntilOpen();
    void shutDown();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Every access holds m_mutex; atomic as well, which costs nothing here.
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_shutDown{false};
};

// One printer's worker thread.
class TQVPrintMonitor {
public:
    // A paused worker for the printer at `index`, or nullptr when the printer
    // cannot be opened or queried. PrinterMonitorError for an index
    // outside the printer list.
    static std::unique_ptr<TQVPrintMonitor> CreateMonitor(Spooler& spooler, int index, JobEventHandler callback);

    // Stops and joins the thread, then closes the printer.
    ~TQVPrintMonitor();
    TQVPrintMonitor(const TQVPrintMonitor&) = delete;
    TQVPrintMonitor& operator=(const TQVPrintMonitor&) = delete;

    void SetRunning(bool running);
    bool Started() const
    {
        return m_started;
    }
    // Whether the thread body has ended (its source could not be made, a
    // wait failed, or it was stopped).
    bool Finished() const
    {
        return m_finished;
    }
    // The printer's name, as PrinterInfo2 gives it.
    const QByteArray& PrinterName() const
    {
        return m_printerName;
    }

private:
    TQVPrintMonitor(std::unique_ptr<SpoolerPrinter> printer, JobInformation record, JobEventHandler callback);

    void Execute();
    void HandleChange(PrinterChangeNotification& notification);
    void DoJobEvent();
    void SignalStop();

    std::unique_ptr<SpoolerPrinter> PrinterHandle;
    QByteArray m_printerName;
    JobInformation m_job; // written and read by the worker only
    StopSignal StopEvent;
    RunGate m_gate;
    JobEventHandler OnJobEvent;
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

// The monitor of every printer. Lives on the main thread; handlers run there.
class PrintersMonitor final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PrintersMonitor)

public:
    // Makes one paused worker per printer that can be opened, in printer
    // order. No event comes before Active is set.
    explicit PrintersMonitor(std::shared_ptr<Spooler> spooler, QObject* parent = nullptr);
    // Stops and joins every worker; snapshots still queued are dropped.
    ~PrintersMonitor() override;

    bool Active() const
    {
        return m_active;
    }
    void SetActive(bool active);

    JobEventHandler OnNewJob;
    JobEventHandler OnJobChange;
    JobEventHandler OnJobComplete;
    // Told when a handler fails during a drain; the drain goes on with the
    // rest of its batch. Default: a warning on the log.
    std::function<void(const QString& failure)> OnHandlerFailure;

    // Workers in printer order (printers that could be opened only).
    int MonitorCount() const
    {
        return int(Monitors.size());
    }
    const TQVPrintMonitor& Monitor(int i) const
    {
        return *Monitors[size_t(i)];
    }

    // Dispatches every queued snapshot, oldest first, one at a time. Runs
    // on the main thread when a worker has queued something. Handlers do not
    // wait; one that runs the event loop all the same (a modal notice) holds
    // the snapshots behind it until it returns: a drain never starts inside
    // another.
    Q_INVOKABLE void DrainQueue();
    // Watches the printers added since the workers were made, and those
    // whose worker ended (the printer was deleted and is back, or its first
    // wait failed). Runs when the spooler says its printers changed.
    Q_INVOKABLE void RescanPrinters();

protected:
    virtual void DoNewJob(const JobInformation& job);
    virtual void DoJobChange(const JobInformation& job);
    virtual void DoJobComplete(const JobInformation& job);

private:
    void CreateMonitors();
    // Called on a worker thread.
    void QueueJob(const JobInformation& job);
    void reportFailure(const QString& failure);

    std::shared_ptr<Spooler> m_spooler;
    std::mutex m_queueLock;
    std::deque<JobInformation> JobQueue; // guarded by m_queueLock
    std::vector<std::unique_ptr<TQVPrintMonitor>> Monitors; // printers added later at the end
    bool m_active = false;
    bool m_draining = false;
};

} // namespace corvessa
