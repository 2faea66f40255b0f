#!/usr/bin/env bash
# Sets up (installs missing packages, builds everything) and runs the whole test suite, then the
# same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, then the tests whose
# code runs helper threads (loading a ledger, the carrier's reading ahead, the durable book)
# built with ThreadSanitizer, then every fuzz target for a short fixed time over its seed corpus.
#
#   ./test.sh [ctest arguments]   all four stages (the arguments go to every ctest run)
#   VASK_QUICK=1 ./test.sh        only the plain suite (build/), as before
#   VASK_FUZZ_SECONDS=N           seconds per fuzz target (default 20)
#   VASK_SOAK_KILLS=N             kills of the crash soak test (default 100; 50 under the
#                                 sanitizers, where every child costs three times as much)
#
# Build folders: build/ (plain), build-asan/ (sanitizers), build-tsan/ (ThreadSanitizer: only
# the threaded tests and what they link, -DVASK_TSAN=ON), build-fuzz/ (clang 19, libFuzzer).
# Each stage prints its time; the first failure stops the run with a non-zero status.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=$(nproc)
start=$(date +%s)

stage() {  # stage NAME: prints a banner and remembers when it began
  stage_name=$1
  stage_start=$(date +%s)
  echo "=== test.sh: $stage_name" >&2
}
stage_done() {
  local now
  now=$(date +%s)
  echo "=== test.sh: $stage_name took $((now - stage_start)) s (total $((now - start)) s)" >&2
}

stage "plain: setup and build (${VASK_BUILD_DIR:-build})"
"$here/scripts/setup.sh"
stage_done
stage "plain: ctest"
(cd "${VASK_BUILD_DIR:-$here/build}" && ctest --output-on-failure -j"$jobs" "$@")
stage_done
if [ -n "${VASK_QUICK:-}" ]; then
  exit 0
fi

# The sanitizers stop at the first report, so any finding fails its test.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:quarantine_size_mb=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

stage "sanitizers: build (build-asan)"
# -O1 (with asserts kept): a quicker build than -O3, and the tests spend their time in key
# derivation and child processes, not in our code.
VASK_BUILD_DIR="$here/build-asan" VASK_CMAKE_FLAGS="-DVASK_SANITIZE=ON -DCMAKE_CXX_FLAGS_RELEASE=-O1" \
  "$here/scripts/setup.sh"
stage_done
stage "sanitizers: ctest"
(cd "$here/build-asan" &&
  VASK_SOAK_KILLS=${VASK_SOAK_KILLS:-50} ctest --output-on-failure -j"$jobs" "$@")
stage_done

# ThreadSanitizer has a build of its own (it cannot share one with AddressSanitizer). A race
# fails its test: the first report stops the test binary.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
stage "threads: build (build-tsan)"
VASK_BUILD_DIR="$here/build-tsan" VASK_CMAKE_FLAGS="-DVASK_TSAN=ON -DCMAKE_CXX_FLAGS_RELEASE=-O1" \
  "$here/scripts/setup.sh"
stage_done
stage "threads: ctest"
(cd "$here/build-tsan" && ctest --output-on-failure -j"$jobs" "$@")
stage_done

stage "fuzz: build (build-fuzz, clang 19)"
VASK_BUILD_DIR="$here/build-fuzz" VASK_CXX=clang++-19 \
  VASK_CMAKE_FLAGS="-DVASK_FUZZ=ON -DVASK_TESTS=OFF -DCMAKE_CXX_FLAGS_RELEASE=-O1" \
  "$here/scripts/setup.sh"
stage_done
stage "fuzz: every target for ${VASK_FUZZ_SECONDS:-20} s, $jobs at a time"
"$here/scripts/fuzz.sh" "$here/build-fuzz"
stage_done
echo "=== test.sh: all stages passed in $(($(date +%s) - start)) s" >&2
