#!/usr/bin/env bash
# The keyer ships without its test hooks: they live in *_testing.cpp files
# that only the test binaries link (CMake gathers them in the library
# marlivox_test_hooks). This compares what a built keyer defines with what
# that library defines: a function or variable that the hooks define and the
# keyer defines too is a hook linked into the keyer.
#
# The one exception are the seams: a file of the program that the test
# binaries replace by a version of their own (see CMakeLists.txt). Its
# functions are defined by both by design; the library of the seams is given
# as the third argument, and the symbols it defines are allowed.
#
# Usage: check_no_test_hooks.sh MARLIVOX_BINARY TEST_HOOKS_LIBRARY [SEAMS_LIBRARY]
# Exits 1 and lists the hooks found in the keyer, if any.
set -euo pipefail

usage="usage: check_no_test_hooks.sh MARLIVOX_BINARY TEST_HOOKS_LIBRARY [SEAMS_LIBRARY]"
binary=${1:?$usage}
hooks=${2:?$usage}
seams=${3:-}

# The demangled names of what a file defines. With "global", only what it
# defines for others to link: the strong global symbols (code, data,
# read-only data, zeroed data). Inline functions and template instances are
# weak, defined by every object that uses them, and are no one's own.
defined() {
  local file=$1 which=$2 listing
  listing=$(nm -C --defined-only "$file" 2>/dev/null) || {
    echo "check_no_test_hooks: cannot read the symbols of $file" >&2
    return 1
  }
  # "address type name" (an archive adds "member.o:" lines and blank ones);
  # the name starts at the third field and may hold spaces.
  awk -v which="$which" '
    NF >= 3 && (which != "global" || $2 ~ /^[TDRBGS]$/) {
      $1 = ""; $2 = ""; sub(/^  /, ""); print
    }' <<<"$listing" | LC_ALL=C sort -u
}

shipped=$(defined "$binary" all)
if [[ -z $shipped ]]; then
  echo "check_no_test_hooks: $binary has no symbols to check (stripped?)" >&2
  exit 1
fi
hook_symbols=$(defined "$hooks" global)
if [[ -z $hook_symbols ]]; then
  echo "check_no_test_hooks: $hooks defines nothing: not the library of the test hooks?" >&2
  exit 1
fi
seam_symbols=""
if [[ -n $seams ]]; then
  seam_symbols=$(defined "$seams" global)
fi

# In the keyer and in the hooks, and not a seam.
found=$(LC_ALL=C comm -12 <(echo "$shipped") <(echo "$hook_symbols") |
        LC_ALL=C comm -23 - <(echo "$seam_symbols"))
if [[ -n $found ]]; then
  echo "check_no_test_hooks: test hooks linked into $binary:" >&2
  echo "$found" >&2
  exit 1
fi
count=$(wc -l <<<"$hook_symbols")
echo "check_no_test_hooks: none of the $count symbols of the test hooks is in $binary" \
     "(seams apart)"
