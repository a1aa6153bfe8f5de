#!/usr/bin/env bash
# Runs every benchmark once and prints one Markdown table of the figures.
# Usage: bench/run_all.sh [BUILD_DIR]
#   BUILD_DIR defaults to build-bench/; a folder without a CMake cache is
#   configured as a Release build. Only the benchmark programs (and what they
#   need) are built, with BENCH_JOBS parallel jobs (default 2).
# Sizes (environment): WAIT_MS (3000), EXCHANGES (2000), ENGINE_JOBS (1000),
#   JOBLIST_JOBS (100000), CUPS_JOBS (50), CUPS_IDLE_S (30), CUPS_LP_RUNS (20), BACKEND_AGENTS (200),
#   BACKEND_ROUNDS (10), CONSOLE_REPORTS (1000000), PDF_PAGES (1000), STREAM_PAGES (40),
#   DIRECTORY_PEOPLE (5000; "5000,50000" adds the larger directory, about 20 s more).
# Each benchmark's own output is kept in BUILD_DIR/bench-logs/. A benchmark
# that cannot run here (no cupsd, say) shows as "n/a" and the script ends
# non-zero.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build-bench}"
JOBS="${BENCH_JOBS:-2}"
WAIT_MS="${WAIT_MS:-3000}"
EXCHANGES="${EXCHANGES:-2000}"
ENGINE_JOBS="${ENGINE_JOBS:-1000}"
JOBLIST_JOBS="${JOBLIST_JOBS:-100000}"
CUPS_JOBS="${CUPS_JOBS:-50}"
CUPS_IDLE_S="${CUPS_IDLE_S:-30}"
CUPS_LP_RUNS="${CUPS_LP_RUNS:-20}"
BACKEND_AGENTS="${BACKEND_AGENTS:-200}"
BACKEND_ROUNDS="${BACKEND_ROUNDS:-10}"
CONSOLE_REPORTS="${CONSOLE_REPORTS:-1000000}"
PDF_PAGES="${PDF_PAGES:-1000}"
STREAM_PAGES="${STREAM_PAGES:-40}"
DIRECTORY_PEOPLE="${DIRECTORY_PEOPLE:-5000}"

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
BENCHES=(bench_exchange_wait bench_exchange_rate bench_engine_rate bench_joblist bench_monitor_cups bench_server_backends bench_console bench_pagecount bench_directory)
# Only the targets this configuration has (no CUPS development files: no
# bench_monitor_cups, and so on).
TARGETS=()
known="$(cmake --build "$BUILD" --target help 2>/dev/null)"
for b in "${BENCHES[@]}"; do
  grep -q "^$b:" <<<"$known" && TARGETS+=("$b")
done
if [ "${#TARGETS[@]}" -gt 0 ]; then
  cmake --build "$BUILD" --parallel "$JOBS" --target "${TARGETS[@]}" >"$BUILD/bench-build.log" 2>&1 \
    || { echo "building the benchmarks failed, see $BUILD/bench-build.log" >&2; exit 1; }
fi

LOGS="$BUILD/bench-logs"
mkdir -p "$LOGS"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
started="$(date '+%Y-%m-%d %H:%M %Z')"
failed=0

# run NAME ARGS...: runs one benchmark, keeps its output, echoes its RESULT line.
run() {
  local name="$1"
  shift
  local program="$BUILD/bench/$name"
  if [ ! -x "$program" ]; then
    echo "$name: not built here" >"$LOGS/$name.log"
    failed=1
    return
  fi
  echo "running $name $*" >&2
  if ! QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$program" "$@" >"$LOGS/$name.log" 2>&1; then
    echo "$name failed, see $LOGS/$name.log" >&2
    failed=1
  fi
}
run bench_exchange_wait "$WAIT_MS"
run bench_exchange_rate "$EXCHANGES"
run bench_engine_rate "$ENGINE_JOBS"
run bench_joblist "$JOBLIST_JOBS"
run bench_monitor_cups "$CUPS_JOBS" "$CUPS_IDLE_S" "$CUPS_LP_RUNS"
run bench_server_backends "$BACKEND_AGENTS" "$BACKEND_ROUNDS"
run bench_console --reports "$CONSOLE_REPORTS"
run bench_pagecount "$PDF_PAGES" "$STREAM_PAGES"
run bench_directory --people "$DIRECTORY_PEOPLE"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

# get BENCH KEY: a value from the benchmark's RESULT line, or "n/a".
get() {
  local value
  value="$(grep -h "^RESULT bench=$1 " "$LOGS/bench_$1.log" 2>/dev/null | tail -n 1 | tr ' ' '\n' \
    | sed -n "s/^$2=//p")"
  echo "${value:-n/a}"
}

cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
os="$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-unknown}")"
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")"

echo
echo "Benchmarks, $started"
echo "Machine: $(nproc) cores, ${cpu:-unknown CPU}, $os, kernel $(uname -r); build type ${build_type:-unknown}"
echo "Load average (1, 5, 15 min) before: $load_before; after: $load_after"
echo
echo "| Measure | Figure | Compared with | Ratio |"
echo "|---|---|---|---|"
echo "| Idle CPU while an exchange waits $(get exchange_wait wait_ms) ms on a silent server | $(get exchange_wait exchange_cpu_pct) % of a core | spinning wait: $(get exchange_wait spin_cpu_pct) % | $(get exchange_wait ratio)x less |"
echo "| User look-ups per second ($(get exchange_rate count), reference server on loopback) | $(get exchange_rate agent_per_s) exchanges/s | raw blocking client: $(get exchange_rate raw_per_s) /s | $(get exchange_rate ratio) |"
echo "| Jobs per second end to end ($(get engine_rate jobs) jobs: spooler, monitor, engine with its outbox file, look-up and acknowledged report) | $(get engine_rate engine_per_s) jobs/s | raw blocking client: $(get engine_rate raw_per_s) /s | $(get engine_rate ratio) |"
echo "| Job-list update with $(get joblist jobs) jobs recorded (median, p95) | $(get joblist update_median_us) µs, $(get joblist update_p95_us) µs | full rebuild: $(get joblist rebuild_median_us) µs | $(get joblist ratio)x faster |"
echo "| Heap per recorded job | $(get joblist heap_per_job_bytes) bytes | | |"
echo "| Reports per second, $(get server_backends agents) agents at once ($(get server_backends rounds) look-ups + reports each), SQLite file (p95 latency) | $(get server_backends sqlite_per_s) /s ($(get server_backends sqlite_p95_ms) ms) | | |"
echo "| The same on PostgreSQL, one server (p95) | $(get server_backends pg_per_s) /s ($(get server_backends pg_p95_ms) ms) | SQLite file | $(get server_backends ratio_pg) |"
echo "| The same on PostgreSQL, two servers on one port (p95) | $(get server_backends pg2_per_s) /s ($(get server_backends pg2_p95_ms) ms) | SQLite file | $(get server_backends ratio_pg2) |"
# console_page KEY LABEL: one console page's row, both stores.
console_page() {
  echo "| Console page, $2, $(get console reports) reports (median, p95), SQLite; PostgreSQL | $(get console sqlite_page_$1_ms) ms, $(get console sqlite_page_$1_p95_ms) ms; $(get console pg_page_$1_ms) ms, $(get console pg_page_$1_p95_ms) ms | goal ≤ 100 ms | SQLite $(get console sqlite_page_$1_goal), PostgreSQL $(get console pg_page_$1_goal) |"
}
echo "| Console store filled with $(get console reports) generated reports, SQLite (one transaction); PostgreSQL (COPY) | $(get console sqlite_fill_per_s) /s; $(get console pg_fill_per_s) /s | | |"
console_page a "no filter, newest first"
console_page b "last 30 days and one printer, by pages, page 3"
console_page c "user name contains"
console_page d "document text search"
echo "| Console overview, $(get console reports) reports (median, p95), SQLite; PostgreSQL | $(get console sqlite_overview_ms) ms, $(get console sqlite_overview_p95_ms) ms; $(get console pg_overview_ms) ms, $(get console pg_overview_p95_ms) ms | goal ≤ 300 ms | SQLite $(get console sqlite_overview_goal), PostgreSQL $(get console pg_overview_goal) |"
echo "| Console CSV export of $(get console reports) reports, SQLite; PostgreSQL | $(get console sqlite_csv_all_per_s) rows/s; $(get console pg_csv_all_per_s) rows/s | | |"
echo "| The same, the last 30 days only | $(get console sqlite_csv_recent_per_s) rows/s; $(get console pg_csv_recent_per_s) rows/s | | |"
echo "| CUPS new-job latency after \`lp\` returns, events pushed over D-Bus ($(get monitor_cups jobs) jobs: median, p95) | $(get monitor_cups push_median_ms) ms, $(get monitor_cups push_p95_ms) ms | one subscription per printer polled every 200 ms (before): $(get monitor_cups before_median_ms) ms | |"
echo "| The same, one subscription polled (no bus) | $(get monitor_cups poll_median_ms) ms, $(get monitor_cups poll_p95_ms) ms | | |"
echo "| Idle CPU of the watcher over $(get monitor_cups idle_s) s, pushed: 3, 30, 300 printers | $(get monitor_cups push3_pct) %, $(get monitor_cups push30_pct) %, $(get monitor_cups push300_pct) % of a core | cupsd with 300: $(get monitor_cups push300_cupsd_pct) % (alone: $(get monitor_cups cupsd300_alone_pct) %) | |"
echo "| The same, polled | $(get monitor_cups poll3_pct) %, $(get monitor_cups poll30_pct) %, $(get monitor_cups poll300_pct) % | cupsd with 300: $(get monitor_cups poll300_cupsd_pct) % | |"
echo "| Connections to cupsd with 300 printers (pushed, polled) | $(get monitor_cups push300_connections), $(get monitor_cups poll300_connections) | | |"
echo "| \`lp\` on a cupsd with 300 printers (median) with 10 watchers | $(get monitor_cups lp_watched_ms) ms | no watcher: $(get monitor_cups lp_alone_ms) ms | $(get monitor_cups lp_ratio)x |"
echo "| Pages of a $(get pagecount pdf_pages)-page PDF counted (median) | $(get pagecount pdf_ms) ms (goal ≤ 50 ms: $(get pagecount goal_pdf)) | \`qpdf --show-npages\`: $(get pagecount qpdf_ms) ms; \`pdfinfo\`: $(get pagecount pdfinfo_ms) ms; \`lp\` of the file: $(get pagecount lp_ms) ms | $(get pagecount ratio_qpdf)x; $(get pagecount ratio_pdfinfo)x; $(get pagecount ratio_lp)x |"
echo "| Stream formats counted as a stream: PCL 5, PCL XL, PWG, CUPS raster, Apple raster, text | $(get pagecount pcl5_mb_s), $(get pagecount pclxl_mb_s), $(get pagecount pwg_mb_s), $(get pagecount cups_mb_s), $(get pagecount urf_mb_s), $(get pagecount text_mb_s) MB/s | goal ≥ 200 MB/s: $(get pagecount goal_rate) | |"
echo "| Peak resident memory of the counting process (Qt included) | $(get pagecount peak_kib) KiB | goal ≤ 32 MiB: $(get pagecount goal_memory) | |"
# The directory's rows, for each size asked for.
IFS=',' read -ra directory_sizes <<<"$DIRECTORY_PEOPLE"
for n in "${directory_sizes[@]}"; do
  echo "| Directory sync of $n people over LDAPS, first sync, SQLite; PostgreSQL (peak memory) | $(get directory sqlite_${n}_ms) ms ($(get directory sqlite_${n}_kib) KiB); $(get directory pg_${n}_ms) ms ($(get directory pg_${n}_kib) KiB) | \`ldapsearch\` reading the same: $(get directory ldapsearch_${n}_ms) ms ($(get directory ldapsearch_${n}_kib) KiB) | time $(get directory sqlite_${n}_ratio_time)x; $(get directory pg_${n}_ratio_time)x, memory $(get directory sqlite_${n}_ratio_mem)x; $(get directory pg_${n}_ratio_mem)x |"
  echo "| The same again with nothing changed, SQLite; PostgreSQL (rows or files written) | $(get directory sqlite_${n}_resync_ms) ms ($(get directory sqlite_${n}_writes)); $(get directory pg_${n}_resync_ms) ms ($(get directory pg_${n}_writes)) | goal: nothing written | |"
done
echo
echo "Each benchmark's own output: $LOGS/"
exit "$failed"
