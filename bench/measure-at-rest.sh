#!/usr/bin/env bash
# The windowed program at rest: time from launch to the main page's first paint, and the
# proportional (PSS) and resident (RSS) memory of the core and of every process it started
# (WebKit's network and web processes), summed.
#
# Each run starts the program on a private X server (Xvfb) with a fresh temporary home, so
# nothing of the user's own data or settings is read. First paint is taken from the X
# server's screen: the moment the main window shows drawn page content (many distinct
# colours) rather than a plain background. Memory is read from /proc once the program has
# been idle for a while after start.
#
# usage: bench/measure-at-rest.sh [path/to/parlova]
#   PARLOVA_BENCH_RUNS   launches to time (default 5); memory is read on the last one
#   PARLOVA_BENCH_SETTLE seconds after launch before memory is read (default 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-${PARLOVA_BIN:-$root/build/parlova}}")
runs=${PARLOVA_BENCH_RUNS:-5}
settle=${PARLOVA_BENCH_SETTLE:-10}
[ -x "$bin" ] || { echo "no program at $bin (build it first)" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "Xvfb is needed (Debian package xvfb)" >&2; exit 2; }
command -v node >/dev/null || { echo "node is needed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/parlova-at-rest-XXXXXX")
xvfb_pid=""
app_pid=""
poll_pid=""
cleanup() {
  for pid in $poll_pid $app_pid; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$app_pid" ]; then wait "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }

# A black root window, so that anything the program draws stands out.
mkdir -p "$work/screen"
exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -br -nolisten tcp -fbdir "$work/screen" 2>"$work/xvfb.log")
xvfb_pid=$!
read -r -t 20 display_number <&3 || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
display=":$display_number"

# Prints the wall-clock time (ms) at which the screen first holds at least `min_colours`
# distinct colours, that is text, icons and the page's own surfaces rather than a plain
# window background; gives up after 90 s.
cat >"$work/first-paint.mjs" <<'EOF'
import { openSync, readSync, fstatSync } from "node:fs";
const [file, minColours] = [process.argv[2], Number(process.argv[3])];
const deadline = Date.now() + 90000;
let fd = null;
let buf = null;
function distinctColours() {
  if (fd === null) {
    try { fd = openSync(file, "r"); } catch { return 0; }
    buf = Buffer.alloc(fstatSync(fd).size);
  }
  readSync(fd, buf, 0, buf.length, 0);
  const header = buf.readUInt32BE(0), width = buf.readUInt32BE(16), height = buf.readUInt32BE(20);
  const line = buf.readUInt32BE(48), colours = buf.readUInt32BE(76);
  const start = header + colours * 12;
  const seen = new Set();
  for (let y = 0; y < height; y += 2) {
    const row = start + y * line;
    for (let x = 0; x < width; x += 2) {
      seen.add(buf.readUInt32LE(row + 4 * x) & 0xffffff);
      if (seen.size >= minColours) return seen.size;
    }
  }
  return seen.size;
}
(function poll() {
  if (distinctColours() >= minColours) { console.log(Date.now()); return; }
  if (Date.now() > deadline) { console.log("timeout"); return; }
  setTimeout(poll, 5);
})();
EOF

kb_field() { awk -v f="$1:" '$1 == f { print $2 }' "$2" 2>/dev/null || true; }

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

# CPU time (user and system, ms) the program and its processes have used so far: unlike
# wall time it hardly grows when other work shares the machine.
cpu_ms() {
  local ticks=0 pid rest
  for pid in $(descendants "$1"); do
    rest=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    rest=${rest##*) }
    ticks=$((ticks + $(echo "$rest" | cut -d' ' -f12) + $(echo "$rest" | cut -d' ' -f13)))
  done
  echo $((ticks * 1000 / $(getconf CLK_TCK)))
}

# CPU time (ms) of each of the program's processes so far, as "name=ms" words.
cpu_by_process() {
  local pid rest name out=""
  for pid in $(descendants "$1"); do
    rest=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    name=$(tr -d '\n' <"/proc/$pid/comm" 2>/dev/null || echo "?")
    [ "$pid" = "$1" ] && name=core
    rest=${rest##*) }
    out+=" $name=$(( ($(echo "$rest" | cut -d' ' -f12) + $(echo "$rest" | cut -d' ' -f13)) * 1000 / $(getconf CLK_TCK) ))"
  done
  echo "${out# }"
}

# PSS, RSS and USS of each of the program's processes, and their sums. USS (the pages only
# that process maps) does not move when other programs map the same libraries, as PSS does
# on a machine where other WebKit programs run.
print_memory() {
  local pid rollup pss rss uss name total_pss=0 total_rss=0 total_uss=0
  printf '%-8s %-26s %10s %10s %10s\n' pid process "PSS MiB" "RSS MiB" "USS MiB"
  for pid in $(descendants "$1"); do
    rollup=/proc/$pid/smaps_rollup
    pss=$(kb_field Pss "$rollup"); rss=$(kb_field Rss "$rollup")
    [ -n "$pss" ] || continue
    uss=$(( $(kb_field Private_Clean "$rollup") + $(kb_field Private_Dirty "$rollup") ))
    name=$(tr -d '\n' <"/proc/$pid/comm" 2>/dev/null || echo "?")
    [ "$pid" = "$1" ] && name="core ($name)"
    total_pss=$((total_pss + pss)); total_rss=$((total_rss + rss)); total_uss=$((total_uss + uss))
    printf '%-8s %-26s %10.1f %10.1f %10.1f\n' "$pid" "$name" "$(awk -v k="$pss" 'BEGIN{print k/1024}')" \
      "$(awk -v k="$rss" 'BEGIN{print k/1024}')" "$(awk -v k="$uss" 'BEGIN{print k/1024}')"
  done
  printf '%-8s %-26s %10.1f %10.1f %10.1f\n' "" "total" "$(awk -v k="$total_pss" 'BEGIN{print k/1024}')" \
    "$(awk -v k="$total_rss" 'BEGIN{print k/1024}')" "$(awk -v k="$total_uss" 'BEGIN{print k/1024}')"
}

paint_times=()
cpu_times=()
ready_times=()
for run in $(seq 1 "$runs"); do
  home="$work/home-$run"
  mkdir -p "$home"/{home,config,data,cache,run}
  chmod 700 "$home/run"
  node "$work/first-paint.mjs" "$work/screen/Xvfb_screen0" 48 >"$work/paint" &
  poll_pid=$!
  started=$(now_ms)
  env HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" NO_AT_BRIDGE=1 \
    "$bin" >"$work/out" 2>"$work/err" &
  app_pid=$!
  # The core's ready line, then the first paint.
  ready=""
  while [ $(($(now_ms) - started)) -lt 90000 ]; do
    if grep -q "Parlova is ready" "$work/out" 2>/dev/null; then ready=$(now_ms); break; fi
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.005
  done
  wait "$poll_pid" || true
  poll_pid=""
  painted=$(cat "$work/paint")
  cpu=$(cpu_ms "$app_pid")
  cpu_split=$(cpu_by_process "$app_pid")
  if [ -z "$ready" ] || [ "$painted" = "timeout" ] || [ -z "$painted" ]; then
    echo "run $run: the main page did not paint" >&2
    cat "$work/err" >&2
    exit 1
  fi
  ready_times+=($((ready - started)))
  paint_times+=($((painted - started)))
  cpu_times+=("$cpu")
  printf 'run %d: core ready %4d ms, first paint %4d ms, CPU time used by then %4d ms (%s)\n' "$run" \
    $((ready - started)) $((painted - started)) "$cpu" "$cpu_split"

  if [ "$run" -eq "$runs" ]; then
    left=$(( settle * 1000 - ($(now_ms) - started) ))
    [ "$left" -gt 0 ] && sleep "$(awk -v ms="$left" 'BEGIN { printf "%.3f", ms / 1000 }')"
    echo
    echo "memory ${settle} s after launch, main window shown, widget hidden:"
    print_memory "$app_pid"
    # Closing the main window only hides it: the program at rest in the tray.
    address=$(sed -n 's/^Parlova is ready at \(http:[^?]*\)?token=\([0-9a-f]*\)$/\1 \2/p' "$work/out")
    if node -e '
      const [base, token] = process.argv[1].split(" ");
      fetch(new URL("ipc/close_window", base), { method: "POST", body: "{}",
        headers: { "X-Parlova-Token": token, "X-Parlova-Window": "main", "Content-Type": "application/json" } })
        .then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1));' "$address"; then
      # Let the hiding settle, then count the CPU time the hidden program spends on its own:
      # timers and polls that wake it while nothing happens.
      sleep 2
      idle_from=$(cpu_ms "$app_pid")
      sleep "$settle"
      idle_cpu=$(( $(cpu_ms "$app_pid") - idle_from ))
      echo
      echo "memory ${settle} s later, both windows hidden (in the tray):"
      print_memory "$app_pid"
      echo "CPU time of all processes over those ${settle} s at rest: ${idle_cpu} ms"
    else
      echo "could not hide the main window" >&2
    fi
  fi
  kill -TERM "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo
echo "launch to core ready: median $(median "${ready_times[@]}") ms over $runs runs"
echo "launch to first paint of the main window: median $(median "${paint_times[@]}") ms over $runs runs"
echo "CPU time of all processes up to first paint: median $(median "${cpu_times[@]}") ms"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
