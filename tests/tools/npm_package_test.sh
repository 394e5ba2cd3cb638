#!/usr/bin/env bash
# The npm steps the library scripts share, against a stand-in npm that "packs" a fixed
# tarball: the pinned digest lets the tarball through, any other digest stops the script
# with a line naming both, and a missing tool is named.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/good" "$tmp/bad"
cat >"$tmp/bin/npm" <<'NPM'
#!/bin/sh
[ "$1" = pack ] || exit 2
printf 'the package\n' >"lib-1.0.0.tgz"
NPM
chmod +x "$tmp/bin/npm"
export PATH="$tmp/bin:$PATH"
. "$root/scripts/npm-package.sh"
digest=$(printf 'the package\n' | sha256sum | cut -d' ' -f1)
fail() { echo "$1"; exit 1; }

got=$(npm_pack_checked demo lib@1.0.0 "$digest" "$tmp/good" 2>"$tmp/err") || fail "the pinned digest was refused: $(cat "$tmp/err")"
[ "$got" = "$tmp/good/lib-1.0.0.tgz" ] || fail "printed '$got', expected the tarball's path"

wrong=$(printf '%064d' 0)
if got=$(npm_pack_checked demo lib@1.0.0 "$wrong" "$tmp/bad" 2>"$tmp/err"); then
  fail "a tarball with another digest was let through"
fi
[ -z "$got" ] || fail "printed '$got' for a refused tarball"
grep -qx "demo: lib@1.0.0 has SHA-256 $digest, expected $wrong; refusing to use it" "$tmp/err" ||
  fail "the refusal said: $(cat "$tmp/err")"

require_tools demo sh npm 2>"$tmp/err" || fail "present tools were refused: $(cat "$tmp/err")"
if require_tools demo sh no-such-tool-here npm 2>"$tmp/err"; then fail "a missing tool was not noticed"; fi
grep -qx "demo: no-such-tool-here is missing" "$tmp/err" || fail "the missing tool was named as: $(cat "$tmp/err")"
echo "ok"
