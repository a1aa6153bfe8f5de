#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run need.
# Idempotent: packages already present are skipped, and apt-get update runs
# at most once per machine boot (or when a package is missing).
set -euo pipefail

PKGS=(
  # build
  cmake ninja-build g++ pkg-config qt6-base-dev qt6-svg-dev libgtest-dev libgmock-dev
  libsqlite3-dev libcurl4-openssl-dev libcups2-dev libpq-dev libsodium-dev libmicrohttpd-dev
  # the server's statements as PDF: cairo draws, pango shapes the text; fonts
  # for every script (Noto: Latin, Greek, Cyrillic and most others; Noto CJK;
  # DejaVu, whose Arabic and Hebrew the statement takes), emoji listed below
  libcairo2-dev libpango1.0-dev fonts-noto-core fonts-noto-cjk fonts-dejavu-core
  # tests and the run command (private X server with a tray host, CUPS)
  iproute2 util-linux dbus-daemon dbus-bin python3-dbus python3-gi cups-daemon cups-client xvfb xauth x11-utils trayer xdotool imagemagick python3-aiosmtpd
  # pages counted from documents: PDF (qpdf), PostScript (Ghostscript, also at
  # run time); the tests make their printer-ready files with Ghostscript,
  # poppler, qpdf and cups-filters, and print several documents in one job
  # to a raw queue (cupsd passes them on through gziptoany)
  libqpdf-dev qpdf ghostscript poppler-utils cups-filters cups-core-drivers
  # the server's PostgreSQL store: the tests start throwaway clusters of their own
  postgresql
  # the console's HTTPS test makes a certificate
  openssl
  # sanitizers and fuzzing
  clang libclang-rt-14-dev llvm
  # formatting check, scripts/tidy.sh, and the scripts' check
  clang-format clang-tidy shellcheck
  # the Debian package and its check (dpkg-shlibdeps, lintian, the menu entry,
  # systemd-analyze for the server's unit)
  dpkg-dev fakeroot lintian desktop-file-utils man-db curl systemd
  # the console: charts shipped in the server, and a real browser for its tests
  libjs-chart.js chromium chromium-driver python3-selenium fonts-noto-color-emoji
  # the Windows layer: cross compiler, and Wine to run its tests
  g++-mingw-w64-x86-64 wine64 wine
)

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
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
