/*
 * Provides a minimal self-registering test harness. TEST_CASE defines a static function together
 * with a static Register object, whose constructor appends the function to a process-wide list
 * before main runs. The checking macros report through fail, which prints file and line and bumps
 * one global failure counter. runAll executes the cases in registration order and judges each one
 * by whether that counter moved while its body ran.
 */
#pragma once

// A few lines of test harness for the executables that run under Wine,
// where GoogleTest is not built: cases by name, checks that count, and the
// closing "N passed, N failed" line.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace corvessa::check {

struct Case {
    const char* name;
    std::function<void()> body;
};

// A function-local static is built on first use, so a Register constructed during static
// initialisation never finds the list unconstructed.
inline std::vector<Case>& cases()
{
    static std::vector<Case> all;
    return all;
}

// One counter for the whole run; runAll reads it before and after each body instead of resetting
// it.
inline int& failures()
{
    static int count = 0;
    return count;
}

struct Register {
    Register(const char* name, std::function<void()> body)
    {
        cases().push_back({name, std::move(body)});
    }
};

inline void fail(const char* file, int line, const std::string& what)
{
    std::printf("  %s:%d: %s\n", file, line, what.c_str());
    ++failures();
}

// Runs every case; a case passes when none of its checks failed.
inline int runAll()
{
    int passed = 0;
    int failed = 0;
    for (const Case& c : cases()) {
        const int before = failures();
        c.body();
        const bool ok = failures() == before;
        std::printf("[%s] %s\n", ok ? "  OK  " : " FAIL ", c.name);
        (ok ? passed : failed)++;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    // Exit code 0 needs no failed case and at least one passed: 3 passed and 0 failed gives 0, but
    // an empty registry with 0 passed and 0 failed gives 1.
    return failed == 0 && passed > 0 ? 0 : 1;
}

} // namespace corvessa::check

#define CHECK_CAT2(a, b) a##b
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
#define TEST_CASE(name)                                                                                                \
    static void CHECK_CAT(testBody, __LINE__)();                                                                       \
    static const corvessa::check::Register CHECK_CAT(testRegister, __LINE__)(name, CHECK_CAT(testBody, __LINE__));     \
    static void CHECK_CAT(testBody, __LINE__)()
// The do/while(0) makes each macro a single statement, so it behaves under an unbraced if/else.
#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            corvessa::check::fail(__FILE__, __LINE__, "CHECK(" #condition ")");                                        \
    } while (0)
// Only the expression text is printed on failure, never the values; both operands must be
// comparable with ==.
#define CHECK_EQ(actual, expected)                                                                                     \
    do {                                                                                                               \
        if (!((actual) == (expected)))                                                                                 \
            corvessa::check::fail(__FILE__, __LINE__, "CHECK_EQ(" #actual ", " #expected ")");                         \
    } while (0)
// Stops the case when a check it depends on failed.
#define REQUIRE(condition)                                                                                             \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            corvessa::check::fail(__FILE__, __LINE__, "REQUIRE(" #condition ")");                                      \
            return;                                                                                                    \
        }                                                                                                              \
    } while (0)
