# shellcheck shell=bash
# Sourced by scripts that need a CUPS scheduler of their own.
# start_private_cups DIR: starts cupsd on a free loopback port with all of
# its state under DIR and two queues ("Office", counting pages, and "Raw"),
# exports CUPS_SERVER and appends its process id to the caller's PIDS array.
# Next to it runs a D-Bus daemon of its own that cupsd's notifier signals
# job events on (exported as DBUS_SYSTEM_BUS_ADDRESS, so the agent gets its
# events pushed); PRIVATE_CUPS_NO_BUS=1 leaves it out and the agent polls.

# start_private_bus DIR: a system-type bus at DIR/bus/socket that any user
# may use (cupsd runs its notifier as "lp").
start_private_bus() {
  local dir="$1/bus"
  mkdir -p "$dir"
  chmod 0755 "$1" "$dir"
  rm -f "$dir/socket"
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$dir/socket</listen><auth>EXTERNAL</auth>
  <policy context="default"><allow user="*"/><allow own="*"/>
    <allow send_type="signal"/><allow receive_type="signal"/>
    <allow send_type="method_call"/><allow receive_type="method_call"/>
    <allow send_type="method_return"/><allow receive_type="method_return"/>
    <allow send_type="error"/><allow receive_type="error"/>
    <allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --nofork </dev/null >>"$dir/bus.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 500); do
    [ -S "$dir/socket" ] && break
    sleep 0.01
  done
  chmod 0777 "$dir/socket"
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/socket"
}

start_private_cups() {
  local dir="$1" root port
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  mkdir -p "$dir/etc/ppd" "$dir/spool/tmp" "$dir/cache" "$dir/run" "$dir/log" "$dir/filters"
  sed "s|@PORT@|$port|g" "$root/tests/data/cups/cupsd.conf.in" >"$dir/etc/cupsd.conf"
  sed "s|@DIR@|$dir|g" "$root/tests/data/cups/cups-files.conf.in" >"$dir/etc/cups-files.conf"
  if [ -z "${PRIVATE_CUPS_NO_BUS:-}" ]; then
    start_private_bus "$dir"
    echo "SetEnv DBUS_SYSTEM_BUS_ADDRESS $DBUS_SYSTEM_BUS_ADDRESS" >>"$dir/etc/cups-files.conf"
  fi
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
