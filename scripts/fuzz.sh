#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed time, as many at once as there are cores:
# fuzz/<name>.cpp is built as <build>/fuzz_<name> and starts from the seeds in
# fuzz/corpus/<name>/ (or from nothing when that folder does not exist). New inputs go to
# <build>/fuzz-work/<name>/, never into the checked-in seeds; a crash leaves its input in
# <build>/fuzz-artifacts/ and fails the run.
#
#   scripts/fuzz.sh [BUILD_DIR] [NAME...]     default build-fuzz, every target
#   VASK_FUZZ_SECONDS=N                       seconds per target (default 20)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${VASK_FUZZ_SECONDS:-20}

if [ "${1:-}" = "--one" ]; then  # --one BUILD_DIR NAME: one target, called below
  build=$2 n=$3
  bin="$build/fuzz_$n"
  [ -x "$bin" ] || { echo "fuzz: $bin is missing (was the fuzz build made?)" >&2; exit 1; }
  work="$build/fuzz-work/$n"
  rm -rf "$work"
  mkdir -p "$work" "$build/fuzz-artifacts"
  corpus=()
  [ -d "$here/fuzz/corpus/$n" ] && corpus=("$here/fuzz/corpus/$n")
  log="$build/fuzz-work/$n.log"
  if "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$n-" "$work" "${corpus[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
    echo "fuzz: $n passed: ${runs:-?} runs in ${seconds} s from ${#corpus[@]} seed folder(s), peak ${rss:-?} MB" >&2
  else
    echo "fuzz: $n FAILED; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  exit 0
fi

build=$(cd "${1:-$here/build-fuzz}" && pwd)
shift || true
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in "$here"/fuzz/*.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
if printf '%s\n' "${names[@]}" |
    xargs -P "$(nproc)" -I{} "${BASH_SOURCE[0]}" --one "$build" {}; then
  echo "fuzz: ${#names[@]} targets passed" >&2
else
  echo "fuzz: a target failed (see above)" >&2
  exit 1
fi
