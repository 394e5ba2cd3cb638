#!/usr/bin/env bash
# Two builds of the windowed program at rest, launched in turn so that whatever else the
# machine does weighs on both alike: for each, the medians of launch to core ready, launch to
# the main window's first paint, CPU time to first paint, and memory (PSS, all processes)
# with the main window shown and in the tray, and the memory only the program's processes hold
# (USS) with the main window shown. Each launch is one run of measure-at-rest.sh.
#
# usage: bench/compare-at-rest.sh OLD_BINARY NEW_BINARY [PAIRS]   (PAIRS defaults to 6)
#   PARLOVA_BENCH_SETTLE seconds after launch before memory is read (default 10)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 OLD_BINARY NEW_BINARY [PAIRS]" >&2; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
pairs=${3:-6}
for bin in "$old" "$new"; do [ -x "$bin" ] || { echo "no program at $bin" >&2; exit 2; }; done

results=$(mktemp "${TMPDIR:-/tmp}/parlova-compare-XXXXXX")
trap 'rm -f "$results"' EXIT

# One launch: "label ready paint cpu pss_shown pss_tray uss_shown".
measure() {
  local label=$1 bin=$2 out ready paint cpu shown tray uss
  out=$(PARLOVA_BENCH_RUNS=1 "$here/measure-at-rest.sh" "$bin" 2>&1) || { echo "$out" >&2; return 1; }
  read -r ready paint cpu < <(echo "$out" | sed -n \
    's/^run 1: core ready *\([0-9]*\) ms, first paint *\([0-9]*\) ms, CPU time used by then *\([0-9]*\) ms.*/\1 \2 \3/p')
  read -r shown tray < <(echo "$out" | awk '$1 == "total" { printf "%s ", $2 } END { print "" }')
  uss=$(echo "$out" | awk '$1 == "total" { print $4; exit }')
  echo "$label $ready $paint $cpu $shown ${tray:-?} ${uss:-?}"
}

for _ in $(seq 1 "$pairs"); do
  measure old "$old" | tee -a "$results"
  measure new "$new" | tee -a "$results"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo
printf '%-5s %14s %14s %14s %16s %16s %16s\n' "" "core ready ms" "first paint ms" "CPU to paint ms" "PSS shown MiB" \
  "PSS in tray MiB" "USS shown MiB"
for label in old new; do
  row=$label
  for column in 2 3 4 5 6 7; do
    row+=" $(awk -v l="$label" -v c="$column" '$1 == l { print $c }' "$results" | median)"
  done
  # shellcheck disable=SC2086 # the row is split into its columns on purpose
  printf '%-5s %14s %14s %14s %16s %16s %16s\n' $row
done
echo "medians over $pairs alternating pairs; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
