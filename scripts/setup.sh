#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run need
# (with --run, only what scripts/run.sh needs).
# Idempotent: packages already present are skipped, and apt-get update runs
# at most once per machine boot (or when a package is missing).
set -euo pipefail

# What the run command (scripts/run.sh) needs: the build of the agent and
# the server, and what the run starts (a private CUPS scheduler and bus, an X
# display with a tray host when there is none).
RUN_PKGS=(
  cmake ninja-build g++ pkg-config qt6-base-dev qt6-svg-dev
  libsqlite3-dev libcurl4-openssl-dev libcups2-dev libpq-dev libsodium-dev libmicrohttpd-dev
  # pages counted from documents: PDF (qpdf), PostScript (Ghostscript, also at run time)
  libqpdf-dev ghostscript
  # the server's statements as PDF: cairo draws, pango shapes the text
  libcairo2-dev libpango1.0-dev
  # the console's charts, shipped in the server
  libjs-chart.js
  # the server's directory sync (OpenLDAP's client library)
  libldap-dev
  # the run: private CUPS and bus, private X server with a tray host
  dbus-daemon dbus-bin cups-daemon cups-client xvfb xauth x11-utils trayer
)
# Everything else the tests, the checks and the package need.
TEST_PKGS=(
  libgtest-dev libgmock-dev
  # fonts for every script of a statement (Noto: Latin, Greek, Cyrillic and
  # most others; Noto CJK; DejaVu, whose Arabic and Hebrew it takes)
  fonts-noto-core fonts-noto-cjk fonts-dejavu-core
  # tests (real X input, D-Bus from Python, a mail sink)
  iproute2 util-linux python3-dbus python3-gi xdotool imagemagick python3-aiosmtpd
  # the tests make their printer-ready files with Ghostscript, poppler, qpdf
  # and cups-filters, and print several documents in one job to a raw queue
  # (cupsd passes them on through gziptoany)
  qpdf poppler-utils cups-filters cups-core-drivers
  # the server's PostgreSQL store: the tests start throwaway clusters of their own
  postgresql
  # the console's HTTPS test makes a certificate
  openssl
  # the directory sync's tests start a throwaway slapd of their own
  slapd ldap-utils
  # sanitizers and fuzzing
  clang libclang-rt-14-dev llvm
  # formatting check, scripts/tidy.sh, and the scripts' check
  clang-format clang-tidy shellcheck
  # the Debian package and its check (dpkg-shlibdeps, lintian, the menu entry,
  # systemd-analyze for the server's unit)
  dpkg-dev fakeroot lintian desktop-file-utils man-db curl systemd
  # the console's tests in a real browser
  chromium chromium-driver python3-selenium fonts-noto-color-emoji
  # the Windows layer: cross compiler, and Wine to run its tests
  g++-mingw-w64-x86-64 wine64 wine
)


# --run: only what the run command needs.
PKGS=("${RUN_PKGS[@]}")
if [ "${1:-}" != "--run" ]; then
  PKGS+=("${TEST_PKGS[@]}")
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PKGS[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
# Packages with a service (slapd, cupsd, PostgreSQL) must not start it where
# an init system runs: the tests start private ones. policy-rc.d says no to
# every start for the length of the install, unless one was there before.
POLICY=/usr/sbin/policy-rc.d
OWN_POLICY=
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod +x "$POLICY"
  OWN_POLICY=1
fi
status=0
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" || status=$?
[ -z "$OWN_POLICY" ] || $SUDO rm -f "$POLICY"
exit "$status"
