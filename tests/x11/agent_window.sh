#!/usr/bin/env bash
# Starts the agent on a private Xvfb display with a tray host and checks
# that its main window carries exactly the caption "Corvessa Printer Monitor"
# and the version (CORVESSA_VERSION, which the test gives from the build),
# that its icon is docked in the tray, then that it ends cleanly when asked to.
# Usage: agent_window.sh AGENT LANGUAGE_FILE SERVER
set -euo pipefail
AGENT="$1"
LANGUAGE_FILE="$2"
SERVER="$3"
CAPTION="Corvessa Printer Monitor ${CORVESSA_VERSION:?the build gives the version}"
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data"
export XDG_DATA_DIRS="$WORK/share" XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_DIRS/Tarvalume/Tarvalume Corvessa"
chmod 700 "$XDG_RUNTIME_DIR"
cp "$LANGUAGE_FILE" "$XDG_DATA_DIRS/Tarvalume/Tarvalume Corvessa/language.txt"

# shellcheck source=../../scripts/lib/private-display.sh
. "$(dirname "$0")/../../scripts/lib/private-display.sh"
start_private_display
# The agent registers with a reference server of this test's own.
# shellcheck source=../../scripts/lib/private-server.sh
. "$(dirname "$0")/../../scripts/lib/private-server.sh"
start_private_server "$SERVER" 127.0.93.7 "$WORK/server.sqlite" "$WORK/server.log"
write_agent_ini "$XDG_CONFIG_HOME" 127.0.93.7 ita

QT_QPA_PLATFORM=xcb "$AGENT" &
AGENT_PID=$!
PIDS+=("$AGENT_PID")
for _ in $(seq 200); do
  xwininfo -root -tree 2>/dev/null | grep -F "\"$CAPTION\": (" >/dev/null && break
  sleep 0.05
done
if ! xwininfo -root -tree | grep -F "\"$CAPTION\": (" >/dev/null; then
  echo "FAIL: no window captioned exactly \"$CAPTION\"" >&2
  xwininfo -root -tree | grep -i corvessa >&2 || true
  exit 1
fi
echo "main window: $(xwininfo -root -tree | grep -F "\"$CAPTION\"" | head -1 | sed 's/^ *//')"

# The agent lives in the tray: its icon window is docked inside the tray
# host's panel.
PANEL="$(xwininfo -root -tree | awk '/"panel": \(/ {print $1; exit}')"
DOCKED=""
for _ in $(seq 200); do
  if [ -n "$PANEL" ] && xwininfo -tree -id "$PANEL" 2>/dev/null | grep '"CorvessaPrinterMonitor": (' >/dev/null; then
    DOCKED=1
    break
  fi
  sleep 0.05
done
if [ -z "$DOCKED" ]; then
  echo "FAIL: no tray icon of the agent in the tray host's panel" >&2
  xwininfo -root -tree >&2
  exit 1
fi
echo "tray icon docked in panel $PANEL"

kill -TERM "$AGENT_PID"
RC=0
wait "$AGENT_PID" || RC=$?
if [ "$RC" -ne 0 ]; then
  echo "FAIL: the agent ended with $RC after SIGTERM" >&2
  exit 1
fi
echo "agent window test: ok"
