# Sourced by the scripts that take an outside library from an npm package (build-whisper.sh,
# fetch-onnxruntime.sh): the tools they need, and the package's tarball fetched and checked
# against the SHA-256 the script pins, so a changed package is never built or used.

# require_tools NAME TOOL...: fails, naming the first missing tool, unless all are there.
require_tools() {
  local who=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$who: $tool is missing" >&2; return 1; }
  done
}

# npm_pack_checked NAME PACKAGE SHA256 FOLDER: fetches PACKAGE's tarball into FOLDER (an empty
# folder) and prints its path when its SHA-256 is the one given; fails otherwise.
npm_pack_checked() {
  local who=$1 package=$2 expected=$3 folder=$4 tgz got
  (cd "$folder" && npm pack --silent "$package" >/dev/null) || { echo "$who: npm could not fetch $package" >&2; return 1; }
  tgz=$(ls "$folder"/*.tgz)
  got=$(sha256sum "$tgz" | cut -d' ' -f1)
  if [ "$got" != "$expected" ]; then
    echo "$who: $package has SHA-256 $got, expected $expected; refusing to use it" >&2
    return 1
  fi
  printf '%s\n' "$tgz"
}
