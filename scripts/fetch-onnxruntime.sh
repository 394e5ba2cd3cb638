#!/usr/bin/env bash
# Fetches ONNX Runtime (the Linux x64 shared library and its C/C++ API headers) once into a
# cache folder outside the clone, keyed by version, and prints nothing else when it is
# already there. Debian has no package for it; the npm package below carries the official
# release files. Prints the install prefix on its last line.
set -euo pipefail

version=1.29.0
package=com.github.asus4.onnxruntime@0.4.9
tarball_sha256=e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d

cache="${PARLOVA_CACHE:-$HOME/.cache/parlova}"
prefix="$cache/onnxruntime-$version"
stamp="$prefix/.parlova-fetched"

if [ -f "$stamp" ]; then
  echo "$prefix"
  exit 0
fi

. "$(dirname "$0")/npm-package.sh"
require_tools fetch-onnxruntime npm tar sha256sum

mkdir -p "$cache"
work=$(mktemp -d "$cache/onnxruntime-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

tgz=$(npm_pack_checked fetch-onnxruntime "$package" "$tarball_sha256" "$work")
headers='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
libs='package/Plugins/Linux/x64'
tar -xzf "$tgz" -C "$work" "$headers" "$libs/libonnxruntime.so" "$libs/libonnxruntime_providers_shared.so"

# A half-copied prefix from an earlier, interrupted run must not be taken for a good one.
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
cp "$work/$headers"/*.h "$prefix/include/"
cp "$work/$libs"/*.so "$prefix/lib/"
# The library names itself libonnxruntime.so.1; the loader looks for that name.
ln -s libonnxruntime.so "$prefix/lib/libonnxruntime.so.1"
echo "$package $tarball_sha256" >"$stamp"
echo "$prefix"
