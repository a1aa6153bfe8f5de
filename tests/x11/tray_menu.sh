#!/usr/bin/env bash
# The real agent on a private Xvfb display with a tray host, driven by real X
# input (xdotool): it starts hidden in the tray; a right click on its docked
# icon opens its menu; the first entry (Apri) maps the main window; the last
# (Esci) asks message 125 and, answered yes, ends the agent. A second agent
# comes up from the tray on a double click on its icon.
# Usage: tray_menu.sh AGENT LANGUAGE_FILE SERVER
# The conditions given to wait_for are evaluated there, hence in single quotes.
# shellcheck disable=SC2016
set -euo pipefail
AGENT="$1"
LANGUAGE_FILE="$2"
SERVER="$3"
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  xwininfo -root -tree >&2 || true
  exit 1
}

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data"
export XDG_DATA_DIRS="$WORK/share" XDG_RUNTIME_DIR="$WORK/run"
INI_DIR="$XDG_CONFIG_HOME/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_DIRS/Tarvalume/Tarvalume Corvessa" "$INI_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cp "$LANGUAGE_FILE" "$XDG_DATA_DIRS/Tarvalume/Tarvalume Corvessa/language.txt"
# The agent registers with a reference server of this test's own.
# shellcheck source=../../scripts/lib/private-server.sh
. "$(dirname "$0")/../../scripts/lib/private-server.sh"
start_private_server "$SERVER" 127.0.93.8 "$WORK/server.sqlite" "$WORK/server.log"
printf '[Misc]\r\nServer=127.0.93.8\r\nAutoRun=0\r\nLanguage=ita\r\n' >"$INI_DIR/CorvessaPrinterMonitor.ini"
# No print server: nothing on this port.
export CUPS_SERVER=127.0.0.1:9
export CORVESSA_DIALOG_LOG="$WORK/dialogs.log" CORVESSA_DIALOG_ANSWER=yes
CLOSE_QUESTION="$(grep -a '^125\.ita=' "$LANGUAGE_FILE" | cut -d= -f2- | tr -d '\r' | iconv -f WINDOWS-1252 -t UTF-8)"
[ -n "$CLOSE_QUESTION" ] || fail "no message 125.ita in $LANGUAGE_FILE"

# shellcheck source=../../scripts/lib/private-display.sh
. "$(dirname "$0")/../../scripts/lib/private-display.sh"
start_private_display
export QT_QPA_PLATFORM=xcb

# Polls a shell condition every 50 ms for up to 10 s.
wait_for() {
  for _ in $(seq 200); do
    if eval "$1"; then return 0; fi
    sleep 0.05
  done
  return 1
}
map_state() { xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ {print $3}'; }
# The windows of a process the X server shows, one id (decimal) a line.
visible_windows() { xdotool search --onlyvisible --pid "$1" 2>/dev/null | sort || true; }
CAPTION="Corvessa Printer Monitor ${CORVESSA_VERSION:?the build gives the version}"
main_window() { xwininfo -root -tree | awk -v caption="\"$CAPTION\": (" 'index($0, caption) {print $1; exit}'; }
docked_icon() {
  local panel
  panel="$(xwininfo -root -tree | awk '/"panel": \(/ {print $1; exit}')"
  [ -n "$panel" ] && xwininfo -tree -id "$panel" | awk '/"CorvessaPrinterMonitor": \(/ {print $1; exit}'
}

# Starts an agent and points the mouse at its docked icon; sets AGENT_PID,
# MAIN, ICON.
start_agent() {
  "$AGENT" &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
  wait_for '[ -n "$(main_window)" ] && [ -n "$(docked_icon)" ]' || fail "no main window or no docked icon"
  MAIN="$(main_window)"
  ICON="$(docked_icon)"
  # Created minimized: with a tray the window stays off the screen.
  [ "$(map_state "$MAIN")" = IsUnMapped ] || fail "the main window is $(map_state "$MAIN") at start"
  # shellcheck disable=SC2034 # set by the eval
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$ICON")"
  # Away first: --sync waits long for a move that changes nothing.
  xdotool mousemove 5 400 mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
  echo "agent $AGENT_PID: main window $MAIN unmapped, icon $ICON docked at ${X},${Y} ${WIDTH}x${HEIGHT}"
}

# Right click: one more window of the agent's shows, the menu; sets MENU.
open_menu() {
  local before
  before="$(visible_windows "$AGENT_PID")"
  # Right after a menu closed by keyboard the toolkit sometimes drops the next
  # press (seen under AddressSanitizer): a few clicks are allowed, each given
  # 3 s, and counted.
  local clicks=0 opened=""
  while [ -z "$opened" ] && [ $clicks -lt 3 ]; do
    xdotool click 3
    clicks=$((clicks + 1))
    for _ in $(seq 60); do
      if [ -n "$(comm -13 <(echo "$before") <(visible_windows "$AGENT_PID"))" ]; then opened=1; break; fi
      sleep 0.05
    done
  done
  [ -n "$opened" ] || fail "no menu window after $clicks right clicks on the icon"
  [ $clicks -eq 1 ] || echo "note: the menu opened on right click number $clicks"
  MENU="$(comm -13 <(echo "$before") <(visible_windows "$AGENT_PID") | head -1)"
  [ "$(map_state "$MENU")" = IsViewable ] || fail "the menu window is $(map_state "$MENU")"
  echo "menu window $MENU: $(xwininfo -id "$MENU" | awk '/-geometry/ {print $2}')"
}

# 1. Right click, then the first entry (Down selects it, Return chooses).
start_agent
open_menu
[ "$(map_state "$MAIN")" = IsUnMapped ] || fail "a right click alone showed the main window"
xdotool key Down Return
wait_for '[ "$(map_state "$MAIN")" = IsViewable ]' || fail "Apri left the main window $(map_state "$MAIN")"
wait_for '[ "$(map_state "$MENU")" != IsViewable ]' || fail "the menu stayed open after Apri"
echo "Apri: main window viewable"

# 2. Right click, then the last entry (Up from none selects it): the close
# question, answered yes, ends the agent.
open_menu
xdotool key Up Return
wait_for '! kill -0 "$AGENT_PID" 2>/dev/null' || fail "Esci did not end the agent"
RC=0
wait "$AGENT_PID" || RC=$?
[ "$RC" -eq 0 ] || fail "the agent ended with $RC after Esci"
QUESTIONS="$(cut -f1,3 "$CORVESSA_DIALOG_LOG")"
[ "$QUESTIONS" = "$(printf 'question\t%s' "$CLOSE_QUESTION")" ] ||
  fail "expected only the close question, the dialog log has: $(cat "$CORVESSA_DIALOG_LOG")"
echo "Esci: asked \"$CLOSE_QUESTION\", ended with 0"

# 3. A new agent: a double click on the icon brings the window up.
start_agent
xdotool click --repeat 2 --delay 60 1
wait_for '[ "$(map_state "$MAIN")" = IsViewable ]' || fail "a double click left the main window $(map_state "$MAIN")"
echo "double click: main window viewable"
kill -TERM "$AGENT_PID"
RC=0
wait "$AGENT_PID" || RC=$?
[ "$RC" -eq 0 ] || fail "the agent ended with $RC after SIGTERM"
echo "tray menu test: ok"
