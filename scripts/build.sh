#!/usr/bin/env bash
# Configures and builds the project.
# Usage: [BUILD_TYPE=...] [BUILD_TARGETS=...] scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
shift || true
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
# BUILD_TARGETS (space-separated) limits the build to those targets.
# shellcheck disable=SC2086
cmake --build "$BUILD" --parallel "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
