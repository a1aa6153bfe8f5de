#!/usr/bin/env bash
# Sets up and runs the whole test suite:
#   1. warnings-as-errors build + every test,
#   2. the Debian package made from that build and checked (scripts/check-package.sh),
#   3. the same tests built with AddressSanitizer + UndefinedBehaviorSanitizer,
#   4. the threaded units (printer monitor, CUPS adapter, exchange, console) built with ThreadSanitizer,
#   5. the libFuzzer targets, each for a bounded time,
#   6. the Windows layer cross-compiled with mingw-w64, its tests under Wine,
#   7. the formatting check and the check that every connection has a context object,
#   8. with TIDY=1, clang-tidy over the tree (scripts/tidy.sh).
# Exits non-zero when any step fails.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="${TEST_BUILD_ROOT:-$ROOT/build-test}"
FUZZ_SECONDS="${FUZZ_SECONDS:-30}"
JOBS="$(nproc)"
# Most tests wait on processes, sockets and displays more than they compute:
# two per core finish sooner (release 5:40 -> 4:23, ASan 8:37 -> 6:52 here).
TEST_JOBS=$((JOBS * 2))
export CTEST_OUTPUT_ON_FAILURE=1

step() { printf '\n==== %s (%s)\n' "$1" "$(date +%T)"; }

step "setup"
"$ROOT/scripts/setup.sh"

step "build and test (warnings as errors)"
"$ROOT/scripts/build.sh" "$OUT/release" -DCORVESSA_WERROR=ON
ctest --test-dir "$OUT/release" --parallel "$TEST_JOBS" --timeout 300

step "Debian package"
"$ROOT/scripts/check-package.sh" "$OUT/release"

step "screenshots of the agent under Xvfb"
"$ROOT/scripts/screenshots.sh" "$OUT/release" "$OUT/screenshots"

step "build and test with AddressSanitizer + UndefinedBehaviorSanitizer"
BUILD_TYPE=Debug "$ROOT/scripts/build.sh" "$OUT/asan" -DCORVESSA_WERROR=ON -DCORVESSA_SANITIZE=address,undefined \
  -DCORVESSA_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --test-dir "$OUT/asan" --parallel "$TEST_JOBS" --timeout 600

step "threaded units built with ThreadSanitizer"
# Only the tests this step runs are built.
BUILD_TARGETS=corvessa_threaded_tests BUILD_TYPE=Debug "$ROOT/scripts/build.sh" "$OUT/tsan" -DCORVESSA_WERROR=ON \
  -DCORVESSA_SANITIZE=thread -DCORVESSA_GUI=OFF -DCORVESSA_BENCH=OFF
# die_after_fork=0: the test processes fork cupsd and dbus-daemon while their
# event threads run; each child only execs, it runs no instrumented code.
TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1 die_after_fork=0 suppressions=$ROOT/tests/tsan.supp" \
  ctest --test-dir "$OUT/tsan" -L 'monitor|engine|exchange|cups' --parallel "$JOBS" --timeout 600
# The console: connection threads, the connection watch, the live feed's
# looker and the store pool. die_after_fork=0: the PostgreSQL variants start
# their private cluster while a server's threads run; the child only execs.
TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1 die_after_fork=0 suppressions=$ROOT/tests/tsan.supp" \
  ctest --test-dir "$OUT/tsan" -R 'ConsoleTest|ConsoleTls|LiveFeed|SignInThrottle|SessionStore|ConsoleSignIn|KnownDevice|ConsoleLimits' --parallel "$JOBS" \
  --timeout 600

step "fuzz targets, ${FUZZ_SECONDS} s each"
BUILD_TARGETS=corvessa_fuzz_targets "$ROOT/scripts/build.sh" "$OUT/fuzz" -DCORVESSA_FUZZ=ON -DCORVESSA_GUI=OFF -DCORVESSA_TESTS=OFF \
  -DCORVESSA_FUZZ_SECONDS="$FUZZ_SECONDS"
# Each target runs on one core.
ctest --test-dir "$OUT/fuzz" --parallel "$JOBS" --timeout $((FUZZ_SECONDS * 4 + 60))

step "Windows layer: mingw-w64 cross build, tests under Wine"
JOBS="$JOBS" "$ROOT/scripts/test-windows.sh" "$OUT/windows"

step "formatting"
cd "$ROOT"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
echo "formatting: ok"
# Every connection names a context object (Qt 6.7+ enforces it itself).
git ls-files '*.cpp' '*.h' | xargs /usr/bin/python3 "$ROOT/scripts/check-connects.py"
echo "connections: ok"

# clang-tidy over the whole tree takes about 13 minutes on two cores, more
# than CI's time allows on top of the rest: TIDY=1 adds it.
if [ "${TIDY:-0}" = 1 ]; then
  step "clang-tidy"
  "$ROOT/scripts/tidy.sh" "$OUT/release"
fi
