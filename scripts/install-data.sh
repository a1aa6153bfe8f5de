#!/usr/bin/env bash
# Puts the shipped language file into the common product folder: the first
# entry of $XDG_DATA_DIRS (default /usr/local/share) + "/Tarvalume/Tarvalume Corvessa".
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
FIRST="${XDG_DATA_DIRS:-/usr/local/share}"
FIRST="${FIRST%%:*}"
case "$FIRST" in /*) ;; *) FIRST=/usr/local/share ;; esac
TARGET="$FIRST/Tarvalume/Tarvalume Corvessa"
SUDO=""
if ! mkdir -p "$TARGET" 2>/dev/null || ! [ -w "$TARGET" ]; then SUDO="sudo"; fi
$SUDO mkdir -p "$TARGET"
$SUDO install -m 0644 "$ROOT/data/language.txt" "$TARGET/language.txt"
echo "install-data: $TARGET/language.txt"
