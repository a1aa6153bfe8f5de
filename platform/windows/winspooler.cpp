#include "platform/windows/winspooler.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <QString>
#include <string>
#include <vector>

#include "platform/windows/notifyqt.h"
#include "platform/windows/win32api.h"

namespace corvessa {
namespace {

QByteArray bytesOf(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

class WindowsChangeNotification final : public PrinterChangeNotification {
public:
    explicit WindowsChangeNotification(std::unique_ptr<win32::ChangeHandle> handle)
        : m_handle(std::move(handle))
    {
    }
    WaitResult wait(const StopSignal& stop) override
    {
        // The jobs still waiting from the last block come first.
        if (!m_pending.empty())
            return stop.isSignalled() ? WaitResult::Stopped : WaitResult::Changed;
        switch (m_handle->wait(stop.nativeEvent())) {
        case win32::WaitOutcome::Changed:
            return WaitResult::Changed;
        case win32::WaitOutcome::Stopped:
            return WaitResult::Stopped;
        case win32::WaitOutcome::Failed:
            break;
        }
        return WaitResult::Failed;
    }
    bool findNext(ChangeNotification& out) override
    {
        if (m_pending.empty()) {
            const auto next = m_handle->next();
            if (!next)
                return false;
            // The spooler's TotalPages stands here. Where it is 0 for a RAW
            // job (printer-ready data that no driver counted), this is the
            // place to hand the job's spool file to pagecount::CountFile()
            // and put its total() into that job's part, as the CUPS side does
            // with a job's documents.
            const QList<ChangeNotification> parts = SplitByJob(ToChangeNotification(next->change, next->block));
            m_pending.assign(parts.begin(), parts.end());
        }
        out = std::move(m_pending.front());
        m_pending.pop_front();
        return true;
    }

private:
    std::unique_ptr<win32::ChangeHandle> m_handle;
    std::deque<ChangeNotification> m_pending;
};

class WindowsPrinter final : public SpoolerPrinter {
public:
    WindowsPrinter(std::unique_ptr<win32::PrinterHandle> handle, PrinterInfo2 info)
        : m_handle(std::move(handle))
        , m_info(std::move(info))
    {
    }
    const PrinterInfo2& info() const override
    {
        return m_info;
    }
    std::unique_ptr<PrinterChangeNotification> findFirstChangeNotification() override
    {
        auto handle = m_handle->watchJobs();
        if (!handle)
            return nullptr;
        return std::make_unique<WindowsChangeNotification>(std::move(handle));
    }

private:
    std::unique_ptr<win32::PrinterHandle> m_handle;
    PrinterInfo2 m_info;
};

class WindowsSpooler final : public Spooler {
public:
    // Listed once, like the CUPS adapter: indexes stay stable for the run.
    int printerCount() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_names) {
            auto names = win32::ListPrinters();
            if (!names)
                return 0; // asked again next time
            // A stable order whatever order the spooler lists them in, case
            // aside, as the CUPS adapter orders its printers.
            std::sort(names->begin(), names->end(), [](const std::wstring& a, const std::wstring& b) {
                const int order = QString::fromStdWString(a).compare(QString::fromStdWString(b), Qt::CaseInsensitive);
                return order != 0 ? order < 0 : a < b;
            });
            m_names = std::move(*names);
        }
        return static_cast<int>(m_names->size());
    }
    std::unique_ptr<SpoolerPrinter> openPrinter(int index) override
    {
        std::wstring name;
        {
            std::lock_guard lock(m_mutex);
            if (!m_names || index < 0 || index >= static_cast<int>(m_names->size()))
                return nullptr;
            name = (*m_names)[static_cast<std::size_t>(index)];
        }
        auto handle = win32::PrinterHandle::Open(name);
        if (!handle)
            return nullptr;
        const auto facts = handle->facts();
        if (!facts)
            return nullptr;
        PrinterInfo2 info;
        info.printerName = bytesOf(facts->printerName);
        info.portName = bytesOf(facts->portName);
        info.serverName = bytesOf(facts->serverName);
        info.shareName = bytesOf(facts->shareName);
        return std::make_unique<WindowsPrinter>(std::move(handle), std::move(info));
    }

private:
    std::mutex m_mutex;
    std::optional<std::vector<std::wstring>> m_names;
};

} // namespace

std::unique_ptr<Spooler> CreateWindowsSpooler()
{
    return std::make_unique<WindowsSpooler>();
}

std::unique_ptr<Spooler> CreateSystemSpooler()
{
    return CreateWindowsSpooler();
}

} // namespace corvessa
