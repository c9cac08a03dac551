#!/usr/bin/env bash
# Builds Sorvane.dll with mingw-w64 and tests it under Wine.
#
#   scripts/windows-tests.sh [--linux-build DIR] [--build-dir DIR]
#                                                   build and run every check
#   scripts/windows-tests.sh --build-only [--build-dir DIR]
#                                                   steps 1 and 2 (make dll)
#   scripts/windows-tests.sh --available            exit 0 when mingw-w64 and
#                                                   Wine are installed
#
# The cross builds go to DIR/win64 and DIR/win32 (--build-dir, relative to
# the current folder; default: build, the folder `make` uses). The
# reproducibility build and everything Wine writes go to a temporary folder
# under TMPDIR (default /tmp) that is removed at the end.
#
# 1. Cross-builds the 64-bit DLL, the cross-built GoogleTest suite and the
#    Windows hosts in DIR/win64 with the by-hand command docs/windows.md gives
#    (read from docs/windows.md and run as written, only the folder changed), and
#    the 32-bit DLL in DIR/win32, with its suite and hosts where 32-bit Wine
#    is installed (Debian package wine32:i386).
# 2. Checks both DLLs' export and import tables.
# 3. Checks that a second build of the DLL from the same sources in another
#    directory has the same bytes and embeds no build path.
# 4. Runs the whole cross-built ctest suite under Wine (GoogleTest layers,
#    the C host, the LoadLibrary host, the table check, the installed package
#    through CMake and pkg-config, the CLAP and VST3 hosts on the Windows
#    plugins and the plugins' table checks), and the 32-bit suite under
#    32-bit Wine.
# 5. Cross-platform agreement: each Windows build and the Linux build of
#    tests/windows/agreement.c render the same material; the Linux one
#    compares. DIR is the Linux build whose shared library is used
#    (default: build, as made by `make build`); without one, a Linux build of
#    the library is made in the temporary folder.
# 6. The Windows zips of `make package`, when DIR/packages holds them: their
#    contents, and the test suite's Windows host and the example host (built
#    against the zip's header and MSVC import library) on the zip's DLL.
#
# Wine runs with a throwaway prefix: WINEPREFIX, HOME, XDG_RUNTIME_DIR and
# TMPDIR all point into one temporary folder that is removed at the end,
# together with the Wine server, so nothing is written outside it. Every Wine
# call has a timeout. Without 32-bit Wine the 32-bit DLL is built and its
# tables checked, but not run; the summary says so.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

wine=/usr/lib/wine/wine64
wine32=/usr/lib/wine/wine
wineserver=/usr/lib/wine/wineserver64
compilers=(x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix)

linux_build="build"
build_only=0
cross_dir="$root/build"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --linux-build) linux_build="$2"; shift 2 ;;
    --build-dir) [[ "$2" == /* ]] && cross_dir="$2" || cross_dir="$PWD/$2"; shift 2 ;;
    --build-only) build_only=1; shift ;;
    --available)
      for tool in "${compilers[@]}"; do command -v "$tool" >/dev/null || exit 1; done
      [[ -x "$wine" && -x "$wineserver" ]]
      exit ;;
    *) echo "usage: $0 [--linux-build DIR] [--build-dir DIR] [--build-only] [--available]" >&2; exit 2 ;;
  esac
done
cd "$root"

jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
win64="$cross_dir/win64"
win32="$cross_dir/win32"

for tool in x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump \
            i686-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || { echo "windows-tests: $tool not found (install mingw-w64)" >&2; exit 1; }
done
if [[ $build_only -eq 0 ]]; then
  for tool in "$wine" "$wineserver"; do
    [[ -x "$tool" ]] || { echo "windows-tests: $tool not found (install wine64)" >&2; exit 1; }
  done
fi

# shellcheck source=lib/phases.sh
. "$root/scripts/lib/phases.sh"
phase_start_clock

tmp="$(mktemp -d "${TMPDIR:-/tmp}/sorvane-windows.XXXXXX")"
wine_started=0
cleanup() {
  if [[ $wine_started -eq 1 ]]; then
    timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
    timeout 30 "$wineserver" -w >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Options of the script's own cross configurations (the 32-bit DLL and the
# reproducibility build): the library only (a cross build leaves the tools,
# plugins, benchmarks and the Python, C# and web tests out by itself). The
# 64-bit tree is the command of docs/windows.md, which gets the library, its tests and
# the example hosts from the cross-build defaults.
common=(-DCMAKE_BUILD_TYPE=Release -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_EXAMPLES=OFF)

# The by-hand 64-bit build of docs/windows.md: the indented lines after "By hand the
# 64-bit build is:" up to the next blank line, joined at the trailing
# backslashes. Each line must be a plain cmake command (no quoting, no
# variables but $PWD); its words are run as they are, with the documented folder
# build-win64 replaced by $win64 and $PWD by the source folder.
readme_build_commands() {
  awk '/[Bb]y hand the 64-bit build is:/ { grab = 1; next }
       grab && /^[[:space:]]*$/ { if (seen) exit; next }
       grab { seen = 1; sub(/^[[:space:]]+/, ""); line = line $0
              if (line ~ /\\$/) { sub(/[[:space:]]*\\$/, " ", line) } else { print line; line = "" } }' docs/windows.md
}
mapfile -t readme_commands < <(readme_build_commands)
if [[ ${#readme_commands[@]} -ne 2 ]]; then
  echo "windows-tests: docs/windows.md: expected two by-hand build commands after 'By hand the 64-bit build is:'" >&2
  exit 1
fi
run_readme_command() {
  local word words=() parts
  read -r -a parts <<<"$1"
  for word in "${parts[@]}"; do
    [[ "$word" =~ ^[A-Za-z0-9_./=:+-]*(\$PWD[A-Za-z0-9_./=:+-]*)?$ ]] ||
      { echo "windows-tests: docs/windows.md: unexpected word '$word' in: $1" >&2; exit 1; }
    word="${word//\$PWD\/build-win64/$win64}"
    word="${word//\$PWD/$root}"
    [[ "$word" == build-win64 ]] && word="$win64"
    words+=("$word")
  done
  [[ "${words[0]}" == cmake ]] || { echo "windows-tests: docs/windows.md: not a cmake command: $1" >&2; exit 1; }
  "${words[@]}"
}

echo "== windows: cross-building x86_64 ($win64) as docs/windows.md shows"
# CMAKE_BUILD_PARALLEL_LEVEL gives the documented `cmake --build` its jobs.
printf '+ %s\n' "${readme_commands[@]}"
run_readme_command "${readme_commands[0]}" >/dev/null
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" run_readme_command "${readme_commands[1]}"
phase_done "build x86_64 (DLL, tests, hosts)"

# The 32-bit suite and hosts are configured and built where they can run, so
# that a build-only run (`make dll`, `make package`) leaves the tree as the
# checks and the win32 zip need it.
win32_tree=0
[[ -x "$wine32" ]] && win32_tree=1
run_win32=0
[[ $build_only -eq 0 && $win32_tree -eq 1 ]] && run_win32=1
if [[ $win32_tree -eq 1 ]]; then
  echo "== windows: cross-building i686 ($win32: DLL, plugins, tests, hosts)"
  cmake -S . -B "$win32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DSORVANE_BUILD_TESTS=ON -DSORVANE_BUILD_EXAMPLES=ON -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$win32/bin" >/dev/null
  # The whole tree, in a build-only run too: the win32 zip of make package
  # takes the 32-bit plugins from it, and the checks reuse it.
  cmake --build "$win32" -j "$jobs"
  phase_done "build i686 (DLL, plugins, tests, hosts)"
else
  echo "== windows: cross-building i686 DLL ($win32)"
  cmake -S . -B "$win32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
    "${common[@]}" -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$win32/bin" >/dev/null
  cmake --build "$win32" -j "$jobs" --target sorvane
  phase_done "build i686 DLL"
fi

echo "== windows: export and import tables"
cmake -DDLL="$win64/bin/Sorvane.dll" -DOBJDUMP=x86_64-w64-mingw32-objdump \
  -P tests/windows/check_pe.cmake
cmake -DDLL="$win32/bin/Sorvane.dll" -DOBJDUMP=i686-w64-mingw32-objdump \
  -P tests/windows/check_pe.cmake

phase_done "export and import tables"
if [[ $build_only -eq 1 ]]; then
  echo "== windows: built $win64/bin/Sorvane.dll and $win32/bin/Sorvane.dll"
  exit 0
fi

echo "== windows: reproducible DLL (second build in another directory)"
repro="$tmp/repro-build"
cmake -S . -B "$repro" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  "${common[@]}" -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$repro/bin" >/dev/null
cmake --build "$repro" -j "$jobs" --target sorvane >/dev/null
cmp "$win64/bin/Sorvane.dll" "$repro/bin/Sorvane.dll" ||
  { echo "windows-tests: two builds of Sorvane.dll differ" >&2; exit 1; }
cmp "$win64/src/libSorvane.dll.a" "$repro/src/libSorvane.dll.a" ||
  { echo "windows-tests: two builds of libSorvane.dll.a differ" >&2; exit 1; }
for dir in "$root/" "$win64/" "$repro/"; do
  if grep -qF "$dir" "$repro/bin/Sorvane.dll"; then
    echo "windows-tests: Sorvane.dll embeds the path $dir" >&2; exit 1
  fi
done
echo "identical: Sorvane.dll $(sha256sum < "$win64/bin/Sorvane.dll" | cut -c1-16)..., libSorvane.dll.a"
rm -rf "$repro"
phase_done "reproducibility"

# ---- Wine ------------------------------------------------------------------
mkdir -p "$tmp/prefix" "$tmp/home" "$tmp/run" "$tmp/tmp" "$tmp/work"
chmod 700 "$tmp/run"
export WINEPREFIX="$tmp/prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
export WINESERVER="$wineserver"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" TMPDIR="$tmp/tmp"
export XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache"
export XDG_DATA_HOME="$tmp/home/.local/share"
unset DISPLAY WAYLAND_DISPLAY

echo "== windows: starting Wine (throwaway prefix)"
wine_started=1
timeout 60 "$wineserver" -p
# Creating the prefix up front keeps the first test from doing it (and every
# other test from waiting for it).
timeout 300 "$wine" wineboot -i >"$tmp/wineboot.log" 2>&1 ||
  { cat "$tmp/wineboot.log" >&2; echo "windows-tests: wineboot failed or timed out" >&2; exit 1; }
phase_done "Wine prefix"

# Runs the cross-built suite in $1 under Wine and checks that the tests named
# after $2 (which names the suite in the messages) ran and passed.
# Under heavy parallel load Wine occasionally fails to start a process (the
# test then "fails" in milliseconds with no output at all). A test is retried
# up to twice; a real failure fails every time.
run_suite() {
  local dir="$1" what="$2" log="$tmp/ctest-$2.log" ctest_rc summary name
  shift 2
  set +e
  timeout 1500 ctest --test-dir "$dir" -j "$jobs" --timeout 600 --output-on-failure --repeat until-pass:3 \
    >"$log" 2>&1
  ctest_rc=$?
  set -e
  cat "$log"
  summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" || true)"
  if [[ $ctest_rc -ne 0 || ! "$summary" =~ ^100%\ tests\ passed,\ 0\ tests\ failed\ out\ of\ [1-9] ]]; then
    echo "windows-tests: the cross-built $what suite failed (ctest exit $ctest_rc)" >&2
    exit 1
  fi
  for name in "$@"; do
    grep -qE "Test +#[0-9]+: $name \.+ +Passed" "$log" ||
      { echo "windows-tests: test $name of the $what suite did not run and pass" >&2; exit 1; }
  done
}

echo "== windows: cross-built test suite under Wine"
run_suite "$win64" x86_64 windows_host windows_dll_tables c_host install_package clap_host_stereo clap_host_mono \
  vst3_host_stereo vst3_host_mono windows_plugin_tables_clap_stereo windows_plugin_tables_vst3_stereo
phase_done "ctest under Wine"

if [[ $run_win32 -eq 1 ]]; then
  echo "== windows: cross-built i686 test suite under 32-bit Wine"
  run_suite "$win32" i686 windows_host windows_dll_tables c_host install_package
  phase_done "i686 ctest under 32-bit Wine"
fi

echo "== windows: agreement of the Linux and Windows builds"
linux_lib=""
if [[ -n "$linux_build" && -f "$linux_build/CMakeCache.txt" ]]; then
  linux_lib="$(find "$linux_build/src" -maxdepth 1 -name 'libsorvane.so' -print -quit 2>/dev/null || true)"
fi
if [[ -z "$linux_lib" ]]; then
  echo "(no Linux build in '$linux_build': building the library in the temporary folder)"
  cmake -S . -B "$tmp/linux" -DCMAKE_BUILD_TYPE=Release -DSORVANE_BUILD_TESTS=OFF \
    -DSORVANE_BUILD_EXAMPLES=OFF -DSORVANE_BUILD_TOOLS=OFF -DSORVANE_BUILD_PLUGINS=OFF \
    -DSORVANE_BUILD_BENCH=OFF -DSORVANE_BUILD_PYTHON=OFF >/dev/null
  cmake --build "$tmp/linux" -j "$jobs" --target sorvane >/dev/null
  linux_lib="$tmp/linux/src/libsorvane.so"
fi
linux_lib_dir="$(cd "$(dirname "$linux_lib")" && pwd)"
cc -O2 -std=c11 -Wall -Wextra -I include tests/windows/agreement.c -o "$tmp/work/agreement" \
  -L "$linux_lib_dir" -lsorvane -Wl,-rpath,"$linux_lib_dir" -lm
# The Windows build's render ($2, run by the loader $1) against the Linux
# build's; $3 names the build.
agree() {
  local loader="$1" exe="$2" what="$3" agree_rc
  echo "-- $what"
  (cd "$tmp/work" && timeout 300 "$loader" "$exe" render "windows-$what.raw")
  set +e
  timeout 300 "$tmp/work/agreement" compare "$tmp/work/windows-$what.raw" | tee "$tmp/agreement-$what.log"
  agree_rc=${PIPESTATUS[0]}
  set -e
  if [[ $agree_rc -ne 0 ]] || ! grep -qE '^[1-9][0-9]* passed, 0 failed' "$tmp/agreement-$what.log"; then
    echo "windows-tests: the Linux and Windows ($what) builds do not agree" >&2
    exit 1
  fi
}
agree "$wine" "$win64/bin/sorvane_agreement.exe" x86_64
if [[ $run_win32 -eq 1 ]]; then
  agree "$wine32" "$win32/bin/sorvane_agreement.exe" i686
fi
phase_done "Linux/Windows agreement"

# The zips `make package` writes into DIR/packages, unpacked as a user gets
# them: the test suite's LoadLibrary host and the example host, built against
# the zip's header and MSVC import library, run on the zip's DLL.
version="$(sed -n 's/^#define SORVANE_VERSION_STRING "\(.*\)"$/\1/p' include/sorvane.h)"
zip64="$cross_dir/packages/sorvane-$version-win64.zip"
zip32="$cross_dir/packages/sorvane-$version-win32.zip"
if [[ -f "$zip64" && -f "$zip32" ]]; then
  echo "== windows: the zips of make package"
  for arch in win64 win32; do
    zip="$cross_dir/packages/sorvane-$version-$arch.zip"
    unzip -q "$zip" -d "$tmp/zip"
    dir="$tmp/zip/sorvane-$version-$arch"
    for f in bin/Sorvane.dll lib/Sorvane.lib lib/libSorvane.dll.a lib/Sorvane.def include/sorvane.h \
             LICENSE README.txt; do
      [[ -f "$dir/$f" ]] || { echo "windows-tests: $(basename "$zip") has no $f" >&2; exit 1; }
    done
    # The plugins, where they were built (DPF): present, with the tables a
    # plugin DLL must have.
    [[ $arch == win64 ]] && vst3arch=x86_64-win || vst3arch=x86-win
    [[ $arch == win64 ]] && objdump=x86_64-w64-mingw32-objdump || objdump=i686-w64-mingw32-objdump
    if [[ -f "$cross_dir/$arch/lib/clap/Sorvane.clap" ]]; then
      for name in Sorvane SorvaneMono; do
        vst3="$dir/plugins/VST3/$name.vst3/Contents/$vst3arch/$name.vst3"
        clap="$dir/plugins/CLAP/$name.clap"
        [[ -f "$vst3" && -f "$clap" ]] || { echo "windows-tests: $(basename "$zip") lacks the $name plugins" >&2; exit 1; }
        cmake -DBINARY="$vst3" "-DEXPORTS=GetPluginFactory;InitDll;ExitDll" -DOBJDUMP="$objdump" \
          -P tests/plugins/dpf/check_plugin_pe.cmake >/dev/null
        cmake -DBINARY="$clap" -DEXPORTS=clap_entry -DOBJDUMP="$objdump" -P tests/plugins/dpf/check_plugin_pe.cmake >/dev/null
      done
    fi
    grep -q '^MIT License' "$dir/LICENSE" || { echo "windows-tests: $(basename "$zip"): LICENSE is not MIT" >&2; exit 1; }
    grep -q "^Sorvane $version for Windows ($arch)" "$dir/README.txt" ||
      { echo "windows-tests: $(basename "$zip"): README.txt does not name $version ($arch)" >&2; exit 1; }
  done
  # The 32-bit DLL's format is checked; where 32-bit Wine is installed the
  # example host runs on it too.
  i686-w64-mingw32-objdump -f "$tmp/zip/sorvane-$version-win32/bin/Sorvane.dll" | grep -q 'file format pei-i386' ||
    { echo "windows-tests: the win32 zip's DLL is not a 32-bit DLL" >&2; exit 1; }
  i686-w64-mingw32-gcc -O2 -I "$tmp/zip/sorvane-$version-win32/include" examples/example_host.c \
    "$tmp/zip/sorvane-$version-win32/lib/Sorvane.lib" -o "$tmp/zip/example_host32.exe" -lm ||
    { echo "windows-tests: examples/example_host.c does not link against the win32 zip's Sorvane.lib" >&2; exit 1; }
  bin="$tmp/zip/sorvane-$version-win64/bin"
  x86_64-w64-mingw32-gcc -O2 -I "$bin/../include" examples/example_host.c "$bin/../lib/Sorvane.lib" \
    -o "$bin/example_host.exe" -lm
  cp "$win64/bin/sorvane_win_host.exe" "$bin/"
  (cd "$bin" && timeout 300 "$wine" sorvane_win_host.exe) >"$tmp/zip-host.log" 2>&1 || true
  grep -qE '^[1-9][0-9]* passed, 0 failed' "$tmp/zip-host.log" ||
    { cat "$tmp/zip-host.log"; echo "windows-tests: the host failed on the win64 zip's DLL" >&2; exit 1; }
  (cd "$bin" && timeout 300 "$wine" example_host.exe) >"$tmp/zip-example.log" 2>&1 ||
    { cat "$tmp/zip-example.log"; echo "windows-tests: the example host failed on the win64 zip" >&2; exit 1; }
  grep -q 'processed, +' "$tmp/zip-example.log" ||
    { cat "$tmp/zip-example.log"; echo "windows-tests: the example host shifted nothing" >&2; exit 1; }
  echo "win64 zip: host $(tail -1 "$tmp/zip-host.log" | tr -d '\r'); example host:"
  tr -d '\r' <"$tmp/zip-example.log"
  if [[ $run_win32 -eq 1 ]]; then
    bin32="$tmp/zip/sorvane-$version-win32/bin"
    mv "$tmp/zip/example_host32.exe" "$bin32/"
    (cd "$bin32" && timeout 300 "$wine32" example_host32.exe) >"$tmp/zip-example32.log" 2>&1 ||
      { cat "$tmp/zip-example32.log"; echo "windows-tests: the example host failed on the win32 zip" >&2; exit 1; }
    grep -q 'processed, +' "$tmp/zip-example32.log" ||
      { cat "$tmp/zip-example32.log"; echo "windows-tests: the example host shifted nothing on the win32 zip" >&2; exit 1; }
    echo "win32 zip: the example host runs under 32-bit Wine"
  fi
  phase_done "zips"
else
  echo "(the zips of make package are not in $cross_dir/packages: their check is left out)"
fi

phase_report windows
if [[ $run_win32 -eq 0 ]]; then
  echo "  (the i686 DLL was built and its tables checked, not run: 32-bit Wine is not installed;"
  echo "   Debian package wine32:i386, after dpkg --add-architecture i386)"
fi
