#!/usr/bin/env bash
# Runs a command with a private session bus on which a StatusNotifierWatcher
# stand-in is registered, on a private Xvfb display (with its XEmbed tray
# host too: Qt must still take the D-Bus tray), on the xcb platform.
# Usage: with_sni_watcher.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if [ -z "${CORVESSA_PRIVATE_SESSION_BUS:-}" ]; then
  export CORVESSA_PRIVATE_SESSION_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi
PIDS=()
OUT="$(mktemp)"
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$OUT"
}
trap cleanup EXIT

/usr/bin/python3 "$(dirname "$0")/sni_watcher.py" >"$OUT" 2>&1 &
PIDS+=($!)
for _ in $(seq 200); do grep -q '^ready$' "$OUT" && break; sleep 0.05; done
if ! grep -q '^ready$' "$OUT"; then
  echo "FAIL: the StatusNotifierWatcher stand-in did not start:" >&2
  cat "$OUT" >&2
  exit 1
fi
# shellcheck source=../../scripts/lib/private-display.sh
. "$(dirname "$0")/../../scripts/lib/private-display.sh"
start_private_display
export QT_QPA_PLATFORM=xcb CORVESSA_EXPECT_SNI=1
RC=0
"$@" || RC=$?
exit $RC
