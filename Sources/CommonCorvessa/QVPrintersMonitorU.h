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
enum : quint8 {
    jsNone = 0,
    jsAdded = 1,
    jsPrinting = 2,
    jsPaused = 3,
    jsComplete = 6,
    jsError = 7,
};

// One job as the spooler reports it. Texts are Windows-1252 bytes.
class TQVJobInformation {
public:
    TQVJobInformation() = default;
    TQVJobInformation(
        qint32 printerIndex, QByteArray printerName, QByteArray portName, QByteArray printServer, QByteArray shareName);

    // A new record with every field of this one.
    TQVJobInformation CopyJobInformation() const;

    qint32 PrinterIndex = 0;
    QByteArray PrinterName;
    QByteArray PortName;
    QByteArray PrintServer; // empty for a printer of this computer
    QByteArray ShareName;
    QByteArray MachineName; // the computer that submitted the job
    QByteArray UserName;
    QByteArray Document;
    qint32 PagesPrinted = 0;
    qint32 TotalPages = 0;
    qint32 BytesPrinted = 0;
    qint32 TotalBytes = 0;
    quint32 JobId = 0;
    quint8 State = jsNone;
    qint32 Copies = 0;
    bool Color = false;
    bool Landscape = false;
    // When the job was made, as the spooler says (UTC); invalid when it
    // does not say.
    QDateTime Submitted;

    bool operator==(const TQVJobInformation&) const = default;
};

// Handlers get a snapshot that lives only for the call; copy what you keep.
using TQVJobEvent = std::function<void(const TQVJobInformation& aJobinformation)>;

class EQVPrinterMonitorError : public std::runtime_error {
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
void ReadNotifyData(TQVJobInformation& record, const std::optional<QList<NotifyEntry>>& info);
// Stores the derived state in the record and, when it is not 0, applies the
// data. True when an event is due; a notification that cannot be read is
// dropped (false).
bool HandleNotification(TQVJobInformation& record, const ChangeNotification& notification);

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
    // cannot be opened or queried. EQVPrinterMonitorError for an index
    // outside the printer list.
    static std::unique_ptr<TQVPrintMonitor> CreateMonitor(Spooler& spooler, int index, TQVJobEvent callback);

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
    TQVPrintMonitor(std::unique_ptr<SpoolerPrinter> printer, TQVJobInformation record, TQVJobEvent callback);

    void Execute();
    void HandleChange(PrinterChangeNotification& notification);
    void DoJobEvent();
    void SignalStop();

    std::unique_ptr<SpoolerPrinter> PrinterHandle;
    QByteArray m_printerName;
    TQVJobInformation JobInformation; // written and read by the worker only
    StopSignal StopEvent;
    RunGate m_gate;
    TQVJobEvent OnJobEvent;
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

// The monitor of every printer. Lives on the main thread; handlers run there.
class TQVPrintersMonitor final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TQVPrintersMonitor)

public:
    // Makes one paused worker per printer that can be opened, in printer
    // order. No event comes before Active is set.
    explicit TQVPrintersMonitor(std::shared_ptr<Spooler> spooler, QObject* parent = nullptr);
    // Stops and joins every worker; snapshots still queued are dropped.
    ~TQVPrintersMonitor() override;

    bool Active() const
    {
        return m_active;
    }
    void SetActive(bool active);

    TQVJobEvent OnNewJob;
    TQVJobEvent OnJobChange;
    TQVJobEvent OnJobComplete;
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

    // Dispatches every queued snapshot, oldest first. Runs on the main
    // thread when a worker has queued something; nested calls are fine, up
    // to MaxNestedDrains deep: a deeper one leaves the queue to the drains
    // already running, which go on once their handler returns.
    Q_INVOKABLE void DrainQueue();
    // While every handler waits for a slow server, each would otherwise let
    // the next snapshot in, one nested event loop deeper, without end.
    static constexpr int DefaultMaxNestedDrains = 8;
    void SetMaxNestedDrains(int depth)
    {
        m_maxDrainDepth = std::max(depth, 1);
    }
    // The deepest the drains have nested so far (1: never nested).
    int PeakDrainDepth() const
    {
        return m_peakDrainDepth;
    }
    // Watches the printers added since the workers were made, and those
    // whose worker ended (the printer was deleted and is back, or its first
    // wait failed). Runs when the spooler says its printers changed.
    Q_INVOKABLE void RescanPrinters();

protected:
    virtual void DoNewJob(const TQVJobInformation& job);
    virtual void DoJobChange(const TQVJobInformation& job);
    virtual void DoJobComplete(const TQVJobInformation& job);

private:
    void CreateMonitors();
    // Called on a worker thread.
    void QueueJob(const TQVJobInformation& job);
    void reportFailure(const QString& failure);

    std::shared_ptr<Spooler> m_spooler;
    std::mutex m_queueLock;
    std::deque<TQVJobInformation> JobQueue; // guarded by m_queueLock
    std::vector<std::unique_ptr<TQVPrintMonitor>> Monitors; // printers added later at the end
    bool m_active = false;
    int m_drainDepth = 0;
    int m_peakDrainDepth = 0;
    int m_maxDrainDepth = DefaultMaxNestedDrains;
};

} // namespace corvessa
