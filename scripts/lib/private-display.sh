# shellcheck shell=bash
# Sourced by scripts that need an X display of their own.
# start_private_display: starts Xvfb on a display number it picks itself,
# then a tray host at the top right; exports DISPLAY and appends both
# process ids to the caller's PIDS array. PRIVATE_DISPLAY_SCALE (a whole
# number) multiplies the screen (1280x800) and the panel (32 pixels high).
start_private_display() {
  local numfile
  numfile="$(mktemp)"
  local scale="${PRIVATE_DISPLAY_SCALE:-1}"
  Xvfb -displayfd 3 -screen 0 "$((1280 * scale))x$((800 * scale))x24" -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
  PIDS+=($!)
  for _ in $(seq 200); do [ -s "$numfile" ] && break; sleep 0.05; done
  DISPLAY=":$(tr -dc 0-9 <"$numfile")"
  export DISPLAY
  rm -f "$numfile"
  if [ "$DISPLAY" = ":" ]; then
    echo "Xvfb did not start" >&2
    return 1
  fi
  # Xvfb may refuse clients for a moment after naming its display.
  for _ in $(seq 200); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
  # The "panel" window appears once the tray host owns the tray. A tray host
  # that ended early (it could not connect) is started again.
  local tray
  for _ in 1 2 3; do
    trayer --edge top --align right --widthtype request --height "$((32 * scale))" --transparent false >/dev/null 2>&1 &
    tray=$!
    PIDS+=("$tray")
    for _ in $(seq 200); do
      xwininfo -root -tree 2>/dev/null | grep '"panel"' >/dev/null && return 0
      kill -0 "$tray" 2>/dev/null || break
      sleep 0.05
    done
  done
}
