#!/usr/bin/env bash
# The layering check on a small planted tree (one upward include named from src/, one named
# beside the file, one file in no layer; peer, downward and outside includes pass) must fail
# with exactly those faults; on the real core it must pass.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fixture="$root/tests/fixtures/layers"
check="$root/scripts/check-layers.sh"

out=$("$check" "$fixture/src" 2>/dev/null)
rc=$?
if [ "$rc" -ne 1 ]; then
  echo "planted tree: exit status $rc, expected 1"
  exit 1
fi
if ! diff -u "$fixture/expected.txt" <(printf '%s\n' "$out"); then
  echo "planted tree: the faults above differ from $fixture/expected.txt"
  exit 1
fi
if ! "$check" "$root/src"; then
  echo "the core's own tree breaks the layers"
  exit 1
fi
