#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed time: fuzz/<name>.cpp is built as
# <build>/fuzz_<name> and starts from the seeds in fuzz/corpus/<name>/ (or from nothing when
# that folder does not exist). New inputs go to <build>/fuzz-work/<name>/, never into the
# checked-in seeds; a crash leaves its input in <build>/fuzz-artifacts/ and fails the run.
#
#   scripts/fuzz.sh [BUILD_DIR] [NAME...]     default build-fuzz, every target
#   VASK_FUZZ_SECONDS=N                       seconds per target (default 20)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build-fuzz}" && pwd)
shift || true
seconds=${VASK_FUZZ_SECONDS:-20}
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in "$here"/fuzz/*.cpp; do
    n=$(basename "$src" .cpp)
    names+=("$n")
  done
fi
mkdir -p "$build/fuzz-artifacts"
failed=()
for n in "${names[@]}"; do
  bin="$build/fuzz_$n"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing (was the fuzz build made?)" >&2
    failed+=("$n")
    continue
  fi
  work="$build/fuzz-work/$n"
  rm -rf "$work"
  mkdir -p "$work"
  corpus=()
  seeds="$here/fuzz/corpus/$n"
  if [ -d "$seeds" ]; then corpus=("$seeds"); fi
  log="$build/fuzz-work/$n.log"
  echo "fuzz: $n for ${seconds}s (seeds: ${corpus[*]:-none})" >&2
  if "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$n-" "$work" "${corpus[@]}" >"$log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | tr '\n' ' ' >&2 || true
    echo >&2
  else
    echo "fuzz: $n FAILED; its log ($log) ends:" >&2
    tail -n 40 "$log" >&2
    failed+=("$n")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#names[@]} targets passed" >&2
