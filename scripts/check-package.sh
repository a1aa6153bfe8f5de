#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it without
# installing it: its fields and paths, the menu entry, the icons, the manual
# pages, lintian, and the packaged agent unpacked into a throwaway root
# (it must find its language file under usr/share, where the package puts
# it, and write an autostart entry that starts the unpacked executable).
# Usage: scripts/check-package.sh BUILD_DIR
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:?usage: check-package.sh BUILD_DIR}" && pwd)"
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

PASSED=0
FAILED=0
ok() { PASSED=$((PASSED + 1)); echo "ok: $*"; }
fail() { FAILED=$((FAILED + 1)); echo "FAILED: $*"; }
check() { # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

# ---- build the package
(cd "$BUILD" && cpack -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; exit 1; }
shopt -s nullglob
DEBS=("$WORK"/out/*.deb)
[ ${#DEBS[@]} -eq 1 ] || { echo "FAILED: cpack made ${#DEBS[@]} packages"; cat "$WORK/cpack.log"; exit 1; }
DEB="${DEBS[0]}"
NAME=corvessa-printer-monitor
VERSION="$(sed -n 's/^project(CorvessaPrinterMonitor VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")-1"
echo "package: $(basename "$DEB") ($(stat -c %s "$DEB") bytes)"
check "file name" [ "$(basename "$DEB")" = "${NAME}_${VERSION}_$(dpkg --print-architecture).deb" ]

# ---- control fields
field() { dpkg-deb -f "$DEB" "$1"; }
check "Package" [ "$(field Package)" = "$NAME" ]
check "Version $VERSION" [ "$(field Version)" = "$VERSION" ]
check "Section utils" [ "$(field Section)" = utils ]
check "Priority optional" [ "$(field Priority)" = optional ]
check "Maintainer" grep -Eq '^[^<>]+ <[^<> ]+@[^<> ]+>$' <<<"$(field Maintainer)"
check "Description with a synopsis and a long text" \
  [ "$(dpkg-deb -f "$DEB" Description | wc -l)" -gt 3 ]
# One package name a line, without versions.
DEPENDS="$(field Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')"
for lib in libc6 libstdc++6 libqt6core6 libqt6widgets6 libqt6network6 libqt6dbus6 libcups2 libsqlite3-0 libcurl4 libsodium23 \
  libmicrohttpd12 libqpdf29 libcairo2 libpango-1.0-0 libpangocairo-1.0-0; do
  check "Depends on $lib (from the libraries linked)" grep -qxF -e "$lib" <<<"$DEPENDS"
done

RECOMMENDS="$(field Recommends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')"
for package in ghostscript fonts-dejavu-core fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji; do
  check "Recommends $package" grep -qxF -e "$package" <<<"$RECOMMENDS"
done

# ---- contents: every path with its mode, and nothing else under usr/bin
dpkg-deb -c "$DEB" | awk '{ path = $6; for (i = 7; i <= NF; ++i) path = path " " $i; print $1 "\t" $2 "\t" path }' \
  >"$WORK/contents"
has() { # has MODE PATH
  if grep -qxF -e "$1	root/root	$2" "$WORK/contents"; then ok "$2 ($1)"; else fail "$2 ($1) is missing"; fi
}
for exe in CorvessaPrinterMonitor corvessa-netview corvessaserver; do has -rwxr-xr-x "./usr/bin/$exe"; done
DATA="./usr/share/Tarvalume/Tarvalume Corvessa"
has -rw-r--r-- "$DATA/language.txt"
has -rw-r--r-- "$DATA/CorvessaPrinterMonitor.ini"
has -rw-r--r-- ./usr/share/applications/$NAME.desktop
for size in 16 22 24 32 48 64 128 256; do has -rw-r--r-- "./usr/share/icons/hicolor/${size}x${size}/apps/$NAME.png"; done
has -rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/$NAME.svg
for page in CorvessaPrinterMonitor corvessa-netview corvessaserver; do has -rw-r--r-- "./usr/share/man/man1/$page.1.gz"; done
has -rw-r--r-- ./usr/share/doc/$NAME/copyright
has -rw-r--r-- ./usr/share/doc/$NAME/changelog.Debian.gz
has -rw-r--r-- ./usr/share/lintian/overrides/$NAME
has -rw-r--r-- ./usr/lib/systemd/system/corvessaserver.service
has -rw-r--r-- ./usr/lib/sysusers.d/corvessaserver.conf
has -rw-r--r-- ./etc/default/corvessaserver
check "/etc/default/corvessaserver is a conffile" \
  bash -c 'dpkg-deb --ctrl-tarfile "$1" | tar -xO ./conffiles | grep -qxF /etc/default/corvessaserver' sh "$DEB"
check "only the three programs in usr/bin" \
  [ "$(awk -F'\t' '$3 ~ /^\.\/usr\/bin\/./' "$WORK/contents" | wc -l)" -eq 3 ]
check "every folder is drwxr-xr-x" [ -z "$(awk -F'\t' '$1 ~ /^d/ && $1 != "drwxr-xr-x"' "$WORK/contents")" ]

# ---- unpacked: menu entry, icons, manual pages, programs stripped
PKG="$WORK/unpacked root" # a space, so the autostart entry's quoting is tried
dpkg-deb -x "$DEB" "$PKG"
check "desktop-file-validate on the menu entry" desktop-file-validate "$PKG/usr/share/applications/$NAME.desktop"
EXEC="$(sed -n 's/^Exec=//p' "$PKG/usr/share/applications/$NAME.desktop")"
check "the menu entry starts a packaged program ($EXEC)" [ -x "$PKG/usr/bin/$EXEC" ]
ICON="$(sed -n 's/^Icon=//p' "$PKG/usr/share/applications/$NAME.desktop")"
for size in 16 22 24 32 48 64 128 256; do
  png="$PKG/usr/share/icons/hicolor/${size}x${size}/apps/$ICON.png"
  # Width and height of a PNG are the two words after the signature and IHDR header.
  dims="$(od -An -tu1 -j16 -N8 "$png" 2>/dev/null | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }')"
  check "icon $ICON ${size}x${size} is a PNG of that size ($dims)" \
    [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] && [ "$dims" = "${size}x${size}" ]
done
for page in CorvessaPrinterMonitor corvessa-netview corvessaserver; do
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$PKG/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)"
  check "manual page $page renders without warnings${warnings:+: $warnings}" [ -z "$warnings" ]
done
check "corvessaserver's options (--help) are all in its manual page" bash -c '
  help="$("$1/usr/bin/corvessaserver" --help)"; page="$(zcat "$1/usr/share/man/man1/corvessaserver.1.gz" | sed "s/\\\\-/-/g")"
  for option in $(grep -o -- "--[a-z-]*" <<<"$help" | sort -u); do
    grep -q -- "$option" <<<"$page" || { echo "  $option is not in the manual page"; exit 1; }
  done' sh "$PKG"
for exe in CorvessaPrinterMonitor corvessaserver; do
  check "$exe is stripped" bash -c '! readelf -S "$1" | grep -q "\.debug_info\|\.symtab"' sh "$PKG/usr/bin/$exe"
done

# ---- lintian: no error or warning the override file does not explain
if lintian --fail-on error,warning --display-info "$DEB" >"$WORK/lintian" 2>&1; then
  ok "lintian"
else
  fail "lintian"
fi
sed 's/^/  lintian: /' "$WORK/lintian"

# ---- the unpacked agent, run with a home of its own
AGENT="$PKG/usr/bin/CorvessaPrinterMonitor"
TEXTS="$(iconv -f CP1252 -t UTF-8 "$PKG/usr/share/Tarvalume/Tarvalume Corvessa/language.txt" | tr -d '\r')"
text() { sed -n "s/^$1=//p" <<<"$TEXTS"; }
says() { # says KEY LOG: the message's text (never empty) is in the dialog log
  local shown
  shown="$(text "$1")"
  [ -n "$shown" ] && grep -qF -e "$shown" "$2"
}
make_logon() { # make_logon DIR: the folders of one logon
  mkdir -p "$1/home" "$1/config" "$1/data" "$1/local share" "$1/run"
  chmod 700 "$1/run"
}
# The environment of that logon, as a command prefix in LOGON_ENV;
# /usr/local/share comes first in XDG_DATA_DIRS, as by default, and has no
# language file.
logon_env() {
  LOGON_ENV=(env QT_QPA_PLATFORM=offscreen HOME="$1/home" XDG_CONFIG_HOME="$1/config" XDG_DATA_HOME="$1/data"
    XDG_RUNTIME_DIR="$1/run" "XDG_DATA_DIRS=$1/local share:$PKG/usr/share" CORVESSA_DIALOG_LOG="$1/dialogs.log")
}

# Another instance holds the logon's lock: message 210 from the packaged
# language file (Italian, the default), then the agent ends.
ONE="$WORK/logon one"
make_logon "$ONE"
logon_env "$ONE"
if "${LOGON_ENV[@]}" timeout 60 flock -n "$ONE/run/CorvessaPrinterMonitor.lock" "$AGENT" >"$ONE/agent.out" 2>&1; then
  ok "a second agent of one logon ends with exit code 0"
else
  fail "a second agent of one logon ends with exit code 0"; cat "$ONE/agent.out"
fi
check "it says message 210 from the packaged language file: $(text 210.ita)" \
  says 210.ita "$ONE/dialogs.log"

# ---- the server's service: a unit systemd accepts, sandboxed, run on the
# defaults file's options by the packaged program
UNIT="$PKG/usr/lib/systemd/system/corvessaserver.service"
# systemd checks that ExecStart's program exists: the unpacked one stands in
# for /usr/bin/corvessaserver, through a link (ExecStart splits at blanks,
# and the unpacked root has one). The manual page is checked above.
mkdir -p "$WORK/unit"
ln -s "$PKG/usr/bin/corvessaserver" "$WORK/unit/corvessaserver"
sed "s|/usr/bin/corvessaserver|$WORK/unit/corvessaserver|" "$UNIT" >"$WORK/unit/corvessaserver.service"
check "systemd-analyze verify accepts the unit" \
  bash -c 'out="$(systemd-analyze verify --man=no "$1" 2>&1)"; [ -z "$out" ] || { echo "$out" | sed "s/^/  verify: /"; false; }' \
  sh "$WORK/unit/corvessaserver.service"
EXPOSURE="$(systemd-analyze security --offline=yes "$WORK/unit/corvessaserver.service" 2>&1 |
  sed -n 's/.*Overall exposure level for corvessaserver.service: \([0-9.]*\).*/\1/p')"
echo "systemd-analyze security: exposure $EXPOSURE"
check "the unit's exposure is at most 2.0 (${EXPOSURE:-none})" \
  awk -v e="${EXPOSURE:-99}" 'BEGIN { exit !(e <= 2.0) }'
for setting in "User=corvessaserver" "StateDirectory=corvessaserver" "EnvironmentFile=-/etc/default/corvessaserver" \
  "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "NoNewPrivileges=yes"; do
  check "the unit has $setting" grep -qxF "$setting" "$UNIT"
done
check "the unit is not enabled by the package (no links in it)" \
  [ -z "$(awk -F'\t' '$3 ~ /wants\//' "$WORK/contents")" ]
for script in postinst prerm postrm; do
  check "the $script script is sound shell" bash -c 'dpkg-deb --ctrl-tarfile "$1" | tar -xO "./$2" | sh -n' sh "$DEB" "$script"
done
check "the sysusers entry makes the system user corvessaserver" \
  grep -q '^u corvessaserver - ' "$PKG/usr/lib/sysusers.d/corvessaserver.conf"
# What ExecStart runs, with the defaults file's options, as the service would.
(
  set -a
  CORVESSASERVER_OPTS=""
  # shellcheck disable=SC1091
  . "$PKG/etc/default/corvessaserver"
  set +a
  # shellcheck disable=SC2086
  exec "$PKG/usr/bin/corvessaserver" serve ${CORVESSASERVER_OPTS//\/var\/lib\/corvessaserver/$WORK} --listen 127.0.0.1:0
) >"$WORK/service.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^listening on' "$WORK/service.out" && break; sleep 0.1; done
check "the service's default options start the server (on the SQLite file in its state folder)" \
  bash -c 'grep -q "^listening on" "$1" && [ -f "$2/reports.db" ]' sh "$WORK/service.out" "$WORK"

# The packaged server carries the console: its sign-in page, script and
# Chart.js come out of the binary, and the data answer only after sign-in.
CONSOLE_DB="$WORK/console.db"
printf 'package check password\n' | "$PKG/usr/bin/corvessaserver" add-admin --db "$CONSOLE_DB" --name admin \
  --password-stdin >/dev/null
"$PKG/usr/bin/corvessaserver" serve --db "$CONSOLE_DB" --listen 127.0.0.1:0 --console 127.0.0.1:0 \
  >"$WORK/console.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^console at' "$WORK/console.out" && break; sleep 0.1; done
CONSOLE_URL="$(sed -n 's/^console at //p' "$WORK/console.out")"
check "the packaged server serves the console's sign-in page" \
  bash -c 'curl -fsS "$1signin" | grep -q "csrf"' sh "$CONSOLE_URL"
check "the packaged server serves Chart.js with the console" \
  bash -c 'curl -fsS -o "$2" "$1assets/chart.min.js" && head -c 200 "$2" | grep -q "Chart.js"' sh "$CONSOLE_URL" \
  "$WORK/chart.min.js"
check "the console's data answer nothing without a session (401)" \
  bash -c '[ "$(curl -s -o /dev/null -w "%{http_code}" "$1api/reports")" = 401 ]' sh "$CONSOLE_URL"

# A first start: the default INI is copied from usr/share, no server is
# configured (42), the browse helper beside the agent names this computer,
# the packaged server answers there (259) and the autostart entry is written.
TWO="$WORK/logon two"
make_logon "$TWO"
logon_env "$TWO"
SELF="$(getent ahostsv4 "$(uname -n)" | awk 'NR == 1 { print $1 }')"
case "$SELF" in
  127.*)
    "$PKG/usr/bin/corvessaserver" serve --db "$WORK/reports.db" --listen "$SELF:9393" --enrol-unknown \
      >"$WORK/server.out" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do grep -q '^listening on' "$WORK/server.out" && break; kill -0 "${PIDS[-1]}" 2>/dev/null || break; sleep 0.1; done
    ;;
esac
if ! grep -q '^listening on' "$WORK/server.out" 2>/dev/null; then
  echo "skipped: the first start (this computer's name does not lead to a free loopback port 9393: ${SELF:-no address} $(cat "$WORK/server.out" 2>/dev/null))"
else
  "${LOGON_ENV[@]}" "$AGENT" >"$TWO/agent.out" 2>&1 &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
  ENTRY="$TWO/config/autostart/CorvessaPrinterMonitor.desktop"
  for _ in $(seq 600); do [ -s "$ENTRY" ] && break; kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
  check "it says message 42: $(text 42.ita)" says 42.ita "$TWO/dialogs.log"
  check "it says message 259: $(text 259.ita)" says 259.ita "$TWO/dialogs.log"
  INI="$TWO/config/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/CorvessaPrinterMonitor.ini"
  check "the default INI was copied from the package and the server kept" \
    bash -c 'grep -q "^\[Maker\]" "$1" && grep -q "^Server=." "$1"' sh "$INI"
  check "the autostart entry starts the unpacked agent, quoted" \
    grep -qxF "Exec=\"$AGENT\"" "$ENTRY"
  check "desktop-file-validate on the autostart entry" desktop-file-validate "$ENTRY"
  check "the agent is still running" kill -0 "$AGENT_PID"
  kill "$AGENT_PID" 2>/dev/null || true
  wait "$AGENT_PID" 2>/dev/null && ok "the agent ends with exit code 0 on SIGTERM" ||
    fail "the agent ends with exit code 0 on SIGTERM"
  if [ "$FAILED" -gt 0 ]; then
    echo "  agent output:"; sed 's/^/    /' "$TWO/agent.out"
    echo "  dialogs:"; sed 's/^/    /' "$TWO/dialogs.log" 2>/dev/null || true
  fi
fi

echo "package: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
