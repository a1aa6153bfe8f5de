/*
 * Wraps the Win32 calls the Windows layer needs and returns plain standard-library values. Printer
 * work opens a printer, reads its names and watches its jobs. watchJobs registers the nine job
 * fields, wait blocks on a stop event and the change handle together, and next fetches, decodes
 * and frees each notification block, asking for a full refresh when the spooler dropped changes.
 * RunCaptured runs one hidden shell command with NUL input and both outputs in one pipe, which a
 * helper thread drains, inside a kill-on-close job and against a deadline. The rest covers a
 * per-session mutex, the Run value, special folders, host lookups and a stop event.
 */
#include "platform/windows/win32api.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
// Winsock before windows.h, which would bring the old winsock.h; the shell,
// internet and spooler headers after it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <shlobj.h>
#include <wininet.h>
#include <winspool.h>

#include <algorithm>
#include <array>
#include <cwchar>

namespace corvessa::win32 {
namespace {

std::string ansiOf(const wchar_t* text)
{
    if (!text)
        return {};
    // Windows strings become the Windows-1252 bytes Utf16ToAnsi gives, with '?' for characters it
    // cannot map.
    return Utf16ToAnsi(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
}

// The nine job fields the printer change monitor reads, in the order it
// has always asked for them.
constexpr std::array<WORD, 9> JobFields = {JOB_NOTIFY_FIELD_MACHINE_NAME, JOB_NOTIFY_FIELD_USER_NAME,
    JOB_NOTIFY_FIELD_DOCUMENT, JOB_NOTIFY_FIELD_TOTAL_PAGES, JOB_NOTIFY_FIELD_TOTAL_BYTES,
    JOB_NOTIFY_FIELD_BYTES_PRINTED, JOB_NOTIFY_FIELD_PAGES_PRINTED, JOB_NOTIFY_FIELD_STATUS, JOB_NOTIFY_FIELD_DEVMODE};
// The first request asks for the whole current state too.
constexpr DWORD JobWatchFlags = PRINTER_NOTIFY_OPTIONS_REFRESH;

// The options hold pointers to this object's own fields and type members, so it must stay where it
// was built, neither copied nor moved, while the spooler reads it.
struct JobOptions {
    std::array<WORD, 9> fields = JobFields;
    PRINTER_NOTIFY_OPTIONS_TYPE type{};
    PRINTER_NOTIFY_OPTIONS options{};
    explicit JobOptions(DWORD flags)
    {
        type.Type = JOB_NOTIFY_TYPE;
        type.Count = static_cast<DWORD>(fields.size());
        type.pFields = fields.data();
        options.Version = 2;
        options.Flags = flags;
        options.Count = 1;
        options.pTypes = &type;
    }
};

// Takes a block from the spooler, reads it and gives it back.
std::optional<NotifyBlock> takeBlock(void* raw)
{
    if (!raw)
        return std::nullopt;
    auto block = DecodeNotifyInfo(static_cast<const NotifyInfoView*>(raw));
    // Freed right after decoding, whether or not decoding succeeded, so the spooler's block never
    // outlives this call.
    FreePrinterNotifyInfo(static_cast<PPRINTER_NOTIFY_INFO>(raw));
    return block;
}

// Every socket call needs Winsock started; paired per use.
struct WinsockSession {
    // False when startup failed; callers then return early and the destructor skips cleanup.
    bool ok;
    WinsockSession()
    {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession()
    {
        if (ok)
            WSACleanup();
    }
};

// Owns one kernel handle and closes it once. INVALID_HANDLE_VALUE, which CreateFileW returns on
// failure, is stored as null so a single test of h covers both failure forms.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE value)
        : h(value == INVALID_HANDLE_VALUE ? nullptr : value)
    {
    }
    ~Handle()
    {
        reset();
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset()
    {
        if (h)
            CloseHandle(h);
        h = nullptr;
    }
};

// The per-user Run key under HKEY_CURRENT_USER, whose values name programs started at logon.
constexpr wchar_t RunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

} // namespace

// ---- Print spooler -------------------------------------------------------

std::optional<std::vector<std::wstring>> ListPrinters()
{
    // Local printers and connections to shared ones, read at level 4, which carries names and
    // attributes only.
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    std::vector<BYTE> buffer;
    // The list can grow between the size query and the read: ask again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The first pass gives no buffer, to learn the size in needed; each later pass retries
        // with that size, four passes at most.
        if (EnumPrintersW(flags, nullptr, 4, buffer.empty() ? nullptr : buffer.data(),
                static_cast<DWORD>(buffer.size()), &needed, &count)) {
            std::vector<std::wstring> names;
            const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
            // Names are copied out while the buffer still holds the strings the records point to;
            // records without a name are skipped.
            for (DWORD i = 0; i < count; ++i)
                if (info[i].pPrinterName)
                    names.emplace_back(info[i].pPrinterName);
            return names;
        }
        // Any error other than a short buffer, or a short buffer with no size given, ends the
        // attempts.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
            return std::nullopt;
        buffer.assign(needed, 0);
    }
    return std::nullopt;
}

PrinterHandle::PrinterHandle(void* handle)
    : m_handle(handle)
{
}

PrinterHandle::~PrinterHandle()
{
    ClosePrinter(m_handle);
}

std::unique_ptr<PrinterHandle> PrinterHandle::Open(const std::wstring& name)
{
    HANDLE handle = nullptr;
    // OpenPrinterW takes a non-const name pointer, so a writable copy is passed.
    std::wstring writable = name;
    if (!OpenPrinterW(writable.data(), &handle, nullptr) || !handle)
        return nullptr;
    return std::unique_ptr<PrinterHandle>(new PrinterHandle(handle));
}

// Same size-query loop as ListPrinters, at level 2; the four names are converted while the buffer
// still holds their strings.
std::optional<PrinterFacts> PrinterHandle::facts() const
{
    DWORD needed = 0;
    std::vector<BYTE> buffer;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (GetPrinterW(
                m_handle, 2, buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) {
            const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
            PrinterFacts facts;
            facts.printerName = ansiOf(info->pPrinterName);
            facts.portName = ansiOf(info->pPortName);
            facts.serverName = ansiOf(info->pServerName);
            facts.shareName = ansiOf(info->pShareName);
            return facts;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
            return std::nullopt;
        buffer.assign(needed, 0);
    }
    return std::nullopt;
}

// Describes the fields, flags and change filter that watchJobs hands to the spooler, so they can
// be checked without a printer.
JobWatchRequest JobWatch()
{
    JobWatchRequest request{};
    std::copy(JobFields.begin(), JobFields.end(), request.fields.begin());
    request.flags = JobWatchFlags;
    request.changeFilter = PRINTER_CHANGE_JOB;
    return request;
}

std::unique_ptr<ChangeHandle> PrinterHandle::watchJobs()
{
    JobOptions options(JobWatchFlags);
    HANDLE handle = FindFirstPrinterChangeNotification(m_handle, PRINTER_CHANGE_JOB, 0, &options.options);
    // Both INVALID_HANDLE_VALUE and null count as failure.
    if (handle == INVALID_HANDLE_VALUE || !handle)
        return nullptr;
    return std::unique_ptr<ChangeHandle>(new ChangeHandle(handle));
}

ChangeHandle::ChangeHandle(void* handle)
    : m_handle(handle)
{
}

ChangeHandle::~ChangeHandle()
{
    FindClosePrinterChangeNotification(m_handle);
}

WaitOutcome ChangeHandle::wait(void* stopEvent) const
{
    // The stop comes first: when both are set, stopping wins.
    const HANDLE handles[2] = {stopEvent, m_handle};
    // The wait has no limit. Any result other than the two signals, such as WAIT_FAILED or an
    // abandoned wait, is reported as Failed.
    switch (WaitForMultipleObjects(2, handles, FALSE, INFINITE)) {
    case WAIT_OBJECT_0:
        return WaitOutcome::Stopped;
    case WAIT_OBJECT_0 + 1:
        return WaitOutcome::Changed;
    default:
        return WaitOutcome::Failed;
    }
}

// Fetches the change bits and the queued notification block. A failed call gives nothing, while a
// missing or undecodable block leaves block empty with change still set.
std::optional<NotifyChange> ChangeHandle::next()
{
    NotifyChange result;
    DWORD change = 0;
    void* raw = nullptr;
    if (!FindNextPrinterChangeNotification(m_handle, &change, nullptr, &raw))
        return std::nullopt;
    result.change = change;
    result.block = takeBlock(raw);
    if (result.block && result.block->discarded) {
        // What was dropped is only had again as the whole current state.
        JobOptions refresh(PRINTER_NOTIFY_OPTIONS_REFRESH);
        // The refresh call's change bits are dropped; the result keeps those of the first call.
        DWORD ignored = 0;
        raw = nullptr;
        if (FindNextPrinterChangeNotification(m_handle, &ignored, &refresh.options, &raw))
            result.block = takeBlock(raw);
        else
            result.block.reset();
    }
    return result;
}

// ---- Single instance -----------------------------------------------------

NamedMutex::NamedMutex(std::wstring name)
{
    // A backslash would name another namespace.
    std::replace(name.begin(), name.end(), L'\\', L'_');
    // For example CorvessaTest\Instance-42 becomes Local\CorvessaTest_Instance-42, a single name
    // in the session namespace.
    m_name = L"Local\\" + name;
}

NamedMutex::~NamedMutex()
{
    release();
}

NamedMutex::Result NamedMutex::acquire(std::uint32_t& error)
{
    error = 0;
    // Holding it already returns Acquired without another kernel call, so repeated calls do not
    // stack ownership.
    if (m_handle)
        return Result::Acquired;
    // Asks for initial ownership; GetLastError is read at once, before CloseHandle can change it.
    HANDLE handle = CreateMutexW(nullptr, TRUE, m_name.c_str());
    const DWORD last = GetLastError();
    // When the mutex existed already, the call does not grant ownership, so the extra handle is
    // closed and the lock counts as held elsewhere.
    if (handle && last == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return Result::HeldElsewhere;
    }
    if (!handle) {
        // Made by another account in this session: it exists, so it is held.
        if (last == ERROR_ACCESS_DENIED)
            return Result::HeldElsewhere;
        error = last;
        return Result::Failed;
    }
    m_handle = handle;
    return Result::Acquired;
}

void NamedMutex::release()
{
    // A second call does nothing once the handle is gone; the destructor calls it too.
    if (!m_handle)
        return;
    ReleaseMutex(m_handle);
    CloseHandle(m_handle);
    m_handle = nullptr;
}

// ---- Autorun -------------------------------------------------------------

bool SetRunValue(const std::wstring& name, const std::wstring& executablePath)
{
    // A quote cannot be in a Windows path and would break the quoting.
    if (name.empty() || executablePath.empty() || executablePath.find(L'"') != std::wstring::npos
        || name.find(L'\0') != std::wstring::npos || executablePath.find(L'\0') != std::wstring::npos)
        return false;
    HKEY key = nullptr;
    // Creates the Run key if it is missing, opened only for setting values.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, RunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return false;
    // Stored in quotes so a path with spaces, such as C:\Program Files\Corvessa\agent.exe, starts
    // as one program.
    const std::wstring value = L"\"" + executablePath + L"\"";
    // The size is in bytes and counts the terminator: a 10-character value is 22 bytes.
    const LONG status = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool DeleteRunValue(const std::wstring& name)
{
    if (name.empty() || name.find(L'\0') != std::wstring::npos)
        return false;
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, RunKey, 0, KEY_SET_VALUE, &key);
    // A missing key, like a missing value below, counts as success, so deleting twice succeeds.
    if (opened == ERROR_FILE_NOT_FOUND)
        return true;
    if (opened != ERROR_SUCCESS)
        return false;
    const LONG status = RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

std::optional<std::wstring> ReadRunValue(const std::wstring& name)
{
    DWORD bytes = 0;
    // The first read only sizes the value in bytes, and RRF_RT_REG_SZ restricts both reads to
    // plain strings. A value that grew between the reads makes the second one fail and gives
    // nothing.
    if (RegGetValueW(HKEY_CURRENT_USER, RunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS
        || bytes == 0)
        return std::nullopt;
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, RunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &bytes)
        != ERROR_SUCCESS)
        return std::nullopt;
    // Drops the terminator that was counted in bytes, and anything after the first NUL.
    value.resize(std::wcslen(value.c_str()));
    return value;
}

// ---- Special folders -----------------------------------------------------

std::wstring WithoutTrailingSeparator(std::wstring path)
{
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) {
        if (path.size() == 3 && path[1] == L':')
            break; // "C:\" is a folder, "C:" is not
        if (path.size() == 1)
            break;
        path.pop_back();
    }
    return path;
}

namespace {
// Plain folder numbers only: the flag bits above them would have the shell
// create folders or skip checks on the caller's behalf.
bool isPlainFolderNumber(int csidl)
{
    return csidl >= 0 && csidl <= 0xFF;
}
} // namespace

std::wstring FolderPath(int csidl)
{
    if (!isPlainFolderNumber(csidl))
        return {};
    wchar_t buffer[MAX_PATH] = {};
    // Asks for the folder's current location rather than its default one.
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer)))
        return {};
    return WithoutTrailingSeparator(buffer);
}

std::wstring SpecialFolderPath(int csidl)
{
    if (!isPlainFolderNumber(csidl))
        return {};
    wchar_t buffer[MAX_PATH] = {};
    // Same result through the older shell call, with folder creation off.
    if (!SHGetSpecialFolderPathW(nullptr, buffer, csidl, FALSE))
        return {};
    return WithoutTrailingSeparator(buffer);
}

// ---- Processes -----------------------------------------------------------

std::wstring ExecutablePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        // A length equal to the buffer size means the path was cut, so the buffer doubles: 260,
        // 520 and on to 33280 characters. A path still cut at that size gives an empty string.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= 32768)
            return {};
        path.resize(path.size() * 2);
    }
}

std::wstring ResolveShell(const std::wstring& shell)
{
    // A shell given with any separator is used as is. A bare name is taken from the system
    // directory, never from the search path, so cmd.exe becomes the system folder's copy. An empty
    // string means the directory could not be read.
    if (shell.find_first_of(L"\\/") != std::wstring::npos)
        return shell;
    wchar_t system[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return {};
    return std::wstring(system, length) + L"\\" + shell;
}

namespace {

// Shared with the reader thread; RunCaptured reads output only after that thread has ended.
struct PipeReader {
    HANDLE pipe;
    std::string output;
};

DWORD WINAPI readAll(void* context)
{
    auto* reader = static_cast<PipeReader*>(context);
    char chunk[4096];
    DWORD got = 0;
    // Stops once ReadFile fails, as it does when every write end of the pipe is closed, or when it
    // returns no bytes.
    while (ReadFile(reader->pipe, chunk, sizeof chunk, &got, nullptr) && got > 0)
        reader->output.append(chunk, got);
    return 0;
}

} // namespace

// Returns nothing only when setup fails or the reader thread cannot start. Once the command has
// run, whatever it wrote is returned, even when the time limit ended it.
std::optional<std::string> RunCaptured(const std::wstring& shell, const std::wstring& command, std::uint32_t timeoutMs)
{
    const std::wstring program = ResolveShell(shell);
    if (program.empty() || command.find(L'\0') != std::wstring::npos)
        return std::nullopt;
    // /D: no AutoRun commands of the user's; /S: the outer quotes are taken
    // off and the rest runs exactly as given.
    std::wstring line = L"\"" + program + L"\" /D /S /C \"" + command + L"\"";

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readRaw = nullptr;
    HANDLE writeRaw = nullptr;
    if (!CreatePipe(&readRaw, &writeRaw, &inherit, 0))
        return std::nullopt;
    Handle readEnd(readRaw);
    Handle writeEnd(writeRaw);
    // Of the pipe, only the write end is left inheritable for the child.
    SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
    // The NUL device as input gives a command that reads input its end at once, so nothing waits
    // on a prompt.
    Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!input.h)
        return std::nullopt;

    // Only these two handles go to the child: a pipe end inherited by a
    // command another thread starts at the same time would keep this pipe
    // open after our command has ended.
    HANDLE inherited[2] = {input.h, writeEnd.h};
    SIZE_T attributeBytes = 0;
    // This first call only reports how many bytes a list of one attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
    std::vector<BYTE> attributeStore(attributeBytes);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes))
        return std::nullopt;
    const bool listed = UpdateProcThreadAttribute(
        attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = input.h;
    startup.StartupInfo.hStdOutput = writeEnd.h;
    startup.StartupInfo.hStdError = writeEnd.h;
    // If the handle list could not be set, the child inherits every inheritable handle of this
    // process instead.
    startup.lpAttributeList = listed ? attributes : nullptr;

    // The job ends the command's whole tree at a time-out, and anything left
    // behind when the job handle closes.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job.h) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        // Without the kill-on-close limit the job is dropped, and only the process itself can be
        // ended.
        if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
            job.reset();
    }

    PROCESS_INFORMATION process{};
    // Started suspended so it is inside the job before it can start anything of its own.
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT
        | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL started = CreateProcessW(
        program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup.StartupInfo, &process);
    // Released whether or not the process started.
    DeleteProcThreadAttributeList(attributes);
    if (!started)
        return std::nullopt;
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);
    // Inside a job that allows no other (older systems) the command still
    // runs; only its own process can be ended then.
    const bool inJob = job.h && AssignProcessToJobObject(job.h, processHandle.h);
    ResumeThread(threadHandle.h);
    // The parent's copies are closed at once: the reader sees end of output only when no write end
    // is left open anywhere.
    writeEnd.reset();
    input.reset();

    PipeReader reader{readEnd.h, {}};
    Handle readerThread(CreateThread(nullptr, 0, readAll, &reader, 0, nullptr));
    if (!readerThread.h) {
        if (inJob)
            TerminateJobObject(job.h, 1);
        else
            TerminateProcess(processHandle.h, 1);
        return std::nullopt;
    }

    // One deadline spans both waits: with 1500 ms and a process that ran 400 ms, the reader is
    // left about 1100 ms.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    const auto remaining = [deadline]() -> DWORD {
        const ULONGLONG now = GetTickCount64();
        // Clamped to zero once passed, so a late wait only polls instead of wrapping around.
        return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    };
    const auto endAll = [&] {
        if (inJob)
            TerminateJobObject(job.h, 1);
        else
            TerminateProcess(processHandle.h, 1);
    };
    // A process still running at the deadline is ended, together with its tree when it is inside
    // the job.
    if (WaitForSingleObject(processHandle.h, remaining()) != WAIT_OBJECT_0)
        endAll();
    // Something the command started may still hold the pipe open.
    if (WaitForSingleObject(readerThread.h, remaining()) != WAIT_OBJECT_0) {
        endAll();
        // If ending the tree did not close the pipe within 5 s, the blocked read is cancelled so
        // the thread ends before output is taken.
        if (WaitForSingleObject(readerThread.h, 5000) != WAIT_OBJECT_0) {
            CancelSynchronousIo(readerThread.h);
            WaitForSingleObject(readerThread.h, INFINITE);
        }
    }
    // Everything gathered so far, including what came before a forced end.
    return std::move(reader.output);
}

// ---- Host ----------------------------------------------------------------

std::string ComputerName()
{
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // The size is in characters and counts the terminator.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(buffer, &size))
        return {};
    return ansiOf(buffer);
}

bool InternetConnected()
{
    // Only the yes-or-no answer is kept; the connection kind in flags is dropped.
    DWORD flags = 0;
    return InternetGetConnectedState(&flags, 0) != FALSE;
}

std::string LookupIPv4(const std::string& name)
{
    // Asks for IPv4 answers only and gives the first in dotted text. Any failure, including a NUL
    // in the name or Winsock not starting, gives an empty string.
    if (name.empty() || name.find('\0') != std::string::npos)
        return {};
    WinsockSession winsock;
    if (!winsock.ok)
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // With a socket type set, each address comes back once instead of once per protocol.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    std::string address;
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text))
        address = text;
    freeaddrinfo(result);
    return address;
}

std::string ReverseLookupIPv4(const std::string& address)
{
    if (address.find('\0') != std::string::npos)
        return {};
    WinsockSession winsock;
    if (!winsock.ok)
        return {};
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    // inet_pton accepts only a four-part dotted address, so text like 127.0.0.1.5 is refused.
    if (inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1)
        return {};
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes a missing name an error instead of echoing the number back.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress, host, sizeof host, nullptr,
            0, NI_NAMEREQD)
        != 0)
        return {};
    return host;
}

std::string ReverseLookupAddress(const std::string& address)
{
    if (address.empty() || address.find('\0') != std::string::npos)
        return {};
    WinsockSession winsock;
    if (!winsock.ok)
        return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Accepts IPv4 or IPv6 text, and AI_NUMERICHOST keeps a host name given here from being
    // resolved.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &result) != 0 || !result)
        return {};
    char host[NI_MAXHOST] = {};
    const bool found
        = getnameinfo(result->ai_addr, int(result->ai_addrlen), host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0;
    freeaddrinfo(result);
    return found ? std::string(host) : std::string();
}

// ---- Stop signal ---------------------------------------------------------

void* CreateStopEvent()
{
    // Manual-reset and initially clear: once set, it stays set for every waiter. Null on failure,
    // which the other stop calls accept as a no-op or a false result.
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void SetStopEvent(void* event)
{
    if (event)
        SetEvent(event);
}

bool WaitStopEvent(void* event, long long timeoutMs)
{
    if (!event)
        return false;
    // Negative means wait forever. Larger values are capped at 0x7FFFFFFF ms, so a big count
    // cannot be truncated to INFINITE or to a short wait in the 32-bit cast.
    const DWORD ms = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(std::min<long long>(timeoutMs, 0x7FFFFFFF));
    return WaitForSingleObject(event, ms) == WAIT_OBJECT_0;
}

void CloseStopEvent(void* event)
{
    if (event)
        CloseHandle(event);
}

} // namespace corvessa::win32
