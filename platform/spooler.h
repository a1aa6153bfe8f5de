#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QByteArray>
#include <QDateTime>
#include <QList>

// The print spooler as the printer change monitor sees it: installed
// printers, an open printer handle, and a change-notification handle that
// yields a change word plus entries of (Type, Field, Id, two numbers or a
// byte buffer). The vocabulary and its values are those of the Windows
// spooler, so the monitor's logic is one piece of code on every system;
// other spoolers translate their events into it.
namespace corvessa {

// Change-word bits.
inline constexpr quint32 PRINTER_CHANGE_ADD_JOB = 0x0100;
inline constexpr quint32 PRINTER_CHANGE_SET_JOB = 0x0200;
inline constexpr quint32 PRINTER_CHANGE_DELETE_JOB = 0x0400;
inline constexpr quint32 PRINTER_CHANGE_WRITE_JOB = 0x0800;
inline constexpr quint32 PRINTER_CHANGE_JOB = 0xFF00;

// Entry types and the job fields the monitor asks for.
inline constexpr quint16 PRINTER_NOTIFY_TYPE = 0;
inline constexpr quint16 JOB_NOTIFY_TYPE = 1;
inline constexpr quint16 JOB_NOTIFY_FIELD_MACHINE_NAME = 1;
inline constexpr quint16 JOB_NOTIFY_FIELD_USER_NAME = 3;
inline constexpr quint16 JOB_NOTIFY_FIELD_DEVMODE = 9;
inline constexpr quint16 JOB_NOTIFY_FIELD_STATUS = 10;
inline constexpr quint16 JOB_NOTIFY_FIELD_SUBMITTED = 11;
inline constexpr quint16 JOB_NOTIFY_FIELD_DOCUMENT = 13;
inline constexpr quint16 JOB_NOTIFY_FIELD_TOTAL_PAGES = 20;
inline constexpr quint16 JOB_NOTIFY_FIELD_PAGES_PRINTED = 21;
inline constexpr quint16 JOB_NOTIFY_FIELD_TOTAL_BYTES = 22;
inline constexpr quint16 JOB_NOTIFY_FIELD_BYTES_PRINTED = 23;

// Job status bits.
inline constexpr quint32 JOB_STATUS_PAUSED = 0x01;
inline constexpr quint32 JOB_STATUS_ERROR = 0x02;
inline constexpr quint32 JOB_STATUS_DELETING = 0x04;
inline constexpr quint32 JOB_STATUS_SPOOLING = 0x08;
inline constexpr quint32 JOB_STATUS_PRINTING = 0x10;
inline constexpr quint32 JOB_STATUS_OFFLINE = 0x20;
inline constexpr quint32 JOB_STATUS_PAPEROUT = 0x40;
inline constexpr quint32 JOB_STATUS_PRINTED = 0x80;

// One entry of a notification's data block.
struct NotifyEntry {
    quint16 type = JOB_NOTIFY_TYPE;
    quint16 field = 0;
    quint32 id = 0;
    quint32 number[2] = {0, 0}; // when the entry carries numbers
    QByteArray buffer; // when it carries a buffer (text ends with a NUL)

    static NotifyEntry Number(quint16 field, quint32 id, quint32 value);
    // Windows-1252 text; the NUL terminator is added here.
    static NotifyEntry Text(quint16 field, quint32 id, const QByteArray& text);
    static NotifyEntry Buffer(quint16 field, quint32 id, const QByteArray& bytes);
};

// One wake-up's worth: the change word and, possibly, a data block.
struct ChangeNotification {
    quint32 change = 0;
    std::optional<QList<NotifyEntry>> info; // absent: the spooler gave no block
};

// The device mode carried by JOB_NOTIFY_FIELD_DEVMODE: a buffer laid out as
// the Windows DEVMODEW structure, of which only three members are read.
namespace devmode {
inline constexpr int OrientationOffset = 76; // short dmOrientation
inline constexpr int CopiesOffset = 86; // short dmCopies
inline constexpr int ColorOffset = 92; // short dmColor
inline constexpr int MinimumSize = 94; // up to and including dmColor
inline constexpr qint16 DMORIENT_PORTRAIT = 1;
inline constexpr qint16 DMORIENT_LANDSCAPE = 2;
inline constexpr qint16 DMCOLOR_MONOCHROME = 1;
inline constexpr qint16 DMCOLOR_COLOR = 2;

QByteArray Make(qint16 copies, qint16 orientation, qint16 color);
// Little-endian 16-bit member at `offset`; nullopt when the buffer is too short.
std::optional<qint16> ReadShort(const QByteArray& buffer, int offset);
} // namespace devmode

// The time carried by JOB_NOTIFY_FIELD_SUBMITTED: a buffer laid out as the
// Windows SYSTEMTIME structure (eight little-endian 16-bit members: year,
// month, day of week, day, hour, minute, second, milliseconds), in UTC.
namespace systemtime {
inline constexpr int Size = 16;
// An invalid or out-of-range time gives an empty buffer.
QByteArray Make(const QDateTime& time);
// Invalid when the buffer is too short or holds no real date and time.
QDateTime Read(const QByteArray& buffer);
} // namespace systemtime

// Printer facts the monitor keeps with each thread (PRINTER_INFO_2 on Windows).
struct PrinterInfo2 {
    QByteArray printerName;
    QByteArray portName;
    QByteArray serverName; // empty for a printer of this computer
    QByteArray shareName;
};

// A stop request that a waiting thread can sleep on: once signalled it
// stays signalled. Waiting never spins.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void signal();
    bool isSignalled() const;
    // Sleeps up to `timeout` (or for ever when negative); true when the
    // signal was given.
    bool waitFor(std::chrono::milliseconds timeout) const;
#ifdef _WIN32
    // An event handle that is set once the signal is given, for waits on
    // several things at once (WaitForMultipleObjects).
    void* nativeEvent() const
    {
        return m_event;
    }

private:
    void* m_event = nullptr;
#else
    // A descriptor that becomes readable once the signal is given, for
    // waits on several things at once (poll()).
    int descriptor() const;

private:
    int m_fd = -1;
#endif
};

// The handle FindFirstPrinterChangeNotification gives; destroying it closes it.
class PrinterChangeNotification {
public:
    enum class WaitResult { Changed, Stopped, Failed };
    virtual ~PrinterChangeNotification() = default;
    // Blocks until a change is pending or `stop` is signalled, without spinning.
    virtual WaitResult wait(const StopSignal& stop) = 0;
    // Reads the pending change and rearms the handle; false when that fails
    // (nothing is read then).
    virtual bool findNext(ChangeNotification& out) = 0;
};

// An open printer; destroying it closes it.
class SpoolerPrinter {
public:
    virtual ~SpoolerPrinter() = default;
    virtual const PrinterInfo2& info() const = 0;
    // Asks for job notifications (all job changes, the nine job fields);
    // nullptr when the spooler refuses.
    virtual std::unique_ptr<PrinterChangeNotification> findFirstChangeNotification() = 0;
};

// Where an earlier run of the agent stopped on one printer: the newest job
// it had taken in, and the jobs it had taken in without settling them.
struct ResumePoint {
    quint32 lastJob = 0;
    std::set<quint32> unsettled;
};
// Keyed by PrinterInfo2::printerName.
using ResumePoints = std::map<QByteArray, ResumePoint>;

class Spooler {
public:
    virtual ~Spooler() = default;
    // Called before any printer is opened. A spooler that keeps its jobs'
    // history reports, on its first look at each printer, the jobs after the
    // point (and the unsettled ones) as news instead of history, so jobs that
    // went by while the agent was not running are still counted. A spooler
    // without history has nothing to report and ignores it.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep it
    virtual void resumeFrom(ResumePoints points)
    {
        (void)points;
    }
    // Called before any printer is opened. On a printer without a resume
    // point, jobs made at `since` or later are news on the first look (jobs
    // printed while the agent was starting, or away on a printer it never
    // took a job from); earlier ones are history. A spooler without history
    // ignores it.
    virtual void newsSince(const QDateTime& since)
    {
        (void)since;
    }
    // The installed printers, in a stable order.
    virtual int printerCount() = 0;
    // Opens and queries the printer at `index`; nullptr when it cannot be
    // opened or queried. `index` is within 0..printerCount()-1.
    virtual std::unique_ptr<SpoolerPrinter> openPrinter(int index) = 0;
    // The name of the printer at `index` (as PrinterInfo2::printerName);
    // empty when it cannot be told. This one opens the printer to ask.
    virtual QByteArray printerName(int index);
    // `handler` is called, on any thread, when printers may have been added
    // or removed; printerCount() then lists them afresh. Set an empty one
    // before the handler's target goes. A spooler that cannot tell never
    // calls it.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep it
    virtual void setPrinterListHandler(std::function<void()> handler)
    {
        (void)handler;
    }
};

// This system's spooler: CUPS on Linux (job events pushed over the system
// bus where cupsd signals there; CORVESSA_CUPS_EVENTS=poll polls one
// subscription instead), the print spooler's change notifications on
// Windows. Built into corvessa_systemspooler.
std::unique_ptr<Spooler> CreateSystemSpooler();

} // namespace corvessa
