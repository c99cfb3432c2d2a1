#!/usr/bin/env bash
# The keyer ships no function that only its tests call. A test that needs a
# reset, a switch or a peek has it in a *_testing.cpp file (see
# check_no_test_hooks.sh); this finds one that was left in the program
# instead, such as a reset written beside the state it resets.
#
# What the keyer can call is what the linker keeps of it when it drops every
# function that nothing reaches from main (or from a static constructor, a
# table of functions, a signal handler that is installed): the program built
# for this check without optimisation, so that no call is inlined away or
# made to a copy, with one section per function, and linked with
# --gc-sections (CMake's target marlivox_reach). A function that the
# program's objects define, that this link dropped, and that an object of the
# tests calls, is one that only tests call.
#
# An object of a test binary that is built from a program source (the logic
# tests compile the logic themselves) is the program's: it is left out of the
# tests' side, known by its path ending as one of the program's objects does
# (".../src/keying/morse.cpp.o").
#
# Usage: check_test_only.sh REACH_BINARY[:REACH_BINARY...] PROGRAM_OBJECTS_LIST TEST_OBJECTS_LIST
# Where the program is more than one executable (marlivox and the window it
# starts), each is linked so and named, ':' between them: what any of them
# keeps is reached. The lists name one object file a line. Exits 1 and lists the functions
# that only tests call, if any; the functions nothing calls at all are
# counted.
set -euo pipefail

usage="usage: check_test_only.sh REACH_BINARY[:REACH_BINARY...] PROGRAM_OBJECTS_LIST TEST_OBJECTS_LIST"
binary=${1:?$usage}
program_list=${2:?$usage}
test_list=${3:?$usage}

fail() {
  echo "check_test_only: $*" >&2
  exit 1
}

mapfile -t program_objects < <(grep -v '^[[:space:]]*$' "$program_list")
mapfile -t listed_test_objects < <(grep -v '^[[:space:]]*$' "$test_list")
((${#program_objects[@]})) || fail "$program_list names no object of the program"
((${#listed_test_objects[@]})) || fail "$test_list names no object of the tests"

# The path below src/ of a program object, as its tail: "src/keying/morse.cpp.o".
declare -A program_tail
for object in "${program_objects[@]}"; do
  [[ $object == */src/* ]] && program_tail["src/${object##*/src/}"]=1
done
test_objects=()
for object in "${listed_test_objects[@]}"; do
  if [[ $object == */src/* && -n ${program_tail["src/${object##*/src/}"]+set} ]]; then
    continue  # a program source compiled into a test binary
  fi
  test_objects+=("$object")
done
((${#test_objects[@]})) || fail "every object in $test_list is a program source"

# The mangled names of the functions the program's objects define for others
# to call (strong global code; inline functions and template instances are
# weak, defined by every object that uses them, and no one's own).
defined=$(nm --defined-only "${program_objects[@]}" 2>/dev/null |
          awk 'NF == 3 && $2 == "T" { print $3 }' | LC_ALL=C sort -u) ||
  fail "cannot read the symbols of the program's objects"
[[ -n $defined ]] || fail "the program's objects define no function"

# What the links kept: a function any of the programs reaches is reached.
kept=""
IFS=: read -r -a binaries <<<"$binary"
for one in "${binaries[@]}"; do
  kept_listing=$(nm --defined-only "$one" 2>/dev/null) || fail "cannot read the symbols of $one"
  kept_here=$(awk 'NF == 3 { print $3 }' <<<"$kept_listing" | LC_ALL=C sort -u)
  [[ -n $kept_here ]] || fail "$one has no symbols to check (stripped?)"
  # The check means nothing if the link kept no main.
  grep -qx main <<<"$kept_here" || fail "$one defines no main: not the program linked for this check"
  kept=$(printf '%s\n%s\n' "$kept" "$kept_here" | grep -v '^$' | LC_ALL=C sort -u)
done

# What the tests call.
called=$(nm --undefined-only "${test_objects[@]}" 2>/dev/null |
         awk 'NF == 2 && $1 == "U" { print $2 }' | LC_ALL=C sort -u) ||
  fail "cannot read the symbols of the tests' objects"

unreached=$(LC_ALL=C comm -23 <(echo "$defined") <(echo "$kept"))
found=$(LC_ALL=C comm -12 <(echo "$unreached") <(echo "$called"))
dead=$(LC_ALL=C comm -23 <(echo "$unreached") <(echo "$called") | grep -c . || true)

if [[ -n $found ]]; then
  echo "check_test_only: functions of the program that only tests call" \
       "(move them to a *_testing.cpp file, or let the program use them):" >&2
  c++filt <<<"$found" | sed 's/^/  /' >&2
  exit 1
fi
count=$(grep -c . <<<"$defined")
echo "check_test_only: none of the $count functions of the program is called by the" \
     "tests alone ($dead are called by nothing)"
