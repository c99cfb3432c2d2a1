#!/usr/bin/env bash
# The doors between the rooms of src/ go one way: a room includes its own
# headers and those of the rooms below it, never a room above. From the top:
#
#   options  ->  app  ->  keying  ->  settings  ->  window  ->  platform  ->  base
#
# (main.cpp, main_window.cpp and main_guard.cpp, at the top of src/, may
# include any room. options/ reads the command line and the options file
# into every part's share, declared in that part's own header, so it stands
# above them all and no part includes it.) Inside platform/, the keyer without a window
# (main.cpp, platform/headless/) and what it links (platform/sdl/,
# platform/sound/, platform/ptt/, the files beside them) include nothing of
# platform/qt/ and no toolkit header but SDL's: marlivox loads no window
# toolkit. No file outside
# platform/, main.cpp and options/ included, includes a header of Qt, SDL2, X11 or xcb
# (<Q...>, <SDL...>, <X11/...>, <xcb/...>), nor of the sound server's client
# library (<pulse/...>): the toolkit and the sound server stay behind the
# platform. And no file of the program includes a test hook header
# (*_testing.h): only the test hook files themselves and the tests do.
#
# Usage: check_doors.sh [SRC_DIR]   (default: the src/ beside this script)
# Prints every door that goes the wrong way and exits 1 if there is one.
set -euo pipefail

src=${1:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/src"}

# Rank of each room: lower is higher up. A new folder in src/ must be given
# its place here before the check passes.
declare -A rank=([options]=0 [app]=1 [keying]=2 [settings]=3 [window]=4 [platform]=5 [base]=6)

bad=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  if [[ $rel == */* ]]; then
    room=${rel%%/*}
  else
    room=""  # main.cpp: the top of everything, above every room
  fi
  # Whether the file goes into marlivox, the program without a toolkit.
  toolkit_free=0
  if [[ $rel == main.cpp || ($rel == platform/* && $rel != platform/qt/*) ]]; then
    toolkit_free=1
  fi
  if [[ -n $room && -z ${rank[$room]+set} ]]; then
    echo "$rel: the room '$room' has no place in the order of rooms (scripts/check_doors.sh)"
    bad=1
    continue
  fi
  line_no=0
  while IFS= read -r line; do
    line_no=$((line_no + 1))
    if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
      target=${BASH_REMATCH[1]}
      if [[ $room != platform && $target =~ ^(Q|SDL|X11/|xcb/) ]]; then
        echo "$rel:$line_no: <$target> is a toolkit header; only platform/ includes those"
        bad=1
      elif [[ $room != platform && $target == pulse/* ]]; then
        echo "$rel:$line_no: <$target> is the sound server's header; only platform/ includes those"
        bad=1
      elif ((toolkit_free)) && [[ $target =~ ^(Q|X11/|xcb/) ]]; then
        echo "$rel:$line_no: <$target> is a window toolkit's header; marlivox, without a window, links none"
        bad=1
      fi
      continue
    fi
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    target=${BASH_REMATCH[1]}
    if [[ $target != */* ]]; then
      echo "$rel:$line_no: \"$target\" names no room; write it as \"room/$target\""
      bad=1
      continue
    fi
    if ((toolkit_free)) && [[ $target == platform/qt/* ]]; then
      echo "$rel:$line_no: \"$target\" is the window's; marlivox, without a window, links no toolkit"
      bad=1
    fi
    to=${target%%/*}
    if [[ -z ${rank[$to]+set} ]]; then
      echo "$rel:$line_no: \"$target\" is in no known room"
      bad=1
    elif [[ -n $room ]] && ((rank[$to] < rank[$room])); then
      echo "$rel:$line_no: $room includes \"$target\" of $to, a room above it"
      bad=1
    fi
    if [[ $target == *_testing.h && $rel != *_testing.* ]]; then
      echo "$rel:$line_no: the program includes the test hook header \"$target\""
      bad=1
    fi
  done <"$file"
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if ((bad)); then
  echo "check_doors: some doors go the wrong way (the order is options, app, keying, settings, window, platform, base; toolkit and sound server headers in platform/ only)" >&2
  exit 1
fi
echo "check_doors: every door goes one way"
