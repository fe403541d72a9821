#!/usr/bin/env bash
# Configures and builds into a folder: scripts/build.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage="usage: scripts/build.sh BUILD_DIR [extra cmake arguments...]
  e.g. scripts/build.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo"
case "${1:-}" in
    "" ) echo "$usage" >&2; exit 2 ;;
    -h|--help ) echo "$usage"; exit 0 ;;
esac
dir="$1"; shift
export CCACHE_SLOPPINESS=time_macros
mkdir -p "$(dirname "$dir")"
cmake -S "$root" -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
