#!/usr/bin/env bash
# The whole program's memory at rest, as a user has it: the main window shown after the
# first-run setup, on a desktop with a window manager, a session bus and a sound server.
# Prints the proportional memory (PSS) of the core and of every process it started (WebKit's
# web and network processes, anything else), split into anonymous, file-backed and shared
# memory, and their sum; with several runs, the median of each. Pages are shared only among
# the program's own processes (bench/footprint_alone.py, as root), as on a desktop where no
# other program uses WebKit; the kernel's own PSS is printed beside it.
#
# Each run starts from a fresh temporary home whose setup is marked done, on a private X
# server (Xvfb) with twm, a private dbus-daemon and the project's private sound server
# (scripts/test-audio-server.sh), so nothing of the user's own desktop or data is read.
# Memory is read once the main page has published its recording state and the program has
# then been left alone for the settling time, and again as long after one short recording
# (started and stopped as the tray does, the window shown): a page that has recorded keeps
# what a recording from the background needs. The processor time each process used while
# left alone is printed beside its memory, so a saving paid for in work at rest shows.
#
# usage: bench/footprint-at-rest.sh [path/to/parlova]
#   PARLOVA_FOOTPRINT_RUNS     launches (default 3)
#   PARLOVA_FOOTPRINT_SETTLE   seconds at rest before memory is read (default 30)
#   PARLOVA_FOOTPRINT_DETAIL=1 also lists each process's largest mappings, by PSS
#   PARLOVA_FOOTPRINT_ENV      more "NAME=value" words for the program's environment, to try a setting
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-${PARLOVA_BIN:-$root/build/parlova}}")
runs=${PARLOVA_FOOTPRINT_RUNS:-3}
settle=${PARLOVA_FOOTPRINT_SETTLE:-30}
detail=${PARLOVA_FOOTPRINT_DETAIL:-0}
[ -x "$bin" ] || { echo "no program at $bin (build it first)" >&2; exit 2; }
for tool in Xvfb twm dbus-daemon pulseaudio pactl curl; do
  command -v "$tool" >/dev/null || {
    echo "$tool is needed (Debian packages xvfb, twm, dbus-daemon, pulseaudio, pulseaudio-utils, curl)" >&2
    exit 2
  }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/parlova-footprint-XXXXXX")
pids=()
app_pid=""
pulse_dir=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ -n "$pulse_dir" ]; then "$root/scripts/test-audio-server.sh" stop "$pulse_dir" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }
# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$limit" ] || return 1
    sleep 0.05
  done
}

# The desktop, shared by all runs.
exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>"$work/xvfb.log")
pids+=($!)
read -r -t 20 display_number <&3 || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
display=":$display_number"
printf 'RandomPlacement\nNoTitle\nTitleFont "fixed"\nResizeFont "fixed"\nMenuFont "fixed"\nIconFont "fixed"\nIconManagerFont "fixed"\n' \
  >"$work/twmrc"
LC_ALL=C twm -display "$display" -f "$work/twmrc" >"$work/twm.log" 2>&1 &
pids+=($!)
dbus-daemon --session --nofork --address="unix:path=$work/bus" >"$work/bus.log" 2>&1 &
pids+=($!)
wait_for 10 test -S "$work/bus" || { echo "dbus-daemon did not start" >&2; exit 1; }
bus="unix:path=$work/bus"
pulse_env=$("$root/scripts/test-audio-server.sh" start)
pulse_dir=$(sed -n 's/^export PARLOVA_PULSE_DIR=//p' <<<"$pulse_env")
pulse_server=$(sed -n 's/^export PULSE_SERVER=//p' <<<"$pulse_env")
pulse_cookie=$(sed -n 's/^export PULSE_COOKIE=//p' <<<"$pulse_env")
# A microphone that hears a tone: a sine played into a sink of its own, whose monitor is
# offered as an ordinary source (a monitor is not taken for a microphone).
for module in "module-null-sink sink_name=footprint_mic_feed rate=48000 channels=1" \
  "module-sine sink=footprint_mic_feed frequency=440" \
  "module-remap-source master=footprint_mic_feed.monitor source_name=footprint_mic"; do
  # shellcheck disable=SC2086 # the module's name and arguments are words
  PULSE_SERVER="$pulse_server" pactl load-module $module >/dev/null
done
PULSE_SERVER="$pulse_server" pactl set-default-source footprint_mic

# The program's process and everything below it.
descendants() {
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" '
    { line = $0; sub(/.*\) /, "", line); split(line, f, " "); parent[$1] = f[2] }
    END {
      queue[1] = root; n = 1
      for (i = 1; i <= n; i++) { printf "%s ", queue[i]; for (p in parent) if (parent[p] == queue[i]) queue[++n] = p }
      print ""
    }'
}

# One line per process, "name pss anon file shmem" in KiB, from its smaps_rollup: shared with
# every process on the machine that maps the same pages.
read_kernel_pss() {
  local pid name
  for pid in $(descendants "$1"); do
    name=$(tr -d '\n ' <"/proc/$pid/comm" 2>/dev/null) || continue
    [ "$pid" = "$1" ] && name=core
    awk -v name="$name" '
      $1 == "Pss:" { pss = $2 } $1 == "Pss_Anon:" { anon = $2 } $1 == "Pss_File:" { file = $2 }
      $1 == "Pss_Shmem:" { shmem = $2 }
      END { if (pss != "") print name, pss, anon + 0, file + 0, shmem + 0 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true
  done
}

# One line per process, "name ticks": the processor time it has used so far (user and system,
# in clock ticks).
cpu_ticks() {
  local pid name
  for pid in $(descendants "$1"); do
    name=$(tr -d '\n ' <"/proc/$pid/comm" 2>/dev/null) || continue
    [ "$pid" = "$1" ] && name=core
    awk -v name="$name" '{ line = $0; sub(/.*\) /, "", line); split(line, f, " "); print name, f[12] + f[13] }' \
      "/proc/$pid/stat" 2>/dev/null || true
  done
}

# Prints the processor time each process used while at rest, since the ticks in file $1.
rest_cpu() {
  cpu_ticks "$app_pid" | awk -v hz="$(getconf CLK_TCK)" -v settle="$settle" '
    NR == FNR { before[$1] = $2; next }
    { used = ($2 - before[$1]) / hz; printf "  %s %.2f s", $1, used; total += used }
    END { printf "  (processor time at rest over %s s: %.2f s in all)\n", settle, total }' "$1" - |
    sed 's/^  //'
}

call() {  # call COMMAND: posts {} to the core and prints the answer's body
  curl -s --max-time 5 -X POST -H "X-Parlova-Token: $token" -H "X-Parlova-Window: main" \
    -H "Content-Type: application/json" --data '{}' "${base}ipc/$1"
}
page_up() { call get_recording_state | grep -q '^{'; }
recording_is() { call get_recording_state | grep -q "\"isRecording\":$1"; }
emit() {
  curl -s --max-time 5 -o /dev/null -X POST -H "X-Parlova-Token: $token" -H "X-Parlova-Window: main" \
    -H "Content-Type: application/json" --data 'null' "${base}emit/$1"
}

# Reads and prints the program's memory now, and keeps the figures as those of run $1 in the
# state $2 (described by $3).
measure() {
  local run=$1 state=$2
  kill -0 "$app_pid" 2>/dev/null || { echo "run $run: the program ended:" >&2; cat "$work/err" >&2; exit 1; }
  echo "run $run, $3:"
  printf '  %-22s %9s %9s %9s %9s\n' process "PSS MiB" "anon" "file" "shmem"
  read_kernel_pss "$app_pid" >"$work/kernel"
  # Other programs on this machine mapping the same libraries (another WebKit program, say)
  # lower the kernel's figure; the one that counts is the program's as if it ran alone.
  local detail_flag=()
  [ "$detail" = 1 ] && detail_flag=(--detail)
  # shellcheck disable=SC2046 # one argument per process
  if ! python3 "$root/bench/footprint_alone.py" "${detail_flag[@]}" $(descendants "$app_pid") >"$work/memory" \
    2>"$work/detail"; then
    echo "  (physical pages unreadable without root: PSS as the kernel shares it with other programs)"
    cp "$work/kernel" "$work/memory"
  fi
  awk '{ printf "  %-22s %9.1f %9.1f %9.1f %9.1f\n", $1, $2 / 1024, $3 / 1024, $4 / 1024, $5 / 1024
         p += $2; a += $3; f += $4; s += $5 }
       END { printf "  %-22s %9.1f %9.1f %9.1f %9.1f\n", "total", p / 1024, a / 1024, f / 1024, s / 1024 }' "$work/memory"
  awk -v run="$run" -v state="$state" '{ print state, run, $1, $2 } { t += $2 } END { print state, run, "total", t }' \
    "$work/memory" >>"$results"
  awk '{ t += $2 } END { printf "  (the kernel'"'"'s PSS, shared with other programs on this machine: %.1f MiB)\n", t / 1024 }' \
    "$work/kernel"
  if [ "$detail" = 1 ]; then
    echo "  largest mappings of each process, PSS MiB:"
    sed -n 's/^#//p' "$work/detail"
  fi
}

results="$work/results"
: >"$results"
for run in $(seq 1 "$runs"); do
  home="$work/home-$run"
  mkdir -p "$home"/{home,config/Parlova,data,cache,run}
  chmod 700 "$home/run"
  # The first-run setup is done.
  echo '{"onboarding":{"completedAt":"2020-01-01T00:00:00.000Z","skipped":true}}' >"$home/config/Parlova/appConfig.json"
  # shellcheck disable=SC2086 # the extra settings are words
  env -i PATH="$PATH" HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" NO_AT_BRIDGE=1 \
    DBUS_SESSION_BUS_ADDRESS="$bus" PULSE_SERVER="$pulse_server" PULSE_COOKIE="$pulse_cookie" LANG=C.UTF-8 \
    ${PARLOVA_FOOTPRINT_ENV:-} "$bin" >"$work/out" 2>"$work/err" &
  app_pid=$!
  if ! wait_for 90 grep -q "^Parlova is ready at " "$work/out"; then
    echo "run $run: the core did not start:" >&2; cat "$work/err" >&2; exit 1
  fi
  address=$(sed -n 's/^Parlova is ready at //p' "$work/out")
  base=${address%%\?*}
  base=${base%/}/
  token=${address##*token=}
  if ! wait_for 90 page_up; then
    echo "run $run: the main page did not come up:" >&2; cat "$work/err" >&2; exit 1
  fi
  cpu_ticks "$app_pid" >"$work/ticks"
  sleep "$settle"
  kill -0 "$app_pid" 2>/dev/null || { echo "run $run: the program ended:" >&2; cat "$work/err" >&2; exit 1; }

  measure "$run" started "${settle} s after the main page came up"
  echo "  processor time at rest: $(rest_cpu "$work/ticks")"

  # One recording, started and stopped the way the tray and the shortcut do; then at rest again.
  emit global-record-toggle
  wait_for 30 recording_is true || { echo "run $run: the recording did not start:" >&2; cat "$work/err" >&2; exit 1; }
  sleep 3
  emit global-record-toggle
  wait_for 30 recording_is false || { echo "run $run: the recording did not stop:" >&2; cat "$work/err" >&2; exit 1; }
  cpu_ticks "$app_pid" >"$work/ticks"
  sleep "$settle"
  measure "$run" recorded "${settle} s after one recording"
  echo "  processor time at rest: $(rest_cpu "$work/ticks")"
  kill -TERM "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
done

for state in started recorded; do
  echo
  if [ "$state" = started ]; then echo "median over $runs runs, at rest after the start, PSS MiB:"
  else echo "median over $runs runs, at rest after one recording, PSS MiB:"; fi
  # shellcheck disable=SC2013 # process names hold no spaces (read_kernel_pss and footprint_alone.py drop them)
  for name in $(awk -v s="$state" '$1 == s { print $3 }' "$results" | awk '!seen[$0]++'); do
    awk -v s="$state" -v n="$name" '$1 == s && $3 == n { print $4 }' "$results" | sort -n |
      awk -v n="$name" '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                          printf "  %-22s %9.1f\n", n, m / 1024 }'
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
