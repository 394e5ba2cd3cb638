#!/usr/bin/env bash
# Builds the front end, then the core with the front end embedded in it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${PARLOVA_BUILD_DIR:-$root/build}"

if [ -f "$root/frontend/package.json" ]; then
  (cd "$root/frontend" && npm run --silent build)
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="${PARLOVA_CACHE:-$HOME/.cache/parlova}/whisper-1.9.1"
fi
cmake --build "$build" -j"${PARLOVA_JOBS:-$(nproc)}"
