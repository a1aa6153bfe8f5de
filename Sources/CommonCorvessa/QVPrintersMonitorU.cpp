#include "Sources/CommonCorvessa/QVPrintersMonitorU.h"

#include <algorithm>
#include <exception>

#include <QLoggingCategory>
#include <QMetaObject>
#include <QScopeGuard>

Q_LOGGING_CATEGORY(lcMonitor, "corvessa.monitor")

namespace corvessa {

// ---- TQVJobInformation -------------------------------------------------

TQVJobInformation::TQVJobInformation(
    qint32 printerIndex, QByteArray printerName, QByteArray portName, QByteArray printServer, QByteArray shareName)
    : PrinterIndex(printerIndex)
    , PrinterName(std::move(printerName))
    , PortName(std::move(portName))
    , PrintServer(std::move(printServer))
    , ShareName(std::move(shareName))
{
}

TQVJobInformation TQVJobInformation::CopyJobInformation() const
{
    return *this;
}

// ---- The steps of one wake-up ------------------------------------------

namespace {

QByteArray bufferText(const QByteArray& buffer)
{
    const qsizetype end = buffer.indexOf('\0');
    return end < 0 ? buffer : buffer.left(end);
}

qint16 deviceModeMember(const QByteArray& buffer, int offset)
{
    const std::optional<qint16> value = devmode::ReadShort(buffer, offset);
    if (!value)
        throw EQVPrinterMonitorError("The device mode of the notification is too short to read");
    return *value;
}

} // namespace

quint8 StatusToState(const std::optional<QList<NotifyEntry>>& info)
{
    if (!info)
        return jsNone;
    for (const NotifyEntry& entry : *info) {
        if (entry.field != JOB_NOTIFY_FIELD_STATUS)
            continue;
        const quint32 status = entry.number[0];
        if (status & JOB_STATUS_PRINTED)
            return jsComplete;
        if (status & JOB_STATUS_DELETING)
            return jsNone;
        if (status & (JOB_STATUS_SPOOLING | JOB_STATUS_PRINTING))
            return jsPrinting;
        if (status & (JOB_STATUS_ERROR | JOB_STATUS_OFFLINE | JOB_STATUS_PAPEROUT))
            return jsError;
        if (status & JOB_STATUS_PAUSED)
            return jsPaused;
        return jsNone;
    }
    return jsNone;
}

quint8 StateFromChange(const ChangeNotification& notification)
{
    const quint32 change = notification.change;
    if (change & PRINTER_CHANGE_ADD_JOB)
        return jsAdded;
    if (change & PRINTER_CHANGE_DELETE_JOB)
        return jsComplete;
    if (change & PRINTER_CHANGE_SET_JOB)
        return StatusToState(notification.info);
    if (change & PRINTER_CHANGE_WRITE_JOB)
        return jsPrinting;
    return jsNone;
}

void ReadNotifyData(TQVJobInformation& record, const std::optional<QList<NotifyEntry>>& info)
{
    if (!info || info->isEmpty())
        return;
    // The other fields carry over from job to job as the spooler's working
    // record does; a start time must never be another job's.
    if (record.JobId != info->first().id)
        record.Submitted = QDateTime();
    record.JobId = info->first().id;
    for (const NotifyEntry& entry : *info) {
        switch (entry.field) {
        case JOB_NOTIFY_FIELD_MACHINE_NAME:
            record.MachineName = bufferText(entry.buffer);
            break;
        case JOB_NOTIFY_FIELD_USER_NAME:
            record.UserName = bufferText(entry.buffer);
            break;
        case JOB_NOTIFY_FIELD_DOCUMENT:
            record.Document = bufferText(entry.buffer);
            break;
        case JOB_NOTIFY_FIELD_TOTAL_PAGES:
            record.TotalPages = static_cast<qint32>(entry.number[0]);
            break;
        case JOB_NOTIFY_FIELD_PAGES_PRINTED:
            record.PagesPrinted = static_cast<qint32>(entry.number[0]);
            break;
        case JOB_NOTIFY_FIELD_TOTAL_BYTES:
            record.TotalBytes = static_cast<qint32>(entry.number[0]);
            break;
        case JOB_NOTIFY_FIELD_BYTES_PRINTED:
            record.BytesPrinted = static_cast<qint32>(entry.number[0]);
            break;
        case JOB_NOTIFY_FIELD_SUBMITTED:
            record.Submitted = systemtime::Read(entry.buffer);
            break;
        case JOB_NOTIFY_FIELD_DEVMODE:
            if (entry.buffer.isEmpty()) {
                // The job has no device mode (the spooler hands a null
                // buffer): it prints with the printer's defaults, one copy.
                // Dropping it would lose the job's report.
                record.Copies = 1;
                record.Landscape = false;
                record.Color = false;
                break;
            }
            record.Copies = deviceModeMember(entry.buffer, devmode::CopiesOffset);
            // Only landscape counts as landscape: a driver that leaves the
            // orientation unset (or sets a value of its own) prints portrait,
            // and its job must still be reported.
            record.Landscape
                = deviceModeMember(entry.buffer, devmode::OrientationOffset) == devmode::DMORIENT_LANDSCAPE;
            record.Color = deviceModeMember(entry.buffer, devmode::ColorOffset) == devmode::DMCOLOR_COLOR;
            break;
        default:
            break;
        }
    }
}

bool HandleNotification(TQVJobInformation& record, const ChangeNotification& notification)
{
    record.State = StateFromChange(notification);
    if (record.State == jsNone)
        return false;
    try {
        ReadNotifyData(record, notification.info);
    } catch (const std::exception&) {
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
    m_changed.notify_all();
}

bool RunGate::waitUntilOpen()
{
    std::unique_lock lock(m_mutex);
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

std::unique_ptr<TQVPrintMonitor> TQVPrintMonitor::CreateMonitor(Spooler& spooler, int index, TQVJobEvent callback)
{
    const int count = spooler.printerCount();
    if (index < 0 || index >= count)
        throw EQVPrinterMonitorError(QStringLiteral("TQVPrintMonitor.CreateMonitor: index %1 is out of range. "
                                                    "Valid indices are %2..%3.")
                                         .arg(index)
                                         .arg(0)
                                         .arg(count - 1)
                                         .toStdString());
    std::unique_ptr<SpoolerPrinter> printer = spooler.openPrinter(index);
    if (!printer)
        return nullptr;
    const PrinterInfo2 info = printer->info();
    TQVJobInformation record(index, info.printerName, info.portName, info.serverName, info.shareName);
    return std::unique_ptr<TQVPrintMonitor>(
        new TQVPrintMonitor(std::move(printer), std::move(record), std::move(callback)));
}

TQVPrintMonitor::TQVPrintMonitor(
    std::unique_ptr<SpoolerPrinter> printer, TQVJobInformation record, TQVJobEvent callback)
    : PrinterHandle(std::move(printer))
    , m_printerName(record.PrinterName)
    , JobInformation(std::move(record))
    , OnJobEvent(std::move(callback))
{
    // The thread starts at once but waits at the closed gate: nothing is
    // asked of the spooler before the first activation.
    m_thread = std::thread([this] { Execute(); });
}

TQVPrintMonitor::~TQVPrintMonitor()
{
    m_terminated = true;
    SignalStop();
    m_gate.shutDown();
    if (m_thread.joinable())
        m_thread.join();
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
    if (!m_gate.waitUntilOpen() || m_terminated) {
        m_finished = true;
        return;
    }
    std::unique_ptr<PrinterChangeNotification> notification = PrinterHandle->findFirstChangeNotification();
    if (!notification) {
        m_finished = true;
        return; // the printer stays unwatched
    }
    while (!m_terminated) {
        const PrinterChangeNotification::WaitResult result = notification->wait(StopEvent);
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
    if (!notification.findNext(change))
        return;
    if (HandleNotification(JobInformation, change))
        DoJobEvent();
}

void TQVPrintMonitor::DoJobEvent()
{
    if (OnJobEvent)
        OnJobEvent(JobInformation);
}

// ---- TQVPrintersMonitor --------------------------------------------------

TQVPrintersMonitor::TQVPrintersMonitor(std::shared_ptr<Spooler> spooler, QObject* parent)
    : QObject(parent)
    , m_spooler(std::move(spooler))
{
    CreateMonitors();
    if (m_spooler) {
        // Called on a spooler thread: the rescan runs on ours.
        m_spooler->setPrinterListHandler(
            [this] { QMetaObject::invokeMethod(this, "RescanPrinters", Qt::QueuedConnection); });
    }
}

TQVPrintersMonitor::~TQVPrintersMonitor()
{
    if (m_spooler)
        m_spooler->setPrinterListHandler({});
    Monitors.clear(); // stops and joins every worker before the queue goes
    std::lock_guard lock(m_queueLock);
    JobQueue.clear();
}

void TQVPrintersMonitor::CreateMonitors()
{
    if (!m_spooler)
        return;
    const int count = m_spooler->printerCount();
    try {
        for (int index = 0; index < count; ++index) {
            std::unique_ptr<TQVPrintMonitor> monitor = TQVPrintMonitor::CreateMonitor(
                *m_spooler, index, [this](const TQVJobInformation& job) { QueueJob(job); });
            if (monitor)
                Monitors.push_back(std::move(monitor));
        }
    } catch (const std::exception& error) {
        // The printers after a failure stay unwatched.
        qCWarning(lcMonitor) << "printer monitoring stopped early:" << error.what();
    }
}

void TQVPrintersMonitor::RescanPrinters()
{
    if (!m_spooler)
        return;
    const int count = m_spooler->printerCount();
    for (int index = 0; index < count; ++index) {
        const QByteArray name = m_spooler->printerName(index);
        if (name.isEmpty())
            continue;
        const auto watching = std::find_if(Monitors.begin(), Monitors.end(),
            [&name](const std::unique_ptr<TQVPrintMonitor>& monitor) { return monitor->PrinterName() == name; });
        if (watching != Monitors.end() && !(*watching)->Finished())
            continue;
        std::unique_ptr<TQVPrintMonitor> monitor;
        try {
            monitor = TQVPrintMonitor::CreateMonitor(
                *m_spooler, index, [this](const TQVJobInformation& job) { QueueJob(job); });
        } catch (const std::exception& error) {
            qCWarning(lcMonitor) << "a new printer stays unwatched:" << error.what();
        }
        if (!monitor)
            continue; // gone again, or cannot be opened: the next change tries again
        if (m_active)
            monitor->SetRunning(true);
        if (watching != Monitors.end())
            *watching = std::move(monitor); // the ended worker is joined here
        else
            Monitors.push_back(std::move(monitor));
    }
}

void TQVPrintersMonitor::SetActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    for (const auto& monitor : Monitors)
        monitor->SetRunning(active);
}

void TQVPrintersMonitor::QueueJob(const TQVJobInformation& job)
{
    {
        std::lock_guard lock(m_queueLock);
        JobQueue.push_back(job.CopyJobInformation());
    }
    // Wake the main thread; several wake-ups may merge into one drain.
    QMetaObject::invokeMethod(this, "DrainQueue", Qt::QueuedConnection);
}

void TQVPrintersMonitor::DrainQueue()
{
    // One snapshot at a time, oldest first. A handler may wait for the server
    // and let a nested drain run meanwhile: that drain takes the next
    // snapshot in order, so a job's end is never handled before the start
    // still waiting in an outer batch. A nested drain takes one snapshot
    // only: the handlers below it, whose server may have answered already,
    // go on as soon as it returns, instead of waiting for the whole queue.
    // At the depth limit the snapshots wait for a drain already running:
    // the stack stays bounded however slow the server.
    if (m_drainDepth >= m_maxDrainDepth)
        return;
    const bool nested = m_drainDepth > 0;
    ++m_drainDepth;
    m_peakDrainDepth = std::max(m_peakDrainDepth, m_drainDepth);
    const auto leave = qScopeGuard([this] { --m_drainDepth; });
    for (;;) {
        TQVJobInformation job;
        {
            std::lock_guard lock(m_queueLock);
            if (JobQueue.empty())
                return;
            job = std::move(JobQueue.front());
            JobQueue.pop_front();
        }
        // A failing handler must not cost the other snapshots their events.
        try {
            switch (job.State) {
            case jsAdded:
                DoNewJob(job);
                break;
            case jsComplete:
                DoJobComplete(job);
                break;
            default:
                DoJobChange(job);
                break;
            }
        } catch (const std::exception& error) {
            reportFailure(QStringLiteral("job %1 on %2: %3")
                              .arg(job.JobId)
                              .arg(QString::fromLatin1(job.PrinterName), QString::fromLocal8Bit(error.what())));
        } catch (...) {
            reportFailure(QStringLiteral("job %1 on %2: unknown failure")
                              .arg(job.JobId)
                              .arg(QString::fromLatin1(job.PrinterName)));
        }
        if (nested)
            return;
    }
}

void TQVPrintersMonitor::reportFailure(const QString& failure)
{
    if (OnHandlerFailure)
        OnHandlerFailure(failure);
    else
        qCWarning(lcMonitor).noquote() << "a job event handler failed:" << failure;
}

void TQVPrintersMonitor::DoNewJob(const TQVJobInformation& job)
{
    if (OnNewJob)
        OnNewJob(job);
}

void TQVPrintersMonitor::DoJobChange(const TQVJobInformation& job)
{
    if (OnJobChange)
        OnJobChange(job);
}

void TQVPrintersMonitor::DoJobComplete(const TQVJobInformation& job)
{
    if (OnJobComplete)
        OnJobComplete(job);
}

} // namespace corvessa
