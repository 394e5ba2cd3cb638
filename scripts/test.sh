#!/usr/bin/env bash
# Sets up, builds and runs every test suite: the core's tests, the front end's unit tests
# and the browser tests against the real core.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${PARLOVA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

status=0
echo "== core tests"
(cd "$build" && ctest --output-on-failure -j"$(nproc)") || status=1

if [ -f "$root/frontend/package.json" ]; then
  echo "== front-end unit tests"
  (cd "$root/frontend" && npm run --silent test) || status=1
  echo "== browser tests"
  (cd "$root/frontend" && PARLOVA_BIN="$build/parlova" npm run --silent test:e2e) || status=1
fi
exit $status
