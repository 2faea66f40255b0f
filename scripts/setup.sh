#!/usr/bin/env bash
# Installs whatever build packages are missing, then configures and builds into build/.
# Idempotent: with everything installed and nothing changed it only runs a quick no-op build.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
need=(g++ cmake make pkg-config libssl-dev libsodium-dev nlohmann-json3-dev libfmt-dev
      libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq "${missing[@]}" >&2
fi
build="${VASK_BUILD_DIR:-$here/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release ${VASK_CMAKE_FLAGS:-} >&2
fi
cmake --build "$build" -j"$(nproc)" ${VASK_BUILD_TARGET:+--target $VASK_BUILD_TARGET} >&2
