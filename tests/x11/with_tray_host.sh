#!/usr/bin/env bash
# Runs a command on a private Xvfb display with a tray host (trayer), on the
# xcb platform, and stops both afterwards; the command's exit code is kept.
# Usage: with_tray_host.sh COMMAND [ARGUMENTS...]
set -euo pipefail
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# shellcheck source=../../scripts/lib/private-display.sh
. "$(dirname "$0")/../../scripts/lib/private-display.sh"
start_private_display
# A loaded machine (parallel sanitizer runs) may need longer than the
# helper waits. (grep reads all: with pipefail an early exit of grep -q
# would make xwininfo fail on a closed pipe.)
for _ in $(seq 300); do xwininfo -root -tree 2>/dev/null | grep '"panel": (' >/dev/null && break; sleep 0.1; done
if ! xwininfo -root -tree | grep '"panel": (' >/dev/null; then
  echo "FAIL: the tray host did not come up on $DISPLAY" >&2
  exit 1
fi
export QT_QPA_PLATFORM=xcb CORVESSA_EXPECT_TRAY=1
RC=0
"$@" || RC=$?
exit $RC
