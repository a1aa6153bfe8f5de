#!/usr/bin/env bash
# Sets up and runs the whole test suite:
#   1. the cheap checks, first, so that a slip fails in seconds: formatting,
#      every connection has a context object, shellcheck over the scripts,
#      every link of the Markdown files resolves,
#   2. warnings-as-errors build + every test,
#   3. the Debian package made from that build and checked (scripts/check-package.sh),
#   4. clang-tidy over the C++ files the change touches (TIDY=1: the whole tree),
#   5. the same tests built with AddressSanitizer + UndefinedBehaviorSanitizer,
#   6. the threaded units (printer monitor, CUPS adapter, exchange, console) built with ThreadSanitizer,
#   7. the libFuzzer targets, each for a bounded time,
#   8. the Windows layer cross-compiled with mingw-w64, its tests under Wine.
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

step "cheap checks"
cd "$ROOT"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
echo "formatting: ok"
# Every connection names a context object (Qt 6.7+ enforces it itself).
git ls-files '*.cpp' '*.h' | xargs /usr/bin/python3 "$ROOT/scripts/check-connects.py"
echo "connections: ok"
git ls-files '*.sh' | xargs shellcheck -x -S warning
echo "shellcheck: ok"
/usr/bin/python3 "$ROOT/scripts/check-links.py"

step "build and test (warnings as errors)"
"$ROOT/scripts/build.sh" "$OUT/release" -DCORVESSA_WERROR=ON
ctest --test-dir "$OUT/release" --parallel "$TEST_JOBS" --timeout 300

step "Debian package"
"$ROOT/scripts/check-package.sh" "$OUT/release"

# The files the change touches: since TIDY_BASE, else since where this
# branch left origin/main, else the last commit's (a clone of main itself).
# The whole tree takes some 13 minutes on two cores: TIDY=1.
if [ "${TIDY:-0}" = 1 ]; then
  step "clang-tidy, the whole tree"
  "$ROOT/scripts/tidy.sh" "$OUT/release"
else
  step "clang-tidy, the files the change touches"
  base="${TIDY_BASE:-}"
  if [ -z "$base" ] && base="$(git -C "$ROOT" merge-base HEAD origin/main 2>/dev/null)" \
      && [ "$base" = "$(git -C "$ROOT" rev-parse HEAD)" ]; then
    base=""
  fi
  if [ -z "$base" ] && git -C "$ROOT" rev-parse -q --verify HEAD~1 >/dev/null; then
    base="HEAD~1"
  fi
  if [ -n "$base" ]; then
    changed="$(git -C "$ROOT" diff --name-only --diff-filter=AMR "$base" HEAD -- '*.cpp')"
  else
    changed="$(git -C "$ROOT" ls-files '*.cpp')"
  fi
  changed="$(for f in $changed; do [ -f "$ROOT/$f" ] && echo "$f"; done)"
  if [ -z "$changed" ]; then
    echo "tidy: no C++ file changed"
  else
    echo "tidy: $(wc -w <<<"$changed") files"
    "$ROOT/scripts/tidy.sh" "$OUT/release" "^$ROOT/($(tr '\n' '|' <<<"$changed" | sed 's/|$//; s/\./\\./g'))\$"
  fi
fi

step "screenshots of the agent under Xvfb"
"$ROOT/scripts/screenshots.sh" "$OUT/release" "$OUT/screenshots"

step "build and test with AddressSanitizer + UndefinedBehaviorSanitizer"
# As a unity build, the one scripts/run.sh makes: it is quicker, and a name
# that two files of one target both define fails here, not on a user's run.
BUILD_TYPE=Debug "$ROOT/scripts/build.sh" "$OUT/asan" -DCORVESSA_WERROR=ON -DCORVESSA_SANITIZE=address,undefined \
  -DCORVESSA_BENCH=OFF -DCMAKE_UNITY_BUILD=ON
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
# looker, the store pool and tallies shared between stores, the directory's sync thread. die_after_fork=0: the PostgreSQL variants start
# their private cluster while a server's threads run; the child only execs.
TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1 die_after_fork=0 suppressions=$ROOT/tests/tsan.supp" \
  ctest --test-dir "$OUT/tsan" -R 'ConsoleTest|ConsoleTls|LiveFeed|SignInThrottle|SessionStore|ConsoleSignIn|KnownDevice|ConsoleLimits|StatementPdf.SeveralThreads|PricesTest|DirectorySchedule' --parallel "$JOBS" \
  --timeout 600

step "fuzz targets, ${FUZZ_SECONDS} s each"
BUILD_TARGETS=corvessa_fuzz_targets "$ROOT/scripts/build.sh" "$OUT/fuzz" -DCORVESSA_FUZZ=ON -DCORVESSA_GUI=OFF -DCORVESSA_TESTS=OFF \
  -DCORVESSA_FUZZ_SECONDS="$FUZZ_SECONDS"
# Each target runs on one core.
ctest --test-dir "$OUT/fuzz" --parallel "$JOBS" --timeout $((FUZZ_SECONDS * 4 + 60))

step "Windows layer: mingw-w64 cross build, tests under Wine"
JOBS="$JOBS" "$ROOT/scripts/test-windows.sh" "$OUT/windows"

