#!/usr/bin/env bash
# The Windows layer without Windows: cross-compiles platform/windows with
# mingw-w64 (the Qt-free wrappers, the decoding, the tests, and the Qt
# adapters and core libraries compiled against this machine's Qt headers),
# then runs the test
# executables under Wine when Wine can run here. Without a working Wine the
# tests are said to be skipped, and the cross build must still succeed.
#   scripts/test-windows.sh [build-folder]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="${1:-$ROOT/build-win}"

QT_HEADERS="/usr/include/$(gcc -print-multiarch)/qt6"
qt_args=()
if [ -d "$QT_HEADERS/QtCore" ]; then
  qt_args=(-DCORVESSA_QT_INCLUDE_DIR="$QT_HEADERS")
else
  echo "windows: no Qt headers at $QT_HEADERS, the Qt adapters are not compiled"
fi

cmake -S "$ROOT/platform/windows" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCORVESSA_WERROR=ON "${qt_args[@]}" >/dev/null
cmake --build "$OUT" --parallel "${JOBS:-2}"
echo "windows: cross build done:"
(cd "$OUT" && ls -1 ./*.exe ./*.a)

# In CI (CI=true) tests that cannot run are a failure, not a quiet pass.
skip() {
  echo "windows: $1: cross build checked, tests NOT run"
  [ "${CI:-}" = true ] && { echo "windows: CI=true, so this step fails" >&2; exit 1; }
  exit 0
}
if ! command -v wine >/dev/null 2>&1; then
  skip "wine is not installed"
fi
# A prefix of our own, made fresh, with no display and no add-on installers.
export WINEPREFIX="$OUT/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
if ! probe="$(timeout 180 wine cmd.exe /c echo wine-works 2>/dev/null)" || [[ "$probe" != *wine-works* ]]; then
  skip "wine cannot run here"
fi
echo "windows: running the tests under $(wine --version 2>/dev/null)"
ctest --test-dir "$OUT" --timeout 300 --verbose
