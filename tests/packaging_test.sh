#!/usr/bin/env bash
# Checks what the keyer installs for the desktop and its Debian package:
# - the menu entry and the AppStream metainfo pass their validators;
# - `cmake --install` into a temporary prefix puts the program, its PTT guard, the entry, the
#   metainfo, the icon in all four sizes, the manual page, the copyright file
#   and the changelog where a desktop and Debian look for them;
# - the .deb that cpack makes has no lintian error or warning;
# - apt-get installs it, `man marlivox` then shows the page, and the package
#   is purged again, leaving the machine as it was. That part needs root (or
#   sudo without a password) and a machine where marlivox is not installed;
#   without them it is reported as not checked and the test ends as skipped
#   (exit code 77).
#
# Usage: packaging_test.sh SOURCE_DIR BUILD_DIR [CMAKE]
set -uo pipefail

source_dir=$1
build_dir=$2
cmake=${3:-cmake}
cpack=$(dirname "$cmake")/cpack
[[ -x "$cpack" ]] || cpack=cpack
app_id=org.marlivox.Marlivox

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in desktop-file-validate appstreamcli lintian man gzip; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is not installed (packages desktop-file-utils, appstream, lintian, man-db)" >&2
    exit 1
  fi
done

# desktop-file-validate exits 0 on warnings and hints; any output is a finding.
output=$(desktop-file-validate "$source_dir/packaging/marlivox.desktop" 2>&1)
if [[ $? -ne 0 || -n "$output" ]]; then
  fail "desktop-file-validate: $output"
fi

if ! output=$(appstreamcli validate --no-net --no-color \
                "$source_dir/packaging/$app_id.metainfo.xml" 2>&1); then
  fail "appstreamcli validate: $output"
fi
grep -q '<project_license>GPL-3.0-or-later</project_license>' \
  "$source_dir/packaging/$app_id.metainfo.xml" ||
  fail "the metainfo does not name the project's licence GPL-3.0-or-later"

work=$(mktemp -d)
installed_by_us=0
root_cmd=()  # what runs apt-get as root: nothing when we are root, else sudo
cleanup() {
  if ((installed_by_us)); then
    "${root_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq marlivox >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
if ! output=$("$cmake" --install "$build_dir" --prefix "$prefix" 2>&1); then
  fail "cmake --install: $output"
fi

for file in bin/marlivox libexec/marlivox/marlivox-window lib/systemd/user/marlivox-beacon.service \
            share/applications/marlivox.desktop share/metainfo/$app_id.metainfo.xml \
            share/man/man1/marlivox.1.gz share/doc/marlivox/copyright share/doc/marlivox/changelog.gz; do
  [[ -f "$prefix/$file" ]] || fail "$file is not installed"
done
[[ -x "$prefix/bin/marlivox" ]] || fail "bin/marlivox is not executable"
# The PTT guard, where the keyer looks for it from its own place; it runs
# (and, started by hand, says it is the keyer's to start).
guard="$prefix/bin/../libexec/marlivox/marlivox-ptt-guard"
if [[ ! -x "$guard" ]]; then
  fail "libexec/marlivox/marlivox-ptt-guard is not installed beside bin/marlivox"
else
  "$guard" >/dev/null 2>&1
  [[ $? -eq 2 ]] || fail "the installed marlivox-ptt-guard does not run"
fi
[[ -x "$prefix/libexec/marlivox/marlivox-window" ]] || fail "the window marlivox starts is not executable"
# The installed marlivox finds the window it starts at its installed place:
# without a display, the window says what it lacks.
output=$(cd "$work" && env -u DISPLAY "$prefix/bin/marlivox" 2>&1)
[[ $output == *"needs an X11 or XWayland display"* ]] ||
  fail "the installed marlivox did not start its window: $output"

# The width and height stored in a PNG's header (bytes 16 to 23, big-endian).
png_size() {
  local -a b
  read -r -a b < <(od -An -tu1 -j16 -N8 "$1")
  echo "$(( (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3] ))x$(( (b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7] ))"
}
for size in 16 24 32 64; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/marlivox.png"
  if [[ ! -f "$icon" ]]; then
    fail "the ${size} px icon is not installed at ${icon#"$prefix"/}"
  elif [[ $(head -c 8 "$icon" | od -An -tx1 | tr -d ' \n') != 89504e470d0a1a0a ]]; then
    fail "${icon#"$prefix"/} is not a PNG"
  elif [[ $(png_size "$icon") != "${size}x${size}" ]]; then
    fail "${icon#"$prefix"/} is $(png_size "$icon"), not ${size}x${size}"
  fi
done

# The menu entry starts the installed program (TryExec names it; the Exec line
# runs it in the settings folder, which tests/e2e/test_first_contact.py checks)
# and shows the installed icon.
entry="$prefix/share/applications/marlivox.desktop"
if [[ -f "$entry" ]]; then
  program=$(sed -n 's/^TryExec=//p' "$entry")
  icon_name=$(sed -n 's/^Icon=//p' "$entry")
  [[ -n "$program" && -x "$prefix/bin/$program" ]] || fail "TryExec=$program names no installed program"
  grep -q "^Exec=.*exec $program\"\$" "$entry" || fail "the Exec line does not end by starting $program"
  [[ -f "$prefix/share/icons/hicolor/64x64/apps/$icon_name.png" ]] ||
    fail "Icon=$icon_name names no installed icon"
fi

# The installed tree as a whole: the metainfo finds its desktop entry and icon.
if ! output=$(appstreamcli validate-tree --no-net --no-color "$prefix" 2>&1); then
  fail "appstreamcli validate-tree: $output"
fi

# ---- The Debian package --------------------------------------------------------------
# Made in a folder of its own, so a package the user made in the build folder
# stays as it is.
if ! output=$("$cpack" -G DEB -B "$work/deb" --config "$build_dir/CPackConfig.cmake" 2>&1); then
  fail "cpack -G DEB: $output"
fi
deb=$(find "$work/deb" -maxdepth 1 -name 'marlivox_*.deb' | head -n 1)
if [[ -z "$deb" ]]; then
  fail "cpack made no marlivox_*.deb"
else
  # Every error and warning is a finding; information and pedantic notes are not.
  output=$(lintian --no-tag-display-limit "$deb" 2>/dev/null)
  findings=$(grep -E '^[EW]: ' <<<"$output")
  [[ -z "$findings" ]] || fail "lintian $(basename "$deb"):"$'\n'"$findings"
fi

# ---- Installing it with apt-get, and taking it away again ------------------------------
not_checked=""
if ((EUID != 0)); then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    root_cmd=(sudo -n)
  else
    not_checked="it needs root or sudo without a password"
  fi
fi
package_status() { dpkg-query -W -f='${db:Status-Status}' marlivox 2>/dev/null; }
if [[ -z "$not_checked" && $(package_status) == installed ]]; then
  not_checked="marlivox is installed on this machine already, and the test does not replace it"
fi
if [[ -z "$deb" ]]; then
  not_checked="there is no package to install"
fi

apt=("${root_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120)
if [[ -z "$not_checked" ]]; then
  # apt reads the file as its own user: it has to be able to.
  chmod 755 "$work" "$work/deb"
  chmod 644 "$deb"
  # Nothing but the keyer may come in, or purging it would not give the
  # machine back as it was.
  simulated=$("${apt[@]}" install -s --no-install-recommends "$deb" 2>&1)
  others=$(sed -n 's/^Inst \([^ ]*\) .*/\1/p' <<<"$simulated" | grep -vx marlivox)
  if [[ -n "$others" ]]; then
    fail "apt-get would install more than the keyer:" $others
  elif ! output=$("${apt[@]}" install -y -qq --no-install-recommends "$deb" 2>&1); then
    installed_by_us=1  # whatever got half-way in goes again
    fail "apt-get install $(basename "$deb"): $output"
  else
    installed_by_us=1
    [[ -x /usr/bin/marlivox ]] || fail "apt-get install left no /usr/bin/marlivox"
    [[ -x /usr/libexec/marlivox/marlivox-ptt-guard ]] ||
      fail "apt-get install left no /usr/libexec/marlivox/marlivox-ptt-guard"
    [[ $(command -v marlivox) == /usr/bin/marlivox ]] ||
      fail "marlivox on the PATH is $(command -v marlivox), not /usr/bin/marlivox"
    page=$(MANPAGER=cat MANWIDTH=80 LC_ALL=C.UTF-8 man marlivox 2>&1)
    for heading in "MARLIVOX(1)" NAME SYNOPSIS DESCRIPTION FILES ENVIRONMENT "EXIT STATUS"; do
      grep -q "^$heading" <<<"$page" ||
        fail "man marlivox shows no \"$heading\": $(head -c 400 <<<"$page")"
    done
    for name in marlivox.cnf DISPLAY PULSE_SINK PULSE_LATENCY_MSEC Escape; do
      grep -q "$name" <<<"$page" || fail "man marlivox does not mention $name"
    done
    if ! output=$("${apt[@]}" purge -y -qq marlivox 2>&1); then
      fail "apt-get purge marlivox: $output"
    else
      installed_by_us=0
      [[ $(package_status) != installed ]] || fail "marlivox is still installed after the purge"
      [[ ! -e /usr/bin/marlivox ]] || fail "/usr/bin/marlivox is left after the purge"
    fi
  fi
fi

if ((failures > 0)); then
  echo "packaging: $failures finding(s)" >&2
  exit 1
fi
if [[ -n "$not_checked" ]]; then
  echo "packaging: NOT CHECKED: installing the package with apt-get, and man marlivox: $not_checked" >&2
  echo "packaging: the rest (entry, metainfo, installed tree, lintian) is in order" >&2
  exit 77
fi
echo "packaging: entry, metainfo, installed tree, lintian, apt-get install, man page and purge are in order"
