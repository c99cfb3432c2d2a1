#!/usr/bin/env bash
# The keyer ships without its test hooks: they live in *_testing.cpp files that
# only the test binaries link. This looks for them among the symbols of a
# built keyer.
#
# Usage: check_no_test_hooks.sh MARLIVOX_BINARY
# Exits 1 and lists the hooks found, if any.
set -euo pipefail

binary=${1:?usage: check_no_test_hooks.sh MARLIVOX_BINARY}

# The rooms whose hooks have moved out of the program. The sound code still
# defines its own beside the code it resets; add it here when it moves.
checked='^(app|keying|settings|window|base|platform::files|platform::ptt|platform::qt|platform::qt_testing)::'

symbols=$(nm -C --defined-only "$binary") || {
  echo "check_no_test_hooks: cannot read the symbols of $binary" >&2
  exit 1
}
if [[ -z $symbols ]]; then
  echo "check_no_test_hooks: $binary has no symbols to check (stripped?)" >&2
  exit 1
fi

# "address type name": the name starts at the third field.
found=$(awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' <<<"$symbols" |
        grep -E 'ForTesting|qt_testing' | grep -E "$checked" || true)
if [[ -n $found ]]; then
  echo "check_no_test_hooks: test hooks linked into $binary:" >&2
  echo "$found" >&2
  exit 1
fi
echo "check_no_test_hooks: no test hook of app, keying, settings, window, base or the Qt platform in $binary"
