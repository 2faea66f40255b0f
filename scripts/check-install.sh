#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks the tree: the program in bin runs and
# prints its usage, and the manual page is in share/man/man1 where man finds it.
#   scripts/check-install.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check-install.sh BUILD_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "check-install: $*" >&2; exit 1; }
[ -x "$prefix/bin/vask-shell" ] || fail "no executable $prefix/bin/vask-shell"
page="$prefix/share/man/man1/vask-shell.1"
[ -f "$page" ] || fail "no manual page $page"
# -h writes the usage text and exits 2, as every command-line mistake does.
set +e
usage=$("$prefix/bin/vask-shell" -h 2>&1)
status=$?
set -e
[ "$status" -eq 2 ] || fail "vask-shell -h exited $status"
grep -q 'open a new ledger named {name}' <<<"$usage" || fail "vask-shell -h printed no usage"
grep -q '^\.TH VASK-SHELL 1' "$page" || fail "$page is no section 1 page"
if command -v man >/dev/null; then
  found=$(MANPATH="$prefix/share/man" man -w vask-shell) || fail "man -w does not find the page"
  [ "$found" = "$page" ] || fail "man -w found $found, not $page"
fi
echo "check-install: $prefix holds bin/vask-shell and share/man/man1/vask-shell.1"
