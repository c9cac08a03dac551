#!/usr/bin/env bash
# The Debian packages as a user gets them: lintian finds no error in them;
# installed with apt (dpkg -i without it), the README's pkg-config line builds the example
# host against /usr, a CMake project finds the package, the installed
# sorvane-shift shifts a file, lv2ls lists the plugins and lv2apply shifts
# with them, the VST3 and CLAP plugins are where hosts look and sorvane-jack
# runs; dpkg -P then leaves no file of theirs behind.
#
#   deb_install_test.sh SOURCE_DIR PACKAGES_DIR
#
# Exits 77 (skipped) when not root, without dpkg, or when `make package` has
# not written the packages. The packages are installed into this machine,
# which other builds share: the window between installing and removing is
# kept to the checks themselves, the removal runs however the test ends, and
# a lock file keeps two runs of this test on the machine from overlapping.
set -euo pipefail
src="$1"
pkgs="$2"
skip=77

[[ $(id -u) -eq 0 ]] || { echo "SKIPPED: installing the Debian packages needs root"; exit $skip; }
command -v dpkg >/dev/null || { echo "SKIPPED: dpkg is not installed"; exit $skip; }
need=()
for tool in sox:sox soxi:sox lv2ls:lilv-utils lv2apply:lilv-utils pkg-config:pkg-config cc:gcc flock:util-linux; do
  command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
done
[[ ${#need[@]} -eq 0 ]] || { echo "SKIPPED: the test needs the Debian packages ${need[*]}"; exit $skip; }
version="$(sed -n 's/^#define SORVANE_VERSION_STRING "\(.*\)"$/\1/p' "$src/include/sorvane.h")"
names=(libsorvane1 libsorvane-dev sorvane-tools sorvane-lv2)
arch="$(dpkg --print-architecture)"
debs=()
for name in "${names[@]}"; do
  deb="$pkgs/${name}_${version}_${arch}.deb"
  [[ -f "$deb" ]] || { echo "SKIPPED: $deb is missing (make package writes it)"; exit $skip; }
  debs+=("$deb")
done
# The VST3, CLAP and JACK packages exist when DPF (dpf-source) was there for
# the build.
plugin_names=()
for name in sorvane-vst3 sorvane-clap sorvane-jack; do
  deb="$pkgs/${name}_${version}_${arch}.deb"
  if [[ -f "$deb" ]]; then
    names+=("$name")
    plugin_names+=("$name")
    debs+=("$deb")
  else
    echo "$deb is missing (built with DPF, Debian package dpf-source): its checks are left out"
  fi
done
has_package() { [[ " ${plugin_names[*]} " == *" $1 "* ]]; }

fail() { echo "FAIL: $*"; exit 1; }

# Fields every package carries, read without installing.
for deb in "${debs[@]}"; do
  name="$(dpkg-deb -f "$deb" Package)"
  [[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "$name: Version is not $version"
  [[ "$(dpkg-deb -f "$deb" Architecture)" == "$arch" ]] || fail "$name: Architecture is not $arch"
  [[ "$(dpkg-deb -f "$deb" Section)" =~ ^(libs|libdevel|sound)$ ]] || fail "$name: Section $(dpkg-deb -f "$deb" Section)"
  [[ -n "$(dpkg-deb -f "$deb" Description | sed -n 2p)" ]] || fail "$name: no long description"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/copyright" | grep -q '^License: MIT$' ||
    fail "$name: no MIT copyright file"
done
depends() { dpkg-deb -f "$pkgs/${1}_${version}_${arch}.deb" Depends; }
[[ "$(depends libsorvane-dev)" == *"libsorvane1 (= $version)"* ]] || fail "libsorvane-dev does not depend on libsorvane1 (= $version)"
[[ "$(depends sorvane-tools)" == *"libsorvane1 (= $version)"* ]] || fail "sorvane-tools does not depend on libsorvane1"
[[ "$(depends sorvane-tools)" == *libsndfile1* ]] || fail "sorvane-tools does not depend on libsndfile1"
[[ "$(depends libsorvane1)" == *libc6* ]] || fail "libsorvane1 has no computed libc6 dependency"
[[ "$(depends sorvane-lv2)" != *libsorvane1* ]] || fail "sorvane-lv2 carries the library and needs no libsorvane1"
for name in "${plugin_names[@]}"; do
  [[ "$(depends "$name")" != *libsorvane1* ]] || fail "$name carries the library and needs no libsorvane1"
done
! has_package sorvane-jack || [[ "$(depends sorvane-jack)" == *libjack* ]] || fail "sorvane-jack does not depend on libjack"

if command -v lintian >/dev/null; then
  lint="$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true)"
  [[ -z "$lint" ]] || printf 'lintian:\n%s\n' "$lint"
  ! grep -q '^E: ' <<<"$lint" || fail "lintian reports errors"
else
  echo "lintian not installed (Debian package lintian): its check is left out"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/sorvane-deb.XXXXXX")"
installed=0
remove() {
  if [[ $installed -eq 1 ]]; then
    dpkg -P "${names[@]}" >"$work/remove.log" 2>&1 || cat "$work/remove.log"
  fi
  rm -rf "$work"
}
trap remove EXIT
trap 'exit 130' INT TERM

# The source material, made before anything is installed.
sox -n -r 44100 -c 1 -b 16 "$work/tone.wav" synth 1 sine 440 || fail "sox could not write the test tone"

# One run at a time on this machine.
exec 9>/tmp/sorvane-deb-install-test.lock
flock -w 900 9 || fail "another run of this test held the lock for 15 minutes"

for name in "${names[@]}"; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed'; then
    echo "$name is installed already (left by an interrupted run?): removing it first"
    dpkg -P "${names[@]}" >/dev/null 2>&1 || true
    break
  fi
done

installed=1
# As the front page installs them: apt with the package files (which brings
# in any missing dependency), or dpkg -i where there is no apt.
if command -v apt-get >/dev/null; then
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${debs[@]}" \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install of the package files"; }
else
  dpkg -i "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
fi
dpkg -L "${names[@]}" | sort -u >"$work/files"

multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
lib="/usr/lib/$multiarch/libsorvane.so.1"
[[ -e "$lib" ]] || fail "$lib is not installed"

# The README's pkg-config line against the installed files only.
flags="$(env -u PKG_CONFIG_PATH pkg-config --cflags --libs sorvane)" || fail "pkg-config does not know sorvane"
[[ "$(env -u PKG_CONFIG_PATH pkg-config --modversion sorvane)" == "$version" ]] || fail "pkg-config --modversion"
# shellcheck disable=SC2086
cc "$src/examples/example_host.c" $flags -lm -o "$work/example-host" || fail "example_host.c through pkg-config"
loaded="$(env -u LD_LIBRARY_PATH ldd "$work/example-host" | awk '$1 == "libsorvane.so.1" { print $3 }')"
[[ -n "$loaded" && "$(readlink -f "$loaded")" == "$(readlink -f "$lib")" ]] ||
  fail "the example host loads '$loaded', not $lib"
env -u LD_LIBRARY_PATH "$work/example-host" >"$work/host.log" 2>&1 || { cat "$work/host.log"; fail "example host"; }

cmake -S "$src/tests/install/consumer" -B "$work/consumer" -DCMAKE_BUILD_TYPE=Release >"$work/consumer.log" 2>&1 &&
  cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 && env -u LD_LIBRARY_PATH "$work/consumer/consumer" \
  >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package(Sorvane) consumer"; }

# sorvane-shift: its manual page (made when help2man is installed), and a
# tone an octave up, same length, 880 Hz.
if command -v help2man >/dev/null; then
  zcat /usr/share/man/man1/sorvane-shift.1.gz | grep -q -- 'semitones' || fail "no manual page for sorvane-shift"
fi
rough() { sox "$1" -n stat 2>&1 | awk '/Rough +frequency/ { print $3 }'; }
env -u LD_LIBRARY_PATH /usr/bin/sorvane-shift -p 12 "$work/tone.wav" "$work/shifted.wav" || fail "sorvane-shift"
[[ "$(soxi -s "$work/shifted.wav")" == "$(soxi -s "$work/tone.wav")" ]] || fail "sorvane-shift changed the length"
f="$(rough "$work/shifted.wav")"
(( f > 860 && f < 900 )) || fail "sorvane-shift -p 12 on 440 Hz gave $f Hz"

# The plugin from /usr/lib/lv2, where hosts look without being told.
lv2="$(env -u LV2_PATH lv2ls)"
grep -qx 'urn:sorvane:pitch-shifter:mono' <<<"$lv2" || fail "lv2ls does not list the mono plugin"
grep -qx 'urn:sorvane:pitch-shifter:stereo' <<<"$lv2" || fail "lv2ls does not list the stereo plugin"
env -u LV2_PATH lv2apply -i "$work/tone.wav" -o "$work/lv2.wav" -c semitones 12 urn:sorvane:pitch-shifter:mono \
  >"$work/lv2.log" 2>&1 || { cat "$work/lv2.log"; fail "lv2apply"; }
# The plugin's output lags by the latency: measure after it.
sox "$work/lv2.wav" "$work/lv2-late.wav" trim 0.2
f="$(rough "$work/lv2-late.wav")"
(( f > 860 && f < 900 )) || fail "lv2apply with semitones=12 on 440 Hz gave $f Hz"

# The VST3 and CLAP plugins where hosts look on Linux, exporting their
# entry points; sorvane-jack on the PATH.
if has_package sorvane-vst3; then
  for module in /usr/lib/vst3/Sorvane.vst3/Contents/x86_64-linux/Sorvane.so \
                /usr/lib/vst3/SorvaneMono.vst3/Contents/x86_64-linux/SorvaneMono.so; do
    [[ "$arch" != amd64 || -f "$module" ]] || fail "$module is not installed"
  done
  find /usr/lib/vst3 -path '*Sorvane*.vst3/Contents/*-linux/*.so' | grep -q . || fail "no VST3 module in /usr/lib/vst3"
fi
if has_package sorvane-clap; then
  for module in /usr/lib/clap/Sorvane.clap /usr/lib/clap/SorvaneMono.clap; do
    [[ -f "$module" ]] || fail "$module is not installed"
  done
fi
if has_package sorvane-jack; then
  /usr/bin/sorvane-jack --help | grep -q '^usage: sorvane-jack' || fail "sorvane-jack --help"
fi

# Removal leaves nothing behind.
dpkg -P "${names[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -P"; }
installed=0
for name in "${names[@]}"; do
  ! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'installed' || fail "$name is still installed"
done
left=()
# Every file, and every folder of the project's own (shared ones such as
# /usr/lib/lv2 may stay).
while read -r path; do
  lower="${path,,}"
  if [[ -e "$path" && ( ! -d "$path" || "$lower" == *sorvane* ) ]]; then
    left+=("$path")
  fi
done <"$work/files"
[[ ${#left[@]} -eq 0 ]] || fail "left after removal: ${left[*]}"
! ldconfig -p | grep -q libsorvane || fail "ldconfig still lists libsorvane"
echo "installed, used and removed: ${names[*]} $version ($arch)"
