#!/usr/bin/env bash
# Sets up (installs missing packages, builds everything) and runs the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$here/scripts/setup.sh"
cd "${VASK_BUILD_DIR:-$here/build}"
ctest --output-on-failure -j"$(nproc)" "$@"
