#!/usr/bin/env bash
# Sets up, builds and runs the agent. Without a $DISPLAY it starts its own
# Xvfb with a tray host and says how to look at it. The agent runs until its
# main window is closed (or Ctrl+C).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

"$ROOT/scripts/setup.sh" --run
# Only what runs here: the agent, the reference server and the browse helper
# (configuring puts the helper in bin/); no tests, no benchmarks. A unity
# build (each target's files compiled a few together) takes about half the
# time of one file at a time; precompiled Qt headers took longer
# (docs/benchmarks.md).
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVESSA_TESTS=OFF -DCORVESSA_BENCH=OFF \
  -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)" --target CorvessaPrinterMonitor corvessaserver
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

# The embedded default peers: the reference server on port 9393 with its
# SQLite file, and a private CUPS scheduler with two queues. The server
# listens where this computer's name leads, so the network search finds it
# through the browse helper (which names this computer when the LAN offers
# nothing): 127.0.0.1, or the loopback address the name resolves to
# (127.0.1.1 on a stock Debian).
# shellcheck source=lib/private-server.sh
. "$ROOT/scripts/lib/private-server.sh"
SERVER_ADDR=127.0.0.1
SEARCH_FINDS_IT=1
NAME_ADDR="$(getent ahostsv4 "$(uname -n)" 2>/dev/null | awk 'NR == 1 { print $1 }')" || NAME_ADDR=
case "$NAME_ADDR" in
  127.*) SERVER_ADDR="$NAME_ADDR" ;;
  "") ;; # the browse helper then names "localhost"
  *)
    SEARCH_FINDS_IT=
    echo "This computer's name resolves to $NAME_ADDR, not loopback: the network search would not reach the server on $SERVER_ADDR, so the agent is told where it is."
    ;;
esac
# The maker's update service is played by the reference server's HTTP side
# on a free loopback port: it offers the newest installer in this folder.
UPDATES="$STATE/updates"
mkdir -p "$UPDATES"
HTTP_ARGS=(--http "$SERVER_ADDR:0" --updates "$UPDATES")
if (exec 3<>"/dev/tcp/$SERVER_ADDR/9393") 2>/dev/null; then
  echo "Something already listens on $SERVER_ADDR:9393; using it as the server."
  # A second server of ours, on free ports, for the update service only.
  PRIVATE_SERVER_PORT=0 start_private_server "$SERVER" "$SERVER_ADDR" "$STATE/updates-only.sqlite" \
    "$STATE/corvessaserver.log" "${HTTP_ARGS[@]}"
else
  # The administrators' console on loopback, port 8080 when free; an
  # administrator "admin" with a new password each run.
  CONSOLE_PORT=8080
  (exec 3<>"/dev/tcp/127.0.0.1/$CONSOLE_PORT") 2>/dev/null && CONSOLE_PORT=0
  DB="$STATE/corvessaserver.sqlite"
  ADMIN_OUT="$("$SERVER" add-admin --db "$DB" --name admin 2>/dev/null)" \
    || ADMIN_OUT="$("$SERVER" set-password --db "$DB" --name admin)"
  ADMIN_PASSWORD="$(sed -n 's/^password: //p' <<<"$ADMIN_OUT")"
  start_private_server "$SERVER" "$SERVER_ADDR" "$DB" "$STATE/corvessaserver.log" \
    "${HTTP_ARGS[@]}" --console "127.0.0.1:$CONSOLE_PORT"
fi
UPDATE_HOST="$PRIVATE_HTTP"
# The agent runs with a profile of its own under the run state (your home is
# left alone). RUN_NO_SERVER=1 starts it again without a server, so that it
# searches the network once more.
if [ -z "${RUN_USE_HOME:-}" ]; then
  export XDG_CONFIG_HOME="$STATE/config"
  # A first run starts without a server, as on a fresh workstation: the
  # agent searches the network, finds the server and keeps its name.
  INI_SERVER=
  [ -n "$SEARCH_FINDS_IT" ] || INI_SERVER="$SERVER_ADDR"
  [ -z "${RUN_NO_SERVER:-}" ] || rm -f "$XDG_CONFIG_HOME/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/CorvessaPrinterMonitor.ini"
  write_agent_ini "$XDG_CONFIG_HOME" "$INI_SERVER" "${RUN_LANGUAGE:-eng}"
  # The service's port changes from run to run.
  set_agent_update_host "$XDG_CONFIG_HOME" "$UPDATE_HOST"
fi
# shellcheck source=lib/private-cups.sh
. "$ROOT/scripts/lib/private-cups.sh"
start_private_cups "$STATE/cups"
cat <<MSG
Reference server: $SERVER_ADDR:9393, database $STATE/corvessaserver.sqlite
    $SERVER list-reports --db $STATE/corvessaserver.sqlite
Console: ${PRIVATE_CONSOLE:-none (another server holds port 9393)}
    sign in as admin with the password ${ADMIN_PASSWORD:-(none)}
Private CUPS: $CUPS_SERVER with the queues Office and Raw
    lp -h $CUPS_SERVER -d Office $ROOT/tests/data/cups/three.pdf
Job events: pushed by cupsd's D-Bus notifier on a bus of its own (${DBUS_SYSTEM_BUS_ADDRESS:-none: the agent polls})
Update service: http://$UPDATE_HOST/UsersServices/UsersServices.asmx, installers from $UPDATES
    (a newer one is offered at the next start:
     head -c 2000000 /dev/urandom > $UPDATES/CorvessaPrinterMonitor402.exe)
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
