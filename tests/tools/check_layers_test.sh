#!/usr/bin/env bash
# The layering check on a small planted tree must fail with exactly the faults it plants:
# upward includes "quoted" and <angled>, named from src/ or beside the file, in .cpp, .hxx,
# .inc and .ipp files, split by comments or a line continuation, one through a macro, and a
# file in no layer. Peer, downward and outside includes pass, and so do includes written out
# of use in comments and a quoted name found beside the file before src/. On the real core
# the check must pass.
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
