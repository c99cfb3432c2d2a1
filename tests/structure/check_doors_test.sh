#!/usr/bin/env bash
# scripts/check_doors.sh against a small tree of rooms (fixtures/doors): the
# tree as it stands passes; each row below adds one wrong include to a copy of
# it, and the check must fail and name that door.
#
# Usage: check_doors_test.sh CHECK_DOORS_SCRIPT FIXTURE_TREE
set -uo pipefail

check=${1:?usage: check_doors_test.sh CHECK_DOORS_SCRIPT FIXTURE_TREE}
fixture=${2:?usage: check_doors_test.sh CHECK_DOORS_SCRIPT FIXTURE_TREE}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! out=$(bash "$check" "$fixture" 2>&1); then
  fail "the clean tree is refused:"$'\n'"$out"
fi

# file | line added to it | what the message must say
cases=(
  "keying/keying.h|#include <QString>|keying/keying.h:7: <QString> is a toolkit header"
  "main.cpp|#include <SDL2/SDL.h>|main.cpp:8: <SDL2/SDL.h> is a toolkit header"
  "base/base.h|#include <X11/Xlib.h>|base/base.h:4: <X11/Xlib.h> is a toolkit header"
  "app/app.h|  #  include <xcb/xcb.h>|app/app.h:8: <xcb/xcb.h> is a toolkit header"
  "keying/keying.h|#include <pulse/simple.h>|keying/keying.h:7: <pulse/simple.h> is the sound server's header"
  "main.cpp|#include <pulse/pulseaudio.h>|main.cpp:8: <pulse/pulseaudio.h> is the sound server's header"
  "base/base.h|#include \"platform/platform.h\"|base includes \"platform/platform.h\" of platform, a room above"
  "keying/keying.h|#include \"keying.h\"|\"keying.h\" names no room"
  "app/app.h|#include \"SDL.h\"|\"SDL.h\" names no room"
  "app/app.h|#include \"X11/Xlib.h\"|\"X11/Xlib.h\" is in no known room"
  "keying/keying.h|#include \"platform/hook_testing.h\"|the program includes the test hook header"
  "extra/extra.h|#pragma once|the room 'extra' has no place in the order of rooms"
  "platform/headless/headless.cpp|#include <QCoreApplication>|<QCoreApplication> is a window toolkit's header"
  "platform/headless/headless.cpp|#include \"platform/qt/qt_state.h\"|\"platform/qt/qt_state.h\" is the window's"
  "main.cpp|#include \"platform/qt/qt_state.h\"|\"platform/qt/qt_state.h\" is the window's"
  "platform/platform.h|#include \"options/options.h\"|platform includes \"options/options.h\" of options, a room above"
  "app/app.h|#include \"options/options.h\"|app includes \"options/options.h\" of options, a room above"
  "options/options.h|#include <QString>|options/options.h:6: <QString> is a toolkit header"
)
for row in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$row"
  rm -rf "$work/src"
  cp -r "$fixture" "$work/src"
  mkdir -p "$(dirname "$work/src/$file")"
  printf '%s\n' "$line" >>"$work/src/$file"
  if out=$(bash "$check" "$work/src" 2>&1); then
    fail "$file + '$line': passed"
  elif [[ $out != *"$expected"* ]]; then
    fail "$file + '$line': the message does not say '$expected':"$'\n'"$out"
  fi
done

if ((failures)); then
  echo "check_doors_test: $failures case(s) failed"
  exit 1
fi
echo "check_doors_test: the clean tree passes, each wrong door is refused"
