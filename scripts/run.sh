#!/usr/bin/env bash
# Sets up, builds and runs the agent. Without a $DISPLAY it starts its own
# Xvfb with a tray host and says how to look at it. The agent runs until its
# main window is closed (or Ctrl+C).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" "$BUILD"
"$ROOT/scripts/install-data.sh"

AGENT="$BUILD/bin/CorvessaPrinterMonitor"
SERVER="$BUILD/bin/corvessaserver"
STATE="${RUN_STATE_DIR:-$ROOT/build/run-state}"
mkdir -p "$STATE"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# The embedded default peers: the reference server on 127.0.0.1:9393 with
# its SQLite file, and a private CUPS scheduler with two queues.
# shellcheck source=lib/private-server.sh
. "$ROOT/scripts/lib/private-server.sh"
if (exec 3<>/dev/tcp/127.0.0.1/9393) 2>/dev/null; then
  echo "Something already listens on 127.0.0.1:9393; using it as the server."
else
  start_private_server "$SERVER" 127.0.0.1 "$STATE/corvessaserver.sqlite" "$STATE/corvessaserver.log"
fi
# The agent runs with a profile of its own under the run state (your home is
# left alone): its INI names the reference server above.
if [ -z "${RUN_USE_HOME:-}" ]; then
  export XDG_CONFIG_HOME="$STATE/config"
  write_agent_ini "$XDG_CONFIG_HOME" 127.0.0.1 "${RUN_LANGUAGE:-eng}"
fi
# shellcheck source=lib/private-cups.sh
. "$ROOT/scripts/lib/private-cups.sh"
start_private_cups "$STATE/cups"
cat <<MSG
Reference server: 127.0.0.1:9393, database $STATE/corvessaserver.sqlite
    $SERVER list-reports --db $STATE/corvessaserver.sqlite
Private CUPS: $CUPS_SERVER with the queues Office and Raw
    lp -h $CUPS_SERVER -d Office $ROOT/tests/data/cups/three.pdf
MSG

if [ -z "${DISPLAY:-}" ]; then
  # shellcheck source=lib/private-display.sh
  . "$ROOT/scripts/lib/private-display.sh"
  start_private_display
  cat <<MSG
The agent runs on its own X display $DISPLAY (Xvfb, with a tray host at the top right).
To look at it, from another shell:
    DISPLAY=$DISPLAY import -window root /tmp/corvessa.png     # a screenshot; open the PNG
    DISPLAY=$DISPLAY xwininfo -root -tree | grep Corvessa       # its windows and captions
Stop it with Ctrl+C here.
MSG
fi

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-xcb}"
# The agent ends cleanly on SIGTERM; pass Ctrl+C and termination on to it.
"$AGENT" &
AGENT_PID=$!
trap 'kill -TERM "$AGENT_PID" 2>/dev/null || true' INT TERM
RC=0
while kill -0 "$AGENT_PID" 2>/dev/null; do
  wait "$AGENT_PID" && RC=0 || RC=$?
done
trap - INT TERM
exit $RC
