# Sourced by scripts that need a CUPS scheduler of their own.
# start_private_cups DIR: starts cupsd on a free loopback port with all of
# its state under DIR and two queues ("Office", counting pages, and "Raw"),
# exports CUPS_SERVER and appends its process id to the caller's PIDS array.
start_private_cups() {
  local dir="$1" root port
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  mkdir -p "$dir/etc/ppd" "$dir/spool/tmp" "$dir/cache" "$dir/run" "$dir/log" "$dir/filters"
  sed "s|@PORT@|$port|g" "$root/tests/data/cups/cupsd.conf.in" >"$dir/etc/cupsd.conf"
  sed "s|@DIR@|$dir|g" "$root/tests/data/cups/cups-files.conf.in" >"$dir/etc/cups-files.conf"
  # cupsd runs filters as another user: they and their folder must be
  # readable by all and writable by root alone.
  install -m 0755 "$root/tests/data/cups/pagecount" "$dir/filters/pagecount"
  chmod 0755 "$dir" "$dir/filters"
  sed "s|@FILTERDIR@|$dir/filters|g" "$root/tests/data/cups/pagecount.ppd" >"$dir/office.ppd"
  /usr/sbin/cupsd -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" </dev/null >>"$dir/log/cupsd.out" 2>&1 &
  PIDS+=($!)
  export CUPS_SERVER="127.0.0.1:$port"
  for _ in $(seq 500); do
    LC_ALL=C lpstat -h "$CUPS_SERVER" -r 2>/dev/null | grep -q "is running" && break
    sleep 0.02
  done
  # (lpadmin warns that drivers are deprecated; this one is only a page counter)
  lpadmin -h "$CUPS_SERVER" -p Office -E -v file:///dev/null -P "$dir/office.ppd" 2>/dev/null
  lpadmin -h "$CUPS_SERVER" -p Raw -E -v file:///dev/null
}
