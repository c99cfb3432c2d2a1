#!/usr/bin/env bash
# scripts/check_no_test_hooks.sh against a program of one seam
# (fixtures/hooks), built twice: as the keyer is (the plain seam), and with
# its test hooks linked in by mistake. Each row gives the check its arguments
# and says whether it must pass, and what it must say.
#
# Usage: check_no_test_hooks_test.sh CHECK_SCRIPT CLEAN_BINARY LEAKY_BINARY HOOKS_LIBRARY SEAMS_LIBRARY
set -uo pipefail

check=$1 clean=$2 leaky=$3 hooks=$4 seams=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$clean" "$work/stripped"
strip "$work/stripped"
: >"$work/not_a_library.a"
ar rc "$work/empty.a"

failures=0
# binary | hooks | seams | pass or fail | what the output must say
cases=(
  "$clean|$hooks|$seams|pass|none of the"
  "$leaky|$hooks|$seams|fail|fixture::FailBlocksForTesting(bool)"
  # Without the seams, the replaced function counts as a hook like any other.
  "$clean|$hooks||fail|fixture::internal::NewBlock()"
  "$work/stripped|$hooks|$seams|fail|has no symbols to check"
  "$clean|$work/empty.a|$seams|fail|defines nothing"
  "$clean|$work/not_a_library.a|$seams|fail|cannot read the symbols"
)
for row in "${cases[@]}"; do
  IFS='|' read -r binary hook_lib seam_lib expected message <<<"$row"
  out=$(bash "$check" "$binary" "$hook_lib" $seam_lib 2>&1)
  status=$?
  what="$(basename "$binary") $(basename "$hook_lib") ${seam_lib:+$(basename "$seam_lib")}"
  if [[ $expected == pass && $status -ne 0 ]] || [[ $expected == fail && $status -eq 0 ]]; then
    echo "FAIL: $what: expected to $expected, exit status $status:"$'\n'"$out"
    failures=$((failures + 1))
  elif [[ $out != *"$message"* ]]; then
    echo "FAIL: $what: the output does not say '$message':"$'\n'"$out"
    failures=$((failures + 1))
  fi
done

if ((failures)); then
  echo "check_no_test_hooks_test: $failures case(s) failed"
  exit 1
fi
echo "check_no_test_hooks_test: the clean program passes, a leaked hook is found"
