#include "platform/linux/cupsspooler.h"

#include <atomic>
#include <mutex>

#include <cups/cups.h>

#include "platform/hostinfo.h"

namespace corvessa {
namespace cups {
namespace {

const char* const PrinterAttributes[] = {"printer-name", "device-uri", "printer-is-shared"};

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
    void setSince(const QDateTime& since)
    {
        std::lock_guard lock(m_mutex);
        m_since = since.isValid() ? std::optional<qint64>(since.toSecsSinceEpoch()) : std::nullopt;
    }
    // cupsd keeps job times in whole seconds: a job made in the same second
    // counts as made since.
    std::optional<qint64> since()
    {
        std::lock_guard lock(m_mutex);
        return m_since;
    }

private:
    std::mutex m_mutex;
    ResumePoints m_points;
    std::optional<qint64> m_since;
};

// What the spooler, its printers and their handles share: the second (and
// last) connection to cupsd, for listings and printer look-ups, and the one
// event source, which lives as long as a handle needs it.
class SpoolerCore {
public:
    explicit SpoolerCore(const CupsSpoolerOptions& options)
        : m_options(options)
        , m_address(ParseServer(options.server))
        , m_control(m_address)
    {
    }
    ~SpoolerCore()
    {
        forget();
    }
    SpoolerCore(const SpoolerCore&) = delete;
    SpoolerCore& operator=(const SpoolerCore&) = delete;

    const ServerAddress& address() const
    {
        return m_address;
    }
    ResumeBook& resume()
    {
        return m_resume;
    }

    // A request on the control connection; one caller at a time.
    Connection::Answer send(ipp_t* request)
    {
        std::lock_guard lock(m_controlMutex);
        return m_control.send(request);
    }

    std::shared_ptr<EventSource> source()
    {
        std::lock_guard lock(m_sourceMutex);
        if (std::shared_ptr<EventSource> source = m_source.lock())
            return source;
        EventSourceOptions options;
        options.address = m_address;
        options.busAddress = m_options.busAddress;
        options.useBus = m_options.useBus;
        options.localMachineName = systemHostInfo().computerName().left(ComputerNameLimit);
        auto source = std::make_shared<EventSource>(options);
        source->setPrinterListHandler([this] { printersChanged(); });
        m_source = source;
        return source;
    }

    EventPath path()
    {
        std::lock_guard lock(m_sourceMutex);
        const std::shared_ptr<EventSource> source = m_source.lock();
        return source ? source->path() : EventPath::Connecting;
    }

    void setPrinterListHandler(std::function<void()> handler)
    {
        std::lock_guard lock(m_handlerMutex);
        m_handler = std::move(handler);
    }

    // The next printerCount() lists afresh.
    bool takeStale()
    {
        return m_stale.exchange(false);
    }

    // The spooler is going: its source may live on in handles, but tells
    // nobody any more.
    void forget()
    {
        std::lock_guard lock(m_sourceMutex);
        if (std::shared_ptr<EventSource> source = m_source.lock())
            source->setPrinterListHandler({});
    }

private:
    void printersChanged()
    {
        m_stale = true;
        std::lock_guard lock(m_handlerMutex);
        if (m_handler)
            m_handler();
    }

    CupsSpoolerOptions m_options;
    ServerAddress m_address;
    std::mutex m_controlMutex;
    Connection m_control;
    ResumeBook m_resume;
    std::mutex m_sourceMutex;
    std::weak_ptr<EventSource> m_source;
    std::mutex m_handlerMutex;
    std::function<void()> m_handler;
    std::atomic<bool> m_stale{false};
};

ipp_t* PrinterRequest(const QByteArray& name)
{
    ipp_t* request = Connection::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", PrinterUri(name));
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        int(std::size(PrinterAttributes)), nullptr, PrinterAttributes);
    return request;
}

// The handle a worker thread waits on: its printer's share of the one
// event stream.
class CupsChangeNotification final : public PrinterChangeNotification {
public:
    CupsChangeNotification(std::shared_ptr<EventSource> source, std::shared_ptr<EventChannel> channel)
        : m_source(std::move(source))
        , m_channel(std::move(channel))
    {
    }
    ~CupsChangeNotification() override
    {
        m_source->detach(m_channel);
    }

    WaitResult wait(const StopSignal& stop) override
    {
        switch (m_channel->wait(stop)) {
        case EventChannel::Wait::Ready:
            return WaitResult::Changed;
        case EventChannel::Wait::Stopped:
            return WaitResult::Stopped;
        case EventChannel::Wait::Closed:
            break;
        }
        return WaitResult::Failed; // the printer is gone
    }

    bool findNext(ChangeNotification& out) override
    {
        return m_channel->take(out);
    }

private:
    std::shared_ptr<EventSource> m_source;
    std::shared_ptr<EventChannel> m_channel;
};

class CupsPrinter final : public SpoolerPrinter {
public:
    CupsPrinter(std::shared_ptr<SpoolerCore> core, const PrinterRecord& record)
        : m_core(std::move(core))
        , m_name(record.name)
    {
        m_info.printerName = AnsiText(record.name);
        m_info.portName = AnsiText(record.deviceUri);
        m_info.serverName = m_core->address().local ? QByteArray() : AnsiText(m_core->address().host);
        m_info.shareName = record.shared ? m_info.printerName : QByteArray();
    }

    const PrinterInfo2& info() const override
    {
        return m_info;
    }

    std::unique_ptr<PrinterChangeNotification> findFirstChangeNotification() override
    {
        // A printer deleted since it was opened gets no handle. One whose
        // cupsd is away does: its events flow once cupsd is back.
        Connection::Answer answer = m_core->send(PrinterRequest(m_name));
        if (answer.reached && !answer.ok())
            return nullptr;
        std::shared_ptr<EventSource> source = m_core->source();
        // A printer with a resume point starts after it; one without, at the
        // agent's news point.
        std::optional<ResumePoint> resume = m_core->resume().take(m_info.printerName);
        const std::optional<qint64> since = resume ? std::nullopt : m_core->resume().since();
        std::shared_ptr<EventChannel> channel = source->attach(m_name, std::move(resume), since);
        return std::make_unique<CupsChangeNotification>(std::move(source), std::move(channel));
    }

private:
    std::shared_ptr<SpoolerCore> m_core;
    QByteArray m_name;
    PrinterInfo2 m_info;
};

class CupsSpooler final : public Spooler {
public:
    explicit CupsSpooler(const CupsSpoolerOptions& options)
        : m_core(std::make_shared<SpoolerCore>(options))
    {
    }
    ~CupsSpooler() override
    {
        m_core->setPrinterListHandler({});
        m_core->forget();
    }

    void resumeFrom(ResumePoints points) override
    {
        m_core->resume().set(std::move(points));
    }
    void newsSince(const QDateTime& since) override
    {
        m_core->resume().setSince(since);
    }

    int printerCount() override
    {
        std::lock_guard lock(m_mutex);
        if (m_core->takeStale() || !m_names) {
            if (std::optional<QList<QByteArray>> names = list())
                m_names = std::move(names);
        }
        return m_names ? int(m_names->size()) : 0;
    }

    QByteArray printerName(int index) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_names || index < 0 || index >= m_names->size())
            return {};
        return AnsiText(m_names->at(index));
    }

    std::unique_ptr<SpoolerPrinter> openPrinter(int index) override
    {
        QByteArray name;
        {
            std::lock_guard lock(m_mutex);
            if (!m_names || index < 0 || index >= m_names->size())
                return nullptr;
            name = m_names->at(index);
        }
        Connection::Answer answer = m_core->send(PrinterRequest(name));
        if (!answer.ok())
            return nullptr;
        const PrinterRecord record = ReadPrinter(answer.ipp.get());
        if (record.name != name)
            return nullptr;
        return std::make_unique<CupsPrinter>(m_core, record);
    }

    void setPrinterListHandler(std::function<void()> handler) override
    {
        m_core->setPrinterListHandler(std::move(handler));
    }

    EventPath path() const
    {
        return m_core->path();
    }

private:
    // The printers' names, sorted; nullopt when cupsd could not be asked
    // (the next call asks again).
    std::optional<QList<QByteArray>> list()
    {
        ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
        Connection::Answer answer = m_core->send(request);
        if (!answer.reached)
            return std::nullopt;
        if (answer.status == IPP_STATUS_ERROR_NOT_FOUND)
            return QList<QByteArray>(); // no printer at all
        if (!answer.ok())
            return std::nullopt;
        return ReadPrinterNames(answer.ipp.get());
    }

    std::shared_ptr<SpoolerCore> m_core;
    std::mutex m_mutex;
    std::optional<QList<QByteArray>> m_names; // guarded by m_mutex
};

} // namespace

EventPath EventPathOf(Spooler& spooler)
{
    auto* cups = dynamic_cast<CupsSpooler*>(&spooler);
    return cups ? cups->path() : EventPath::Connecting;
}

} // namespace cups

std::unique_ptr<Spooler> CreateCupsSpooler(const QByteArray& server)
{
    CupsSpoolerOptions options;
    options.server = server;
    return CreateCupsSpooler(options);
}

std::unique_ptr<Spooler> CreateCupsSpooler(const CupsSpoolerOptions& options)
{
    return std::make_unique<cups::CupsSpooler>(options);
}

} // namespace corvessa
