#!/usr/bin/env bash
# Sets up, builds and starts Parlova. Arguments go to the program (for example --headless).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
exec "${PARLOVA_BUILD_DIR:-$root/build}/parlova" "$@"
