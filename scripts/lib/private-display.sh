# Sourced by scripts that need an X display of their own.
# start_private_display: starts Xvfb on a display number it picks itself,
# then a tray host at the top right; exports DISPLAY and appends both
# process ids to the caller's PIDS array.
start_private_display() {
  local numfile
  numfile="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
  PIDS+=($!)
  for _ in $(seq 200); do [ -s "$numfile" ] && break; sleep 0.05; done
  export DISPLAY=":$(tr -dc 0-9 <"$numfile")"
  rm -f "$numfile"
  if [ "$DISPLAY" = ":" ]; then
    echo "Xvfb did not start" >&2
    return 1
  fi
  trayer --edge top --align right --widthtype request --height 32 --transparent false >/dev/null 2>&1 &
  PIDS+=($!)
  # The "panel" window appears once the tray host owns the tray.
  for _ in $(seq 200); do xwininfo -root -tree 2>/dev/null | grep '"panel"' >/dev/null && break; sleep 0.05; done
}
