# shellcheck shell=bash
# Sourced by scripts that need the reference server.
# start_private_server SERVER_BINARY ADDRESS DB LOG [SERVE_ARGS...]: starts
# "serve" on ADDRESS:9393 (PRIVATE_SERVER_PORT, when set, instead; 0 picks a
# free one) with unknown computers enrolled and any further arguments of
# "serve", waits until it listens and appends its process id to the
# caller's PIDS array. With "--http", it also waits for the HTTP side and
# sets PRIVATE_HTTP to the address:port it took; with "--console", it waits
# for the console and sets PRIVATE_CONSOLE to its address (http://.../console/).
start_private_server() {
  local server="$1" address="$2" db="$3" log="$4"
  shift 4
  local port="${PRIVATE_SERVER_PORT:-9393}"
  local listen="$address:$port" want_http="" want_console="" arg pattern="$address:$port"
  [ "$port" = 0 ] && pattern="$address:[0-9]*"
  for arg in "$@"; do
    [ "$arg" = --http ] && want_http=1
    [ "$arg" = --console ] && want_console=1
  done
  # Only what this start writes counts: the log keeps earlier runs.
  local skip=1
  [ -f "$log" ] && skip=$(($(wc -l <"$log") + 1))
  "$server" serve --db "$db" --listen "$listen" --enrol-unknown "$@" >>"$log" 2>&1 &
  PIDS+=($!)
  PRIVATE_HTTP=
  PRIVATE_CONSOLE=
  for _ in $(seq 200); do
    if tail -n +"$skip" "$log" 2>/dev/null | grep -q "^listening on $pattern\$"; then
      [ -n "$want_http" ] && PRIVATE_HTTP="$(tail -n +"$skip" "$log" | sed -n 's/^http listening on \([^,]*\),.*/\1/p' | head -n 1)"
      [ -n "$want_console" ] && PRIVATE_CONSOLE="$(tail -n +"$skip" "$log" | sed -n 's/^console at //p' | head -n 1)"
      if { [ -z "$want_http" ] || [ -n "$PRIVATE_HTTP" ]; } && { [ -z "$want_console" ] || [ -n "$PRIVATE_CONSOLE" ]; }; then
        return 0
      fi
    fi
    sleep 0.05
  done
  echo "the reference server did not start on $listen:" >&2
  tail -n +"$skip" "$log" >&2
  return 1
}

# write_agent_ini CONFIG_HOME SERVER LANGUAGE: the agent's INI naming SERVER,
# unless one is there already.
write_agent_ini() {
  local dir="$1/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor"
  [ -f "$dir/CorvessaPrinterMonitor.ini" ] && return 0
  mkdir -p "$dir"
  printf '[Misc]\r\nServer=%s\r\nAutoRun=0\r\nLanguage=%s\r\n' "$2" "$3" >"$dir/CorvessaPrinterMonitor.ini"
}

# set_agent_update_host CONFIG_HOME HOST: makes the INI's [Maker] UpdateHost
# HOST ("" for none), keeping every other line as it is.
set_agent_update_host() {
  local ini="$1/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/CorvessaPrinterMonitor.ini"
  mkdir -p "$(dirname "$ini")"
  touch "$ini"
  awk -v host="$2" '
    function flush() { if (inmaker && !done) { printf "UpdateHost=%s\r\n", host; done = 1 } }
    {
      line = $0; sub(/\r$/, "", line)
      if (line ~ /^[ \t]*\[/) {
        flush()
        inmaker = (tolower(line) ~ /^[ \t]*\[maker\][ \t]*$/)
      } else if (inmaker && tolower(line) ~ /^[ \t]*updatehost[ \t]*=/) {
        next
      }
      print $0
    }
    END {
      flush()
      if (!done) printf "[Maker]\r\nUpdateHost=%s\r\n", host
    }' "$ini" >"$ini.tmp" && mv "$ini.tmp" "$ini"
}
