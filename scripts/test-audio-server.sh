#!/usr/bin/env bash
# A private PulseAudio server for the system-audio tests: one null sink, "Parlova Test Sink"
# (44.1 kHz, stereo, 16-bit), as the default output, reached through a socket in a
# temporary folder. Nothing of the user's own sound setup is touched.
#
#   eval "$(scripts/test-audio-server.sh start)"   # prints the variables to export
#   scripts/test-audio-server.sh stop [DIR]         # DIR defaults to $PARLOVA_PULSE_DIR
set -euo pipefail

usage() {
  echo "usage: $0 start | stop [DIR]" >&2
  exit 2
}

start() {
  command -v pulseaudio >/dev/null || { echo "test-audio-server: pulseaudio is not installed" >&2; exit 1; }
  command -v pactl >/dev/null || { echo "test-audio-server: pactl is not installed" >&2; exit 1; }
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/parlova-pulse.XXXXXX")
  mkdir -p "$dir/runtime" "$dir/home"
  chmod 700 "$dir/runtime"
  local socket="$dir/runtime/native"

  # -n: no default script, so only the modules named here load. --system=no as root runs a
  # per-user server anyway (with a warning); realtime and D-Bus are not wanted here.
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home/.config" \
    pulseaudio -n --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 \
      --realtime=no --high-priority=no --disable-shm=yes --log-target=stderr \
      --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
      --load="module-null-sink sink_name=parlova_test_sink rate=44100 channels=2 format=s16le sink_properties='device.description=\"Parlova Test Sink\"'" \
      </dev/null >"$dir/server.log" 2>&1 &
  echo $! >"$dir/pid"

  local i
  for i in $(seq 1 100); do
    if PULSE_SERVER="unix:$socket" pactl info >/dev/null 2>&1; then break; fi
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "test-audio-server: the server ended at start:" >&2
      cat "$dir/server.log" >&2
      rm -rf "$dir"
      exit 1
    fi
    sleep 0.1
  done
  if ! PULSE_SERVER="unix:$socket" pactl set-default-sink parlova_test_sink; then
    echo "test-audio-server: the server did not answer:" >&2
    cat "$dir/server.log" >&2
    stop "$dir"
    exit 1
  fi

  echo "export PULSE_SERVER=unix:$socket"
  echo "export XDG_RUNTIME_DIR=$dir/runtime"
  echo "export PULSE_COOKIE=$dir/home/cookie"
  echo "export PARLOVA_PULSE_DIR=$dir"
  echo "export PARLOVA_PULSE_TEST=1"
}

stop() {
  local dir="${1:-${PARLOVA_PULSE_DIR:-}}"
  [ -n "$dir" ] && [ -d "$dir" ] || { echo "test-audio-server: no server folder to stop" >&2; exit 1; }
  if [ -f "$dir/pid" ]; then
    local pid
    pid=$(cat "$dir/pid")
    if kill "$pid" 2>/dev/null; then
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) stop "${2:-}" ;;
  *) usage ;;
esac
