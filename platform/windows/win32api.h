#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/notifydecode.h"

// Thin wrappers over the Win32 calls the agent makes, free of Qt so they
// build with the cross compiler alone. Texts the product handles in
// Windows-1252 come back as std::string; paths and command lines stay UTF-16.
namespace corvessa::win32 {

// ---- Print spooler -------------------------------------------------------

struct PrinterFacts { // PRINTER_INFO_2, Windows-1252
    std::string printerName;
    std::string portName;
    std::string serverName;
    std::string shareName;
};

// Local and connected printers (EnumPrinters level 4), by their full names.
// nullopt when the spooler cannot be asked.
std::optional<std::vector<std::wstring>> ListPrinters();

struct NotifyChange {
    std::uint32_t change = 0;
    std::optional<NotifyBlock> block;
};

enum class WaitOutcome { Changed, Stopped, Failed };

// What the job watch asks of the spooler: the job fields by their codes, in
// this order, the options' flags and the change filter.
struct JobWatchRequest {
    std::array<std::uint16_t, 9> fields;
    std::uint32_t flags;
    std::uint32_t changeFilter;
};
JobWatchRequest JobWatch();

// A FindFirstPrinterChangeNotification handle for every job change with the
// nine job fields. Closed with the object, which must go before its printer's.
class ChangeHandle {
public:
    ~ChangeHandle();
    ChangeHandle(const ChangeHandle&) = delete;
    ChangeHandle& operator=(const ChangeHandle&) = delete;

    // Sleeps until a change is pending or `stopEvent` (an event HANDLE) is set.
    WaitOutcome wait(void* stopEvent) const;
    // FindNextPrinterChangeNotification: the change word and the decoded
    // block, asked again in full when the spooler had to drop changes.
    std::optional<NotifyChange> next();

private:
    friend class PrinterHandle;
    explicit ChangeHandle(void* handle);
    void* m_handle;
};

// An OpenPrinter handle; closed with the object.
class PrinterHandle {
public:
    static std::unique_ptr<PrinterHandle> Open(const std::wstring& name);
    ~PrinterHandle();
    PrinterHandle(const PrinterHandle&) = delete;
    PrinterHandle& operator=(const PrinterHandle&) = delete;

    // GetPrinter level 2; nullopt when the spooler refuses.
    std::optional<PrinterFacts> facts() const;
    // nullptr when the spooler gives no notification handle.
    std::unique_ptr<ChangeHandle> watchJobs();

private:
    explicit PrinterHandle(void* handle);
    void* m_handle;
};

// ---- Single instance -----------------------------------------------------

// A named mutex in the logon session's namespace ("Local\").
class NamedMutex {
public:
    enum class Result { Acquired, HeldElsewhere, Failed };
    explicit NamedMutex(std::wstring name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    Result acquire(std::uint32_t& error);
    void release();
    bool isHeld() const
    {
        return m_handle != nullptr;
    }
    const std::wstring& fullName() const
    {
        return m_name;
    }

private:
    std::wstring m_name;
    void* m_handle = nullptr;
};

// ---- Autorun (HKCU\Software\Microsoft\Windows\CurrentVersion\Run) ----------

bool SetRunValue(const std::wstring& name, const std::wstring& executablePath);
// True when the value is gone afterwards (also when it never existed).
bool DeleteRunValue(const std::wstring& name);
std::optional<std::wstring> ReadRunValue(const std::wstring& name);

// ---- Special folders -----------------------------------------------------

// SHGetFolderPath with a CSIDL number (0..255, no flag bits); "" when
// unavailable or unknown.
std::wstring FolderPath(int csidl);
// SHGetSpecialFolderPath, the second way of asking.
std::wstring SpecialFolderPath(int csidl);
// Path without trailing separators, except a drive root ("C:\").
std::wstring WithoutTrailingSeparator(std::wstring path);

// ---- Processes -----------------------------------------------------------

std::wstring ExecutablePath();
// The interpreter's full path: `shell` as given when it names a folder,
// else looked up in the system folder (never the search path).
std::wstring ResolveShell(const std::wstring& shell);
// Runs `"shell" /D /S /C "command"` hidden, with no input, standard output
// and error into one pipe. A command still running after `timeoutMs` is
// ended with everything it started (a job object); what it printed so far
// is the result. nullopt when it cannot be started.
std::optional<std::string> RunCaptured(const std::wstring& shell, const std::wstring& command, std::uint32_t timeoutMs);

// ---- Host ----------------------------------------------------------------

std::string ComputerName(); // Windows-1252
bool InternetConnected();
std::string LookupIPv4(const std::string& name);
std::string ReverseLookupIPv4(const std::string& address);
// Official name of a numeric IPv4 or IPv6 address, or "".
std::string ReverseLookupAddress(const std::string& address);

// ---- Stop signal ---------------------------------------------------------

// A manual-reset event: once set it stays set.
void* CreateStopEvent();
void SetStopEvent(void* event);
// true when set within `timeoutMs` (negative: no limit).
bool WaitStopEvent(void* event, long long timeoutMs);
void CloseStopEvent(void* event);

} // namespace corvessa::win32
