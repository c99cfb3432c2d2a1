#!/usr/bin/env bash
# The beacon's systemd user unit (packaging/marlivox-beacon.service), checked
# by systemd itself: `systemd-analyze verify --user` on the unit as shipped,
# with its ExecStart pointed at the built program (the installed one is
# /usr/bin/marlivox, which need not be there) and without looking for the
# manual page it names. Any line systemd says about it fails the test, as
# systemd says most faults (an unknown key or value) and still exits 0.
# Without systemd-analyze the test is skipped (exit code 77).
#
# Usage: beacon_unit_test.sh UNIT_FILE MARLIVOX_BINARY
set -uo pipefail

unit=${1:?usage: beacon_unit_test.sh UNIT_FILE MARLIVOX_BINARY}
binary=${2:?usage: beacon_unit_test.sh UNIT_FILE MARLIVOX_BINARY}
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (package systemd)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"

grep -q '^ExecStart=/usr/bin/marlivox --no-window --run$' "$unit" ||
  { echo "FAIL: the unit does not start /usr/bin/marlivox --no-window --run"; exit 1; }
sed "s|^ExecStart=/usr/bin/marlivox |ExecStart=$binary |" "$unit" >"$work/marlivox-beacon.service"
if ! out=$(HOME="$work" XDG_RUNTIME_DIR="$work/runtime" \
           systemd-analyze verify --user --man=no "$work/marlivox-beacon.service" 2>&1) ||
   [[ -n $out ]]; then
  echo "FAIL: systemd-analyze verify:"$'\n'"$out"
  exit 1
fi
echo "beacon_unit: systemd-analyze verify --user finds nothing to say"
