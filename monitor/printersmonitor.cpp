/*
 * Each TQVPrintMonitor owns one opened printer and a worker thread. The thread waits at a RunGate
 * until it is activated, then blocks on the spooler's change notification. On each wake-up it gets
 * a job state from StateFromChange and folds the notification's entries into one working
 * JobInformation record with ReadNotifyData. When a state is due, the worker passes that record to
 * its callback; for PrintersMonitor this copies it into a mutex-guarded deque and queues a
 * DrainQueue call on the owner's thread. DrainQueue dispatches the snapshots oldest first by
 * state, while SetActive and RescanPrinters open the gates and keep one live worker per printer
 * name.
 */
#include "monitor/printersmonitor.h"

#include <algorithm>
#include <exception>

#include <QLoggingCategory>
#include <QMetaObject>
#include <QScopeGuard>

// Carries the warnings for monitors that could not be made and for failing handlers when no
// OnHandlerFailure is set.
Q_LOGGING_CATEGORY(lcMonitor, "corvessa.monitor")

namespace corvessa {

// ---- JobInformation -------------------------------------------------

JobInformation::JobInformation(qint32 index, QByteArray printer, QByteArray port, QByteArray server, QByteArray share)
    : printerIndex(index)
    , printerName(std::move(printer))
    , portName(std::move(port))
    , printServer(std::move(server))
    , shareName(std::move(share))
{
}

// QueueJob stores this by-value copy, so a queued snapshot no longer follows the worker's record,
// which the next notification overwrites.
JobInformation JobInformation::CopyJobInformation() const
{
    return *this;
}

// ---- The steps of one wake-up ------------------------------------------

namespace {

// Keeps the bytes before the first NUL, or the whole buffer when there is none; for example
// "doc\0\0" gives "doc".
QByteArray bufferText(const QByteArray& buffer)
{
    const qsizetype end = buffer.indexOf('\0');
    return end < 0 ? buffer : buffer.left(end);
}

// A buffer too short for the member throws, which ends ReadNotifyData and makes HandleNotification
// drop the whole notification.
qint16 deviceModeMember(const QByteArray& buffer, int offset)
{
    const std::optional<qint16> value = devmode::ReadShort(buffer, offset);
    if (!value)
        throw PrinterMonitorError("The device mode of the notification is too short to read");
    return *value;
}

} // namespace

// Only the first status entry counts. Its bits are tested in priority order, so a status with both
// PRINTING and PAUSED gives Printing, and PRINTED wins over everything. A status with none of the
// tested bits gives None.
quint8 StatusToState(const std::optional<QList<NotifyEntry>>& info)
{
    if (!info)
        return JobStates::None;
    for (const NotifyEntry& entry : *info) {
        if (entry.field != JOB_NOTIFY_FIELD_STATUS)
            continue;
        const quint32 status = entry.number[0];
        if (status & JOB_STATUS_PRINTED)
            return JobStates::Complete;
        if (status & JOB_STATUS_DELETING)
            return JobStates::None;
        if (status & (JOB_STATUS_SPOOLING | JOB_STATUS_PRINTING))
            return JobStates::Printing;
        if (status & (JOB_STATUS_ERROR | JOB_STATUS_OFFLINE | JOB_STATUS_PAPEROUT))
            return JobStates::Error;
        if (status & JOB_STATUS_PAUSED)
            return JobStates::Paused;
        return JobStates::None;
    }
    return JobStates::None;
}

// The change bits are tested in order, so a word with both ADD_JOB and DELETE_JOB gives Added. A
// set-job change takes its state from the status entry, which may be None and so produce no event.
quint8 StateFromChange(const ChangeNotification& notification)
{
    const quint32 change = notification.change;
    if (change & PRINTER_CHANGE_ADD_JOB)
        return JobStates::Added;
    if (change & PRINTER_CHANGE_DELETE_JOB)
        return JobStates::Complete;
    if (change & PRINTER_CHANGE_SET_JOB)
        return StatusToState(notification.info);
    if (change & PRINTER_CHANGE_WRITE_JOB)
        return JobStates::Printing;
    return JobStates::None;
}

void ReadNotifyData(JobInformation& record, const std::optional<QList<NotifyEntry>>& info)
{
    // Absent or empty data leaves the record as it is, job id included.
    if (!info || info->isEmpty())
        return;
    // The other fields carry over from job to job as the spooler's working
    // record does; a start time must never be another job's.
    if (record.jobId != info->first().id)
        record.submitted = QDateTime();
    // The first entry's id is taken as the job of the whole block.
    record.jobId = info->first().id;
    for (const NotifyEntry& entry : *info) {
        switch (entry.field) {
        case JOB_NOTIFY_FIELD_MACHINE_NAME:
            record.machineName = bufferText(entry.buffer);
            break;
        case JOB_NOTIFY_FIELD_USER_NAME:
            record.userName = bufferText(entry.buffer);
            break;
        case JOB_NOTIFY_FIELD_DOCUMENT:
            record.document = bufferText(entry.buffer);
            break;
        case JOB_NOTIFY_FIELD_TOTAL_PAGES:
            // Each count comes from the first number word, cast to signed 32 bits with its bit
            // pattern kept.
            record.totalPages = static_cast<qint32>(entry.number[0]);
            break;
        case JOB_NOTIFY_FIELD_PAGES_PRINTED:
            record.pagesPrinted = static_cast<qint32>(entry.number[0]);
            break;
        case JOB_NOTIFY_FIELD_TOTAL_BYTES:
            record.totalBytes = static_cast<qint32>(entry.number[0]);
            break;
        case JOB_NOTIFY_FIELD_BYTES_PRINTED:
            record.bytesPrinted = static_cast<qint32>(entry.number[0]);
            break;
        case JOB_NOTIFY_FIELD_SUBMITTED:
            record.submitted = systemtime::Read(entry.buffer);
            break;
        case JOB_NOTIFY_FIELD_DEVMODE:
            if (entry.buffer.isEmpty()) {
                // The job has no device mode (the spooler hands a null
                // buffer): it prints with the printer's defaults, one copy.
                // Dropping it would lose the job's report.
                record.copies = 1;
                record.landscape = false;
                record.color = false;
                break;
            }
            // Each of these three reads can throw; members already assigned in this block stay in
            // the record.
            record.copies = deviceModeMember(entry.buffer, devmode::CopiesOffset);
            // Only landscape counts as landscape: a driver that leaves the
            // orientation unset (or sets a value of its own) prints portrait,
            // and its job must still be reported.
            record.landscape
                = deviceModeMember(entry.buffer, devmode::OrientationOffset) == devmode::DMORIENT_LANDSCAPE;
            record.color = deviceModeMember(entry.buffer, devmode::ColorOffset) == devmode::DMCOLOR_COLOR;
            break;
        default:
            break;
        }
    }
}

bool HandleNotification(JobInformation& record, const ChangeNotification& notification)
{
    // The state is stored even when it is None, so the record's state always reflects the latest
    // notification.
    record.state = StateFromChange(notification);
    if (record.state == JobStates::None)
        return false;
    try {
        ReadNotifyData(record, notification.info);
    } catch (const std::exception&) {
        // A partial read keeps the fields applied before the failing entry; the next notification
        // builds on them.
        return false; // a notification that cannot be read is dropped
    }
    return true;
}

// ---- RunGate -------------------------------------------------------------

void RunGate::setOpen(bool open)
{
    {
        std::lock_guard lock(m_mutex);
        m_open = open;
    }
    // Waiters are woken after the lock is released, so they do not wake only to block on the
    // mutex; shutDown does the same.
    m_changed.notify_all();
}

bool RunGate::waitUntilOpen()
{
    std::unique_lock lock(m_mutex);
    // The predicate guards against spurious wake-ups, and a shut-down gate releases waiters even
    // while closed.
    m_changed.wait(lock, [this] { return m_open || m_shutDown; });
    return !m_shutDown;
}

void RunGate::shutDown()
{
    {
        std::lock_guard lock(m_mutex);
        m_shutDown = true;
    }
    m_changed.notify_all();
}

// ---- TQVPrintMonitor -----------------------------------------------------

std::unique_ptr<TQVPrintMonitor> TQVPrintMonitor::CreateMonitor(Spooler& spooler, int index, JobEventHandler callback)
{
    const int count = spooler.printerCount();
    // With 3 printers, index 5 fails with "Valid indices are 0..2"; with an empty list every index
    // fails.
    if (index < 0 || index >= count)
        throw PrinterMonitorError(QStringLiteral("TQVPrintMonitor.CreateMonitor: index %1 is out of range. "
                                                 "Valid indices are %2..%3.")
                                      .arg(index)
                                      .arg(0)
                                      .arg(count - 1)
                                      .toStdString());
    std::unique_ptr<SpoolerPrinter> printer = spooler.openPrinter(index);
    // An unopenable printer gives nullptr rather than a throw, and callers skip it.
    if (!printer)
        return nullptr;
    const PrinterInfo2 info = printer->info();
    // The record starts with only the printer's identity; the job fields keep their defaults until
    // notifications fill them.
    JobInformation record(index, info.printerName, info.portName, info.serverName, info.shareName);
    return std::unique_ptr<TQVPrintMonitor>(
        new TQVPrintMonitor(std::move(printer), std::move(record), std::move(callback)));
}

TQVPrintMonitor::TQVPrintMonitor(
    std::unique_ptr<SpoolerPrinter> printer, JobInformation record, JobEventHandler callback)
    : PrinterHandle(std::move(printer))
    , m_printerName(record.printerName)
    , m_job(std::move(record))
    , OnJobEvent(std::move(callback))
{
    // The thread starts at once but waits at the closed gate: nothing is
    // asked of the spooler before the first activation.
    m_thread = std::thread([this] { Execute(); });
}

TQVPrintMonitor::~TQVPrintMonitor()
{
    // The flag is set before either wake-up, so a worker released by the stop signal or by the
    // gate shutdown sees it and leaves.
    m_terminated = true;
    SignalStop();
    m_gate.shutDown();
    if (m_thread.joinable())
        m_thread.join();
    // The printer is released only after the join, since Execute uses it until it returns.
    PrinterHandle.reset(); // only once the thread no longer uses it
}

void TQVPrintMonitor::SetRunning(bool running)
{
    m_gate.setOpen(running);
}

void TQVPrintMonitor::SignalStop()
{
    StopEvent.signal();
}

void TQVPrintMonitor::Execute()
{
    m_started = true;
    // A monitor destroyed before its first activation ends here without asking anything of the
    // spooler.
    if (!m_gate.waitUntilOpen() || m_terminated) {
        m_finished = true;
        return;
    }
    // The notification source is made only on first activation; if it cannot be made, Finished
    // lets RescanPrinters replace this worker.
    std::unique_ptr<PrinterChangeNotification> notification = PrinterHandle->findFirstChangeNotification();
    if (!notification) {
        m_finished = true;
        return; // the printer stays unwatched
    }
    while (!m_terminated) {
        const PrinterChangeNotification::WaitResult result = notification->wait(StopEvent);
        // Any result other than Changed ends the watch and marks the worker Finished.
        if (m_terminated || result != PrinterChangeNotification::WaitResult::Changed)
            break;
        // Paused: handle nothing until resumed (or stopped).
        if (!m_gate.waitUntilOpen() || m_terminated)
            break;
        try {
            HandleChange(*notification);
        } catch (...) {
            // one bad wake-up never ends the watch
        }
    }
    notification.reset();
    m_finished = true;
}

void TQVPrintMonitor::HandleChange(PrinterChangeNotification& notification)
{
    ChangeNotification change;
    // Each wake-up reads one change; when findNext yields nothing, no event is raised.
    if (!notification.findNext(change))
        return;
    if (HandleNotification(m_job, change))
        DoJobEvent();
}

void TQVPrintMonitor::DoJobEvent()
{
    // Without a handler, the event is dropped.
    if (OnJobEvent)
        OnJobEvent(m_job);
}

// ---- PrintersMonitor --------------------------------------------------

PrintersMonitor::PrintersMonitor(std::shared_ptr<Spooler> spooler, QObject* parent)
    : QObject(parent)
    , m_spooler(std::move(spooler))
{
    // Workers exist before the list handler is installed, so a rescan never runs against an
    // unbuilt list.
    CreateMonitors();
    if (m_spooler) {
        // Called on a spooler thread: the rescan runs on ours.
        m_spooler->setPrinterListHandler(
            [this] { QMetaObject::invokeMethod(this, "RescanPrinters", Qt::QueuedConnection); });
    }
}

PrintersMonitor::~PrintersMonitor()
{
    // Cleared first so the spooler stops calling into this object while the workers go.
    if (m_spooler)
        m_spooler->setPrinterListHandler({});
    Monitors.clear(); // stops and joins every worker before the queue goes
    std::lock_guard lock(m_queueLock);
    JobQueue.clear();
}

void PrintersMonitor::CreateMonitors()
{
    if (!m_spooler)
        return;
    const int count = m_spooler->printerCount();
    // If CreateMonitor throws, for example for an index past a list that shrank after count was
    // read, the loop ends.
    try {
        for (int index = 0; index < count; ++index) {
            std::unique_ptr<TQVPrintMonitor> monitor = TQVPrintMonitor::CreateMonitor(
                *m_spooler, index, [this](const JobInformation& job) { QueueJob(job); });
            if (monitor)
                Monitors.push_back(std::move(monitor));
        }
    } catch (const std::exception& error) {
        // The printers after a failure stay unwatched.
        qCWarning(lcMonitor) << "printer monitoring stopped early:" << error.what();
    }
}

void PrintersMonitor::RescanPrinters()
{
    if (!m_spooler)
        return;
    const int count = m_spooler->printerCount();
    for (int index = 0; index < count; ++index) {
        const QByteArray name = m_spooler->printerName(index);
        // Printers without a name are skipped.
        if (name.isEmpty())
            continue;
        // Workers are matched by name, not index, so a printer that moved in the list keeps its
        // worker.
        const auto watching = std::find_if(Monitors.begin(), Monitors.end(),
            [&name](const std::unique_ptr<TQVPrintMonitor>& monitor) { return monitor->PrinterName() == name; });
        // A live worker is kept; only an ended one is replaced.
        if (watching != Monitors.end() && !(*watching)->Finished())
            continue;
        std::unique_ptr<TQVPrintMonitor> monitor;
        try {
            monitor = TQVPrintMonitor::CreateMonitor(
                *m_spooler, index, [this](const JobInformation& job) { QueueJob(job); });
        } catch (const std::exception& error) {
            qCWarning(lcMonitor) << "a new printer stays unwatched:" << error.what();
        }
        if (!monitor)
            continue; // gone again, or cannot be opened: the next change tries again
        // A new worker's gate is opened only while active; otherwise SetActive opens it later.
        if (m_active)
            monitor->SetRunning(true);
        if (watching != Monitors.end())
            *watching = std::move(monitor); // the ended worker is joined here
        else
            Monitors.push_back(std::move(monitor));
    }
}

void PrintersMonitor::SetActive(bool active)
{
    // Setting the same value again touches no gate.
    if (active == m_active)
        return;
    m_active = active;
    for (const auto& monitor : Monitors)
        monitor->SetRunning(active);
}

void PrintersMonitor::QueueJob(const JobInformation& job)
{
    {
        std::lock_guard lock(m_queueLock);
        // Only the copy is made under the lock; the worker keeps its own record.
        JobQueue.push_back(job.CopyJobInformation());
    }
    // Wake the main thread; several wake-ups may merge into one drain.
    QMetaObject::invokeMethod(this, "DrainQueue", Qt::QueuedConnection);
}

void PrintersMonitor::DrainQueue()
{
    // Asked again from inside a handler: the running drain takes the rest,
    // in order, once the handler returns.
    if (m_draining)
        return;
    m_draining = true;
    // The guard resets the flag on every return path, including a throw from reportFailure.
    const auto leave = qScopeGuard([this] { m_draining = false; });
    for (;;) {
        JobInformation job;
        {
            // The lock is held only while popping, so workers can keep queueing while handlers
            // run.
            std::lock_guard lock(m_queueLock);
            if (JobQueue.empty())
                return;
            job = std::move(JobQueue.front());
            JobQueue.pop_front();
        }
        // A failing handler must not cost the other snapshots their events.
        try {
            // Added goes to DoNewJob and Complete to DoJobComplete; Printing, Paused and Error all
            // go to DoJobChange.
            switch (job.state) {
            case JobStates::Added:
                DoNewJob(job);
                break;
            case JobStates::Complete:
                DoJobComplete(job);
                break;
            default:
                DoJobChange(job);
                break;
            }
        } catch (const std::exception& error) {
            // For example, job 12 failing gives "job 12 on <printer>: <what()>".
            reportFailure(QStringLiteral("job %1 on %2: %3")
                              .arg(job.jobId)
                              .arg(QString::fromLatin1(job.printerName), QString::fromLocal8Bit(error.what())));
        } catch (...) {
            reportFailure(QStringLiteral("job %1 on %2: unknown failure")
                              .arg(job.jobId)
                              .arg(QString::fromLatin1(job.printerName)));
        }
    }
}

void PrintersMonitor::reportFailure(const QString& failure)
{
    // A custom failure handler replaces the log warning; it is not called in addition to it.
    if (OnHandlerFailure)
        OnHandlerFailure(failure);
    else
        qCWarning(lcMonitor).noquote() << "a job event handler failed:" << failure;
}

void PrintersMonitor::DoNewJob(const JobInformation& job)
{
    if (OnNewJob)
        OnNewJob(job);
}

void PrintersMonitor::DoJobChange(const JobInformation& job)
{
    if (OnJobChange)
        OnJobChange(job);
}

void PrintersMonitor::DoJobComplete(const JobInformation& job)
{
    if (OnJobComplete)
        OnJobComplete(job);
}

} // namespace corvessa
