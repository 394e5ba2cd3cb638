#!/usr/bin/env bash
# Sets up, builds and runs every test suite: the core's tests, the front end's unit tests
# and the browser tests against the real core.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${PARLOVA_BUILD_DIR:-$root/build}"

status=0
"$root/scripts/setup.sh"
# Before the build, as it needs none (only the python3 that set-up installs): a header
# included from a higher layer fails the run.
echo "== layering check"
"$root/scripts/check-layers.sh" || status=1
"$root/scripts/build.sh"
# No suite reaches the desktop's session bus (and so its key store): the core, its tests and
# the browser all run with a bus address where nothing listens.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/parlova-tests-have-no-session-bus
# A private sound server for the system-audio tests, stopped when this script ends. The
# tests are asked for even if it fails to start, so that they fail instead of skipping.
export PARLOVA_PULSE_TEST=1
if pulse_env=$("$root/scripts/test-audio-server.sh" start); then
  eval "$pulse_env"
  trap '"$root/scripts/test-audio-server.sh" stop "$PARLOVA_PULSE_DIR" || true' EXIT
else
  export PULSE_SERVER=unix:/nonexistent  # never the user's own server
fi
echo "== core tests"
(cd "$build" && ctest --output-on-failure -j"$(nproc)") || status=1

if [ -f "$root/frontend/package.json" ]; then
  echo "== front-end unit tests"
  (cd "$root/frontend" && npm run --silent test) || status=1
  echo "== browser tests"
  (cd "$root/frontend" && PARLOVA_BIN="$build/parlova" npm run --silent test:e2e) || status=1
fi
exit $status
