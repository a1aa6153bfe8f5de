# Sourced by scripts that need the reference server.
# start_private_server SERVER_BINARY ADDRESS DB LOG: starts "serve" on
# ADDRESS:9393 with unknown computers enrolled, waits until it listens and
# appends its process id to the caller's PIDS array.
start_private_server() {
  local server="$1" address="$2" db="$3" log="$4"
  "$server" serve --db "$db" --listen "$address:9393" --enrol-unknown >>"$log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 200); do
    grep -q "listening on $address:9393" "$log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "the reference server did not start on $address:9393:" >&2
  cat "$log" >&2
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
