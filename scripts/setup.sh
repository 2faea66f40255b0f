#!/usr/bin/env bash
# Installs whatever build packages are missing, then configures and builds into build/ (or
# $VASK_BUILD_DIR, configured with $VASK_CMAKE_FLAGS and, when set, the compiler $VASK_CXX).
# Idempotent: with everything installed and nothing changed it only runs a quick no-op build.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
need=(g++ cmake make pkg-config libssl-dev libsodium-dev nlohmann-json3-dev libfmt-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      clang-19 libclang-rt-19-dev   # the fuzz targets (libFuzzer)
      dpkg-dev file man-db          # cpack -G DEB and its dependency scan; man pages
      unison)                       # the tests sync two local copies of a vault with it
missing=()
for p in "${need[@]}"; do
  # Unpacked and configured, or only waiting for another package's trigger (e.g. man-db's).
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null |
    grep -qx 'installed\|triggers-pending\|triggers-awaited' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq "${missing[@]}" >&2
fi
build="${VASK_BUILD_DIR:-$here/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  # shellcheck disable=SC2086  # the flags are a list of words
  ${VASK_CXX:+env CXX=$VASK_CXX} cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    ${VASK_CMAKE_FLAGS:-} >&2
fi
cmake --build "$build" -j"$(nproc)" ${VASK_BUILD_TARGET:+--target $VASK_BUILD_TARGET} >&2
