#!/usr/bin/env bash
# Renders the pictures of docs/screenshots.md, the real agent on a private
# Xvfb display with a tray host, driven by real X input (xdotool):
#   search.png    the network search dialog while it tries the computers
#   tray.png      the docked icon with its hint
#   joblist.png   the main window listing a few jobs of a private cupsd
#   config.png    the configuration dialog, from the tray menu
#   download.png  the download dialog while a newer version comes in
# Usage: scripts/screenshots.sh [BUILD_DIR] [OUT_DIR]
# (defaults: build, docs/screenshots). Builds first when the agent is missing.
# SHOT_LANGUAGE=ger (or ita, fre, spa, por) renders them in that language;
# QT_SCALE_FACTOR=2 at twice the density.
# Everything runs under a temporary folder; nothing of the user's is touched.
# The conditions given to wait_for are evaluated there, hence in single quotes.
# shellcheck disable=SC2016
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(realpath -m "${1:-$ROOT/build}")"
OUT="$(realpath -m "${2:-$ROOT/docs/screenshots}")"
LANGUAGE="${SHOT_LANGUAGE:-eng}"

if [ ! -x "$BUILD/bin/CorvessaPrinterMonitor" ] || [ ! -x "$BUILD/bin/corvessaserver" ]; then
  "$ROOT/scripts/setup.sh"
  "$ROOT/scripts/build.sh" "$BUILD"
fi
mkdir -p "$OUT"
WORK="$(mktemp -d)"
# cupsd runs its filters as another user, who must reach them.
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${SHOT_KEEP:-}" ] && echo "screenshots: kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "screenshots: $*" >&2
  [ -z "${DISPLAY:-}" ] || import -window root "$OUT/failed.png" 2>/dev/null || true
  exit 1
}
# Polls a shell condition every 100 ms for up to 20 s.
wait_for() {
  for _ in $(seq 200); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A profile of its own: the agent and its language file under the work folder.
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data"
export XDG_DATA_DIRS="$WORK/share" XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$HOME/Desktop" "$XDG_RUNTIME_DIR" "$XDG_DATA_DIRS/Tarvalume/Tarvalume Corvessa" "$WORK/bin"
chmod 700 "$XDG_RUNTIME_DIR"
cp "$ROOT/data/language.txt" "$XDG_DATA_DIRS/Tarvalume/Tarvalume Corvessa/language.txt"
INI="$XDG_CONFIG_HOME/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/CorvessaPrinterMonitor.ini"
# Questions are answered yes and notices written to a file instead of shown.
export CORVESSA_DIALOG_LOG="$WORK/dialogs.log" CORVESSA_DIALOG_ANSWER=yes
export CORVESSA_JOBLIST_LOG="$WORK/joblist.log"

# The agent runs from a folder of its own, beside a browse helper that names
# two computers before the server's. Both take every connection attempt
# without ever completing it, so the search dialog stays up for a while.
cp "$BUILD/bin/CorvessaPrinterMonitor" "$WORK/bin/"
AGENT="$WORK/bin/CorvessaPrinterMonitor"
SERVER_ADDR=127.0.93.40
cat >"$WORK/bin/corvessa-netview" <<HELPER
#!/bin/sh
line='-------------------------------------------------------------------------------'
case "\$1" in
  /DOMAIN) printf 'Domain\r\n\r\n%s\r\nWORKGROUP\r\nThe command completed successfully.\r\n\r\n' "\$line" ;;
  /DOMAIN:*) printf 'Server Name            Remark\r\n\r\n%s\r\n\\\\\\\\127.0.93.41\r\n\\\\\\\\127.0.93.42\r\n\\\\\\\\$SERVER_ADDR\r\nThe command completed successfully.\r\n\r\n' "\$line" ;;
esac
HELPER
chmod 755 "$WORK/bin/corvessa-netview"
# A listener whose queue is full drops further connection attempts, so each
# probe waits out its own time limit.
python3 - "$WORK/silent.ready" <<'PY' &
import socket, sys, time
held = []
for address in ("127.0.93.41", "127.0.93.42"):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 9393))
    listener.listen(0)
    for _ in range(2):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex((address, 9393))
        held.append(filler)
    held.append(listener)
open(sys.argv[1], "w").close()
time.sleep(3600)
PY
PIDS+=($!)
wait_for '[ -e "$WORK/silent.ready" ]' || fail "the silent computers did not start"

# The reference server, with a user for the computer the jobs come from.
# shellcheck source=lib/private-server.sh
. "$ROOT/scripts/lib/private-server.sh"
mkdir -p "$WORK/updates"
for host in localhost "$(uname -n)"; do
  "$BUILD/bin/corvessaserver" add-user --db "$WORK/server.sqlite" --host "$host" --name Anna \
    --last-name Rossi >/dev/null
done
start_private_server "$BUILD/bin/corvessaserver" "$SERVER_ADDR" "$WORK/server.sqlite" "$WORK/server.log" \
  --http "$SERVER_ADDR:0" --updates "$WORK/updates"
# shellcheck source=lib/private-cups.sh
. "$ROOT/scripts/lib/private-cups.sh"
start_private_cups "$WORK/cups"
# shellcheck source=lib/private-display.sh
. "$ROOT/scripts/lib/private-display.sh"
# At QT_SCALE_FACTOR=2 the screen and the panel are twice as large too, so
# the windows sit where they do at the usual density.
PRIVATE_DISPLAY_SCALE="${QT_SCALE_FACTOR:-1}" start_private_display
export QT_QPA_PLATFORM=xcb

# A message of the language file in the chosen language, as UTF-8.
message() { grep -a "^$1\.$LANGUAGE=" "$ROOT/data/language.txt" | cut -d= -f2- | tr -d '\r' | iconv -f WINDOWS-1252 -t UTF-8; }
window_named() { xwininfo -root -tree | awk -v name="\"$1\":" '$2 == name || index($0, name) { print $1; exit }'; }
# A visible window of the agent's whose title matches $1.
named() { xdotool search --all --onlyvisible --pid "$AGENT_PID" --name "$1" 2>/dev/null | head -1; }
map_state() { xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ {print $3}'; }
visible_windows() { xdotool search --onlyvisible --pid "$1" 2>/dev/null | sort || true; }
docked_icon() {
  local panel
  panel="$(window_named panel)"
  [ -n "$panel" ] && xwininfo -tree -id "$panel" | awk '/"CorvessaPrinterMonitor": \(/ {print $1; exit}'
}
shoot() { import -window "$1" "$OUT/$2" && echo "screenshots: $OUT/$2"; }
# The window of the agent's that showed last, other than those in $1.
new_window() { comm -13 <(echo "$1") <(visible_windows "$AGENT_PID") | tail -1; }
start_agent() {
  "$AGENT" >>"$WORK/agent.log" 2>&1 &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
}
stop_agent() {
  kill -TERM "$AGENT_PID" 2>/dev/null || true
  wait "$AGENT_PID" 2>/dev/null || true
}
point_at_icon() {
  # The geometry comes as shell assignments; SCREEN and WINDOW are not used.
  # shellcheck disable=SC2034
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$(docked_icon)")"
  xdotool mousemove 5 400 mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
  ICON_X=$X
}
# Right click on the icon, then the menu entry `$1` keys away.
menu_entry() {
  local before menu=
  before="$(visible_windows "$AGENT_PID")"
  for _ in 1 2 3; do
    xdotool click 3
    wait_for '[ -n "$(new_window "$before")" ]' && menu="$(new_window "$before")" && break
  done
  [ -n "$menu" ] || fail "no tray menu"
  # shellcheck disable=SC2086 # one key a word
  xdotool key $1
}

# 1. A first start with no server named: the search dialog.
printf '[Misc]\r\nServer=\r\nAutoRun=0\r\nLanguage=%s\r\n' "$LANGUAGE" >"$WORK/ini"
mkdir -p "$(dirname "$INI")"
cp "$WORK/ini" "$INI"
start_agent
SEARCH=
wait_for 'SEARCH="$(named "^$(message 517)\$")"; [ -n "$SEARCH" ]' || fail "no search dialog"
# Into the second silent computer: the bar has moved on.
sleep 2.6
shoot "$SEARCH" search.png
wait_for 'grep -q "^Server=$SERVER_ADDR" "$INI" 2>/dev/null' || fail "the search did not find the server"

# 2. Jobs on the private cupsd: two printed, one held.
lp -h "$CUPS_SERVER" -d Office -t "Quarterly budget.pdf" "$ROOT/tests/data/cups/three.pdf" >/dev/null
lp -h "$CUPS_SERVER" -d Office -n 2 -t "Minutes 12 December.pdf" "$ROOT/tests/data/cups/three.pdf" >/dev/null
lp -h "$CUPS_SERVER" -d Raw -H hold -t "Delivery note 4711.txt" "$ROOT/tests/data/cups/three.txt" >/dev/null
reports() { "$BUILD/bin/corvessaserver" list-reports --db "$WORK/server.sqlite" 2>/dev/null | tail -n +2 | grep -c . || true; }
wait_for '[ "$(grep -c . "$CORVESSA_JOBLIST_LOG" 2>/dev/null)" -ge 3 ] && [ "$(reports)" -ge 2 ]' ||
  fail "the jobs did not reach the list: $(cat "$CORVESSA_JOBLIST_LOG" 2>/dev/null)"

# 3. The hint of the docked icon.
wait_for '[ -n "$(docked_icon)" ]' || fail "the icon did not dock"
point_at_icon
before="$(visible_windows "$AGENT_PID")"
wait_for '[ -n "$(new_window "$before")" ]' || fail "no hint over the icon"
sleep 0.3
# The panel's corner with the hint below it.
# (QT_SCALE_FACTOR, a whole number here, scales the hint; the panel stays.)
SCALE="${QT_SCALE_FACTOR:-1}"
import -window root -crop "$((220 * SCALE))x$((64 * SCALE))+$((ICON_X - 160 * SCALE))+0" +repage "$OUT/tray.png"
echo "screenshots: $OUT/tray.png"

# 4. The main window, from the menu's first entry.
menu_entry "Down Return"
# The caption carries the version the top CMakeLists.txt's project() gives.
VERSION="$(sed -n 's/^project(CorvessaPrinterMonitor VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
MAIN="$(window_named "Corvessa Printer Monitor $VERSION")"
wait_for '[ "$(map_state "$MAIN")" = IsViewable ]' || fail "the main window did not come up"
sleep 0.5
shoot "$MAIN" joblist.png
xdotool windowminimize "$MAIN" 2>/dev/null || true

# 5. The configuration dialog, from the menu's second entry.
point_at_icon
menu_entry "Down Down Return"
CONFIG=
wait_for 'CONFIG="$(named "^$(message 512)\$")"; [ -n "$CONFIG" ]' || fail "the configuration dialog did not come up"
sleep 0.5
shoot "$CONFIG" config.png
xdotool key Escape
stop_agent

# 6. A newer version on the update service, served slowly by a stand-in in
# front of the reference server, so the download dialog can be seen at work.
head -c 3000000 /dev/urandom >"$WORK/updates/CorvessaPrinterMonitor402.exe"
python3 - "$PRIVATE_HTTP" "$WORK/slow.port" <<'PY' &
import http.client, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
upstream = sys.argv[1]
class Slow(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def forward(self, body=None):
        host, port = upstream.rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "content-length")}
        conn.request(self.command, self.path, body=body, headers=headers)
        return conn.getresponse()
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        reply = self.forward(body)
        data = reply.read().replace(upstream.encode(), ("%s:%d" % self.server.server_address).encode())
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.getheader("Content-Type", "text/xml"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        reply = self.forward()
        self.send_response(reply.status)
        self.send_header("Content-Length", reply.getheader("Content-Length"))
        self.end_headers()
        try:
            while chunk := reply.read(16384):
                self.wfile.write(chunk)
                time.sleep(0.1)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the agent ended or cancelled
    def log_message(self, *args):
        pass
server = ThreadingHTTPServer((upstream.rsplit(":", 1)[0], 0), Slow)
open(sys.argv[2], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
PIDS+=($!)
wait_for '[ -s "$WORK/slow.port" ]' || fail "the slow update service did not start"
printf '\r\n[Maker]\r\nUpdateHost=%s:%s\r\n' "$SERVER_ADDR" "$(cat "$WORK/slow.port")" >>"$INI"
start_agent
# The question is answered yes; the save dialog proposes the desktop folder
# and Return takes it.
# shellcheck disable=SC2034 # set and read by the condition wait_for evaluates
SAVE=""
wait_for 'SAVE="$(named "^Save")"; [ -n "$SAVE" ]' || fail "no save dialog"
sleep 1
xdotool key Return
DOWNLOAD=
wait_for 'DOWNLOAD="$(named "^$(message 521)\$")"; [ -n "$DOWNLOAD" ]' || fail "no download dialog"
sleep 3
shoot "$DOWNLOAD" download.png
stop_agent
echo "screenshots: done"
