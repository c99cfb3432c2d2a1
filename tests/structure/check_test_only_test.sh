#!/usr/bin/env bash
# scripts/check_test_only.sh against a program of one room
# (fixtures/test_only), built as the check builds the keyer: clean, and leaky
# with a reset in the program that only its test calls. The test side
# compiles a program source too, as the logic tests do. Each row gives the
# check its arguments and says whether it must pass, and what it must say.
#
# Usage: check_test_only_test.sh CHECK_SCRIPT LIST_DIR CLEAN_BINARY LEAKY_BINARY
# LIST_DIR holds program_clean.txt, tests_clean.txt, program_leaky.txt and
# tests_leaky.txt: the object files of each build, one a line.
set -uo pipefail

check=$1 lists=$2 clean=$3 leaky=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$clean" "$work/stripped"
strip "$work/stripped"
: >"$work/empty.txt"
# The tests' copy of the program's source under a name the check cannot tell
# for a program object's: what it calls (Deep, through Unused, which nothing
# calls) then counts as the tests'.
copy=$(grep '/src/lib\.cpp\.o$' "$lists/tests_clean.txt")
cp "$copy" "$work/lib_copy.o"
{ grep -v '/src/lib\.cpp\.o$' "$lists/tests_clean.txt"; echo "$work/lib_copy.o"; } \
  >"$work/tests_copy_unknown.txt"
echo "$copy" >"$work/copy_only.txt"

failures=0
# binary | program objects | test objects | pass or fail | what the output must say
cases=(
  "$clean|$lists/program_clean.txt|$lists/tests_clean.txt|pass|none of the"
  "$leaky|$lists/program_leaky.txt|$lists/tests_leaky.txt|fail|fixture::ResetForTheTests()"
  "$clean|$lists/program_clean.txt|$work/tests_copy_unknown.txt|fail|fixture::Deep()"
  "$clean|$lists/program_clean.txt|$work/copy_only.txt|fail|every object in"
  "$work/stripped|$lists/program_clean.txt|$lists/tests_clean.txt|fail|has no symbols to check"
  "$clean|$work/empty.txt|$lists/tests_clean.txt|fail|names no object of the program"
  "$clean|$lists/program_clean.txt|$work/empty.txt|fail|names no object of the tests"
)
for row in "${cases[@]}"; do
  IFS='|' read -r binary program tests expected message <<<"$row"
  out=$(bash "$check" "$binary" "$program" "$tests" 2>&1)
  status=$?
  what="$(basename "$binary") $(basename "$program") $(basename "$tests")"
  if [[ $expected == pass && $status -ne 0 ]] || [[ $expected == fail && $status -eq 0 ]]; then
    echo "FAIL: $what: expected to $expected, exit status $status:"$'\n'"$out"
    failures=$((failures + 1))
  elif [[ $out != *"$message"* ]]; then
    echo "FAIL: $what: the output does not say '$message':"$'\n'"$out"
    failures=$((failures + 1))
  fi
done

# The leaky program's report names the reset and nothing else: not Helper,
# which the program calls within its own file, nor Deep, which only the
# tests' copy of lib.cpp calls.
out=$(bash "$check" "$leaky" "$lists/program_leaky.txt" "$lists/tests_leaky.txt" 2>&1)
named=$(grep '^  ' <<<"$out")
if [[ $named != "  fixture::ResetForTheTests()" ]]; then
  echo "FAIL: the leaky program's report names more or less than the reset:"$'\n'"$out"
  failures=$((failures + 1))
fi

if ((failures)); then
  echo "check_test_only_test: $failures case(s) failed"
  exit 1
fi
echo "check_test_only_test: the clean program passes, a function only tests call is found"
