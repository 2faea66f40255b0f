#!/usr/bin/env bash
# Builds the benchmarks into build-bench/ and runs each; every benchmark prints its figures
# beside a baseline measured in the same run, as ratios, and summary rows (bench/report.h) that
# are gathered into one table at the end: scenario / floor, size, time, floor, ratio, peak memory.
#
#   bench/run.sh [--large] [--huge] [--only=NAME] [ARGS...]
# --large     adds 20,000 and 100,000 events to the shell scenario and 100,000 to the seats
#             (many minutes: making the vault signs and seals one file per event); the ledger
#             and the screen always go to 100,000 events.
# --huge      adds 500,000 events to the shell scenario, openings only, in one round. Its vault
#             is made once (most of an hour) into $VASK_BENCH_CACHE (by default bench-cache
#             beside the repository's folder, outside it) and reused from there.
# --only=NAME runs bench_NAME alone (carrier, content, durable, ledger, screen, seats,
#             shell_scenario).
# ARGS go to every binary. The whole output is kept in build-bench/bench.log, the table in
# build-bench/bench-table.txt.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
large=0
huge=0
only=""
args=()
for a in "$@"; do
  case "$a" in
    --large) large=1 ;;
    --huge) huge=1 ;;
    --only=*) only="${a#--only=}" ;;
    *) args+=("$a") ;;
  esac
done
VASK_BUILD_DIR="$here/build-bench" VASK_CMAKE_FLAGS="-DVASK_BENCH=ON -DVASK_TESTS=OFF" \
  "$here/scripts/setup.sh"
log="$here/build-bench/bench.log"
table="$here/build-bench/bench-table.txt"
: >"$log"
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "machine: $(nproc) cores, $(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)," \
    "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) memory"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee -a "$log"
start=$SECONDS
failed=()
for b in "$here"/build-bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  [ -z "$only" ] || [ "$name" = "bench_$only" ] || continue
  extra=()
  if [ "$large" = 1 ]; then
    case "$name" in bench_shell_scenario | bench_seats) extra=(--large) ;; esac
  fi
  if [ "$huge" = 1 ] && [ "$name" = bench_shell_scenario ]; then
    cache="${VASK_BENCH_CACHE:-$(dirname "$here")/bench-cache}"
    mkdir -p "$cache"
    extra+=(--huge "--cache=$cache")
  fi
  echo "== $name" | tee -a "$log"
  t0=$SECONDS
  # Line-buffered so that the figures show as they come; the summary rows go to the log only.
  set +e
  stdbuf -oL "$b" ${extra[@]+"${extra[@]}"} ${args[@]+"${args[@]}"} | tee -a "$log" |
    grep --line-buffered -v $'^ROW\t'
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" != 0 ]; then
    echo "   $name failed with status $rc" | tee -a "$log"
    failed+=("$name")
  fi
  echo "   ($((SECONDS - t0)) s)" | tee -a "$log"
done
{
  echo
  sed -n '1,2p' "$log"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); $((SECONDS - start)) s in all"
  echo
  {
    printf 'scenario / floor\tsize\ttime\tfloor\tratio\tpeak memory\n'
    grep $'^ROW\t' "$log" | cut -f2-
  } | column -t -s $'\t'
} | tee "$table"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
