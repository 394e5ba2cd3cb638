#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing, so a second run is
# quick. Debian packages through apt-get; front-end packages through npm ci from the lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsqlite3-dev zlib1g-dev libcurl4-openssl-dev
  chromium
  libsodium-dev
  pulseaudio pulseaudio-utils libpulse-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libx11-dev libxtst-dev xvfb xauth twm
  ccache libmicrohttpd-dev libarchive-dev libicu-dev libsecret-1-dev
  libpoppler-cpp-dev libsentencepiece-dev sentencepiece libonig-dev
  python3 python3-onnx python3-numpy espeak-ng sox zstd
  dbus-daemon libglib2.0-bin gnome-keyring
)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ci wipes node_modules, so it runs only when the lock file changed since the last run.
if [ -f "$root/frontend/package-lock.json" ]; then
  stamp="$root/frontend/node_modules/.parlova-lock.sha256"
  want=$(sha256sum "$root/frontend/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$root/frontend" && npm ci --no-audit --no-fund)
    echo "$want" > "$stamp"
  fi
fi

# whisper.cpp for local speech recognition, built once into a cache outside the clone.
"$root/scripts/build-whisper.sh" >/dev/null
# ONNX Runtime for the knowledge base's embedding model, fetched once into the same cache.
"$root/scripts/fetch-onnxruntime.sh" >/dev/null
