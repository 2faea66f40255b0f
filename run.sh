#!/usr/bin/env bash
# Sets up (installs missing packages, builds) and runs vask-shell with the arguments given.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VASK_BUILD_TARGET=vask-shell "$here/scripts/setup.sh"
exec "${VASK_BUILD_DIR:-$here/build}/vask-shell" "$@"
