// The Win32 wrappers against a real Windows API (Wine in CI): named mutex,
// Run value, special folders, captured commands and their time limit.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "check.h"
#include "platform/windows/win32api.h"

using namespace corvessa::win32;

namespace {

// The process id in the name keeps test runs happening at the same time from sharing mutexes or
// Run values.
std::wstring uniqueName(const wchar_t* base)
{
    return std::wstring(base) + L"-" + std::to_wstring(GetCurrentProcessId());
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// The sleeper holds a mutex of this name while it lives: a wait on it ends
// as abandoned when the sleeper is ended, and times out while it lives.
std::wstring sleeperMutex(const wchar_t* tag)
{
    return uniqueName(L"Local\\CorvessaSleeper-") + tag;
}

// Opening fails once no handle is left, which counts as ended. Otherwise the wait succeeds when
// the ended holder left the mutex abandoned, and times out after 3 seconds while the sleeper still
// holds it.
bool sleeperEnded(const std::wstring& mutexName)
{
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, mutexName.c_str());
    if (!mutex)
        return true; // no handle left anywhere
    const DWORD result = WaitForSingleObject(mutex, 3000);
    CloseHandle(mutex);
    return result == WAIT_ABANDONED || result == WAIT_OBJECT_0;
}

} // namespace

TEST_CASE("The named mutex is had once per session, and again after release")
{
    const std::wstring name = uniqueName(L"CorvessaTest\\Instance");
    NamedMutex first(name);
    NamedMutex second(name);
    std::uint32_t error = 0;
    CHECK(first.fullName().rfind(L"Local\\", 0) == 0);
    CHECK(first.fullName().find(L'\\', 6) == std::wstring::npos);
    CHECK(first.acquire(error) == NamedMutex::Result::Acquired);
    CHECK(first.isHeld());
    CHECK(first.acquire(error) == NamedMutex::Result::Acquired);
    CHECK(second.acquire(error) == NamedMutex::Result::HeldElsewhere);
    CHECK(!second.isHeld());
    first.release();
    CHECK(!first.isHeld());
    CHECK(second.acquire(error) == NamedMutex::Result::Acquired);
}

// Deleting an absent value still succeeds; a quote in the path or an empty name is refused before
// the registry is touched.
TEST_CASE("The Run value holds the quoted path and goes again")
{
    const std::wstring name = uniqueName(L"CorvessaTest");
    const std::wstring path = L"C:\\Program Files\\Corvessa\\agent.exe";
    CHECK(SetRunValue(name, path));
    const auto value = ReadRunValue(name);
    CHECK(value && *value == L"\"" + path + L"\"");
    CHECK(DeleteRunValue(name));
    CHECK(!ReadRunValue(name));
    CHECK(DeleteRunValue(name)); // already gone
    CHECK(!SetRunValue(name, L"C:\\a\"b.exe"));
    CHECK(!SetRunValue(L"", path));
    CHECK(!ReadRunValue(name));
}

// Numbers outside 0..0xFF are refused before the shell is asked; 254 passes that range check, so
// its empty result comes from the shell call.
TEST_CASE("Special folders by number, without a trailing separator")
{
    for (const int csidl : {5, 16, 26, 28, 35}) {
        const std::wstring path = FolderPath(csidl);
        if (path.empty()) {
            corvessa::check::fail(__FILE__, __LINE__, "no folder " + std::to_string(csidl));
            continue;
        }
        CHECK(path.back() != L'\\');
        CHECK(SpecialFolderPath(csidl) == path);
    }
    const DWORD attributes = GetFileAttributesW(FolderPath(26).c_str());
    CHECK(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
    for (const int unknown : {254, -1, 0x8000 | 26, 0x4000 | 5}) {
        CHECK(FolderPath(unknown).empty());
        CHECK(SpecialFolderPath(unknown).empty());
    }
    struct Row {
        const wchar_t* in;
        const wchar_t* out;
    };
    for (const Row& row : {Row{L"C:\\Users\\x\\", L"C:\\Users\\x"}, Row{L"C:\\", L"C:\\"}, Row{L"C:\\a\\\\", L"C:\\a"},
             Row{L"\\", L"\\"}, Row{L"", L""}})
        CHECK(WithoutTrailingSeparator(row.in) == row.out);
}

// Standard output and standard error share one pipe. An unknown shell or a NUL in the command
// gives no result, not empty output.
TEST_CASE("A command's output and errors come back together")
{
    const auto plain = RunCaptured(L"cmd.exe", L"echo hello", 20000);
    REQUIRE(plain);
    CHECK_EQ(*plain, std::string("hello\r\n"));
    const auto both = RunCaptured(L"cmd.exe", L"echo out& echo err 1>&2", 20000);
    REQUIRE(both);
    CHECK(contains(*both, "out"));
    CHECK(contains(*both, "err"));
    // The command text goes to the interpreter as it is, quotes and all.
    const auto quoted = RunCaptured(L"cmd.exe", L"echo \"a  b\"& echo c", 20000);
    REQUIRE(quoted);
    CHECK(contains(*quoted, "\"a  b\""));
    CHECK(contains(*quoted, "c"));
    CHECK(!RunCaptured(L"no-such-shell.exe", L"echo x", 2000));
    CHECK(!RunCaptured(L"cmd.exe", std::wstring(L"echo a\0b", 8), 2000));
}

// Input is the NUL device, so set /p meets end of input at once; the 15-second bound would catch a
// prompt that sat until the 20-second limit.
TEST_CASE("A command gets no input: a prompt does not wait")
{
    const ULONGLONG start = GetTickCount64();
    const auto output = RunCaptured(L"cmd.exe", L"set /p answer=question? & echo after", 20000);
    REQUIRE(output);
    CHECK(contains(*output, "after"));
    CHECK(GetTickCount64() - start < 15000);
}

// cmd prints early and then starts this executable in sleeper mode, which prints sleeping and
// sleeps 60 s. At 1500 ms the job ends both, so late never appears and the call returns in well
// under 5 s.
TEST_CASE("A command past its time is ended with what it started, and what it printed is kept")
{
    const std::wstring self = ExecutablePath();
    REQUIRE(!self.empty());
    // The sleeper is a grandchild that holds the output pipe: only ending the
    // whole tree lets the read finish.
    const std::wstring mutex = sleeperMutex(L"a");
    const std::wstring command = L"echo early& \"" + self + L"\" --sleep 60000 " + mutex;
    const ULONGLONG start = GetTickCount64();
    const auto output = RunCaptured(L"cmd.exe", command, 1500);
    const ULONGLONG took = GetTickCount64() - start;
    REQUIRE(output);
    CHECK(contains(*output, "early"));
    CHECK(contains(*output, "sleeping"));
    CHECK(!contains(*output, "late"));
    CHECK(took >= 1400);
    CHECK(took < 5000);
    CHECK(sleeperEnded(mutex));
    std::printf("  time-out of 1500 ms came back after %llu ms\n", static_cast<unsigned long long>(took));
}

// start /b lets cmd finish at once while the sleeper keeps the pipe open, so the read runs to the
// 2000 ms limit before the job ends the sleeper.
TEST_CASE("Something left running after the command ended is ended at the time limit")
{
    const std::wstring self = ExecutablePath();
    const std::wstring mutex = sleeperMutex(L"b");
    const std::wstring command = L"start /b \"\" \"" + self + L"\" --sleep 60000 " + mutex + L" & echo parent done";
    const ULONGLONG start = GetTickCount64();
    const auto output = RunCaptured(L"cmd.exe", command, 2000);
    const ULONGLONG took = GetTickCount64() - start;
    REQUIRE(output);
    CHECK(contains(*output, "parent done"));
    CHECK(contains(*output, "sleeping"));
    CHECK(!contains(*output, "late"));
    CHECK(took < 5000);
    CHECK(sleeperEnded(mutex));
}

// The event is manual-reset: after one set, a zero wait and an unlimited wait (-1) both return at
// once.
TEST_CASE("The stop event stays set once set")
{
    void* event = CreateStopEvent();
    REQUIRE(event);
    CHECK(!WaitStopEvent(event, 50));
    SetStopEvent(event);
    CHECK(WaitStopEvent(event, 0));
    CHECK(WaitStopEvent(event, -1));
    CloseStopEvent(event);
}

TEST_CASE("The job watch asks for the nine fields in their order, with the refresh flag")
{
    const JobWatchRequest request = JobWatch();
    // Machine, user, document, total pages, total bytes, bytes printed,
    // pages printed, status, device mode.
    const std::array<std::uint16_t, 9> expected = {1, 3, 13, 20, 22, 23, 21, 10, 9};
    CHECK(request.fields == expected);
    CHECK(request.flags == 1u);
    CHECK(request.changeFilter == 0xFF00u);
}

// An empty name, an embedded NUL, and text that is not a four-part dotted address each give an
// empty string.
TEST_CASE("Host facts")
{
    CHECK(!ComputerName().empty());
    CHECK(ExecutablePath().find(L"test_win32api") != std::wstring::npos);
    CHECK(LookupIPv4("").empty());
    CHECK(LookupIPv4(std::string("local\0host", 10)).empty());
    CHECK(ReverseLookupIPv4("127.0.0.1.5").empty());
    CHECK(ReverseLookupIPv4("not an address").empty());
    CHECK(ListPrinters().has_value());
    (void)InternetConnected(); // no network to compare with here
}

int main(int argc, char** argv)
{
    // The sleeper the time-limit cases start: prints "late" if never ended.
    if (argc == 4 && std::string(argv[1]) == "--sleep") {
        // The mutex name arrives as an ANSI argument; the length counts the terminator, and a
        // failed conversion still leaves a one-character buffer.
        const int length = MultiByteToWideChar(CP_ACP, 0, argv[3], -1, nullptr, 0);
        std::wstring name(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
        MultiByteToWideChar(CP_ACP, 0, argv[3], -1, name.data(), length);
        // Created already owned, so ending this process abandons the mutex, which is what
        // sleeperEnded looks for.
        HANDLE held = CreateMutexW(nullptr, TRUE, name.c_str());
        std::printf("sleeping\n");
        // Flushed so sleeping reaches the pipe before the process can be ended.
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::atoi(argv[2])));
        CloseHandle(held);
        std::printf("late\n");
        return 0;
    }
    return corvessa::check::runAll();
}
