#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every file of this tree
# that the Linux build compiles, the tests, benchmarks and fuzz targets too.
# Usage: scripts/tidy.sh [build folder] [file regex]
# The build folder needs compile_commands.json and its generated headers
# (any configured and built tree; default build-test/release).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build-test/release}"
FILES="${2:-^$ROOT/(app|bench|common|crash|forms|fuzz|i18n|maintenance|monitor|net|pagecount|platform|server|sqlite|tests)/}"
if [ ! -f "$BUILD/compile_commands.json" ]; then
  echo "tidy: no compile_commands.json in $BUILD (configure and build it first)" >&2
  exit 2
fi
command -v run-clang-tidy >/dev/null || { echo "tidy: run-clang-tidy is missing (apt-get install clang-tidy)" >&2; exit 2; }
# -quiet keeps the per-file command lines out; any finding fails the run.
run-clang-tidy -p "$BUILD" -j "$(nproc)" -quiet "$FILES"
echo "tidy: clean"
