#!/usr/bin/env bash
# Builds the benchmarks into build-bench/ and runs each; every benchmark prints its figures
# beside a baseline measured in the same run, as ratios. Extra arguments go to each binary.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VASK_BUILD_DIR="$here/build-bench" VASK_CMAKE_FLAGS="-DVASK_BENCH=ON -DVASK_TESTS=OFF" \
  "$here/scripts/setup.sh"
for b in "$here"/build-bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
