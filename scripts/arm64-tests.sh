#!/usr/bin/env bash
# Cross-builds Sorvane for 64-bit ARM Linux and runs its suites under
# qemu-aarch64.
#
#   scripts/arm64-tests.sh [--build-dir DIR] [--host-build DIR]
#   scripts/arm64-tests.sh --available   exit 0 when the cross compiler and
#                                        qemu-aarch64 are installed
#
# The cross build goes to DIR/arm64 (--build-dir, relative to the current
# folder; default: build, the folder `make` uses), configured with
# cmake/aarch64-linux-gnu.cmake: the library, the example host, the LV2
# bundle (DIR/arm64/lib/lv2/sorvane.lv2), the VST3 and CLAP plugins (with
# dpf-source), every test suite and the workload of
# bench/arm64_instructions.sh, plus sorvane-shift where libsndfile1-dev:arm64
# is installed.
#
# 1. Builds DIR/arm64 and checks that the library and the LV2 module are
#    AArch64 objects.
# 2. Checks that the bundle's TTL files are those of the build machine's
#    bundle, when --host-build names a build that has one (default: DIR).
# 3. Runs the whole cross-built ctest suite under qemu-aarch64 (the layer
#    suites with the recorded output hashes, the reliability suites, the C
#    host, the export and import checks, the LV2 host tests and the LV2 tool
#    tests on the bundle) and checks that the hash tests and the LV2 host
#    tests ran and passed.
#
# Without the Debian packages g++-aarch64-linux-gnu and qemu-user the script
# prints a SKIPPED line and exits 77 (how ctest's arm64_emulated test
# reports a skip).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
compiler=aarch64-linux-gnu-g++
emulator=qemu-aarch64
readelf=aarch64-linux-gnu-readelf

build_dir="$root/build"
host_build=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) [[ "$2" == /* ]] && build_dir="$2" || build_dir="$PWD/$2"; shift 2 ;;
    --host-build) [[ "$2" == /* ]] && host_build="$2" || host_build="$PWD/$2"; shift 2 ;;
    --available) command -v "$compiler" >/dev/null && command -v "$emulator" >/dev/null; exit ;;
    *) echo "usage: $0 [--build-dir DIR] [--host-build DIR] [--available]" >&2; exit 2 ;;
  esac
done
host_build="${host_build:-$build_dir}"
cd "$root"

missing=()
command -v "$compiler" >/dev/null || missing+=(g++-aarch64-linux-gnu)
command -v "$emulator" >/dev/null || missing+=(qemu-user)
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "SKIPPED: the ARM64 checks need the Debian packages ${missing[*]}"
  exit 77
fi

jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
arm="$build_dir/arm64"

# shellcheck source=lib/phases.sh
. "$root/scripts/lib/phases.sh"
phase_start_clock

echo "== arm64: cross-building into $arm"
mkdir -p "$arm"
cmake -S . -B "$arm" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DSORVANE_BUILD_TOOLS=ON -DSORVANE_BUILD_PLUGINS=ON -DSORVANE_BUILD_BENCH=ON \
  >"$arm/configure.log" 2>&1 ||
  { cat "$arm/configure.log" >&2; echo "arm64-tests: configuring the cross build failed" >&2; exit 1; }
grep -E 'not built|skipped' "$arm/configure.log" | sed 's/^/  /' || true
cmake --build "$arm" -j "$jobs" >"$arm/build.log" 2>&1 ||
  { tail -n 60 "$arm/build.log" >&2; echo "arm64-tests: the cross build failed (log: $arm/build.log)" >&2; exit 1; }
# The bundle is one of the build's targets (not a module left over from an
# earlier configuration).
cmake --build "$arm" --target sorvane_lv2 >/dev/null ||
  { echo "arm64-tests: the cross build has no LV2 target (are the LV2 headers, lv2-dev, installed?)" >&2; exit 1; }
phase_done "build (library, LV2, tests)"

echo "== arm64: object types"
module="$arm/lib/lv2/sorvane.lv2/sorvane.so"
library="$(find "$arm/src" -maxdepth 1 -name 'libsorvane.so.*.*.*' -print -quit)"
for object in "$library" "$module"; do
  [[ -f "$object" ]] || { echo "arm64-tests: ${object:-libsorvane.so} was not built" >&2; exit 1; }
  machine="$("$readelf" -h "$object" | sed -n 's/^ *Machine: *//p')"
  [[ "$machine" == AArch64 ]] || { echo "arm64-tests: $object is for '$machine', not AArch64" >&2; exit 1; }
  echo "AArch64: ${object#"$build_dir/"}"
done
if [[ -x "$arm/tools/sorvane-shift/sorvane-shift" ]]; then
  echo "built: sorvane-shift (libsndfile1-dev:arm64 is installed)"
else
  echo "left out: sorvane-shift (needs libsndfile1-dev:arm64)"
fi

host_bundle="$host_build/lib/lv2/sorvane.lv2"
if [[ -f "$host_bundle/manifest.ttl" && "$host_bundle" != "$arm/lib/lv2/sorvane.lv2" ]]; then
  for ttl in manifest.ttl sorvane.ttl; do
    cmp "$host_bundle/$ttl" "$arm/lib/lv2/sorvane.lv2/$ttl" ||
      { echo "arm64-tests: the aarch64 bundle's $ttl differs from $host_bundle/$ttl" >&2; exit 1; }
  done
  echo "identical: manifest.ttl, sorvane.ttl (the build machine's bundle in $host_bundle)"
else
  echo "(no LV2 bundle in the build machine's build '$host_build': TTL comparison left out)"
fi
phase_done "object types, TTL"

echo "== arm64: cross-built test suite under $emulator"
log="$arm/emulated-ctest.log"
set +e
timeout 3000 ctest --test-dir "$arm" -j "$jobs" --timeout 1200 --output-on-failure >"$log" 2>&1
ctest_rc=$?
set -e
grep -vE '^ *(Start|[0-9]+/[0-9]+ Test) ' "$log" || true
summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" || true)"
if [[ $ctest_rc -ne 0 || ! "$summary" =~ ^100%\ tests\ passed,\ 0\ tests\ failed\ out\ of\ [1-9] ]]; then
  echo "arm64-tests: the cross-built suite failed under emulation (ctest exit $ctest_rc; log: $log)" >&2
  exit 1
fi
# The recorded hashes and the plugin host must have run, not been skipped.
for pattern in 'OutputHashes\.MatchTheRecordedBits/' 'EngineOutputHashes\.MatchTheRecordedBits/' \
               'OutputHashesAcrossVectorWidths\.' 'Lv2Module\.' 'FloatingPointModes\.EveryCall' \
               'c_host' 'shared_library_exports' 'lv2_validate'; do
  passed="$(grep -cE "Test +#[0-9]+: ([A-Za-z0-9_]+/)?$pattern.* Passed" "$log" || true)"
  [[ "$passed" -gt 0 ]] || { echo "arm64-tests: no test matching $pattern ran and passed" >&2; exit 1; }
done
echo "passed under emulation: $(grep -cE 'Test +#[0-9]+: [A-Za-z/_]*OutputHashes[A-Za-z]*\.' "$log") output-hash tests, $summary"
phase_done "ctest under qemu-aarch64"

phase_report arm64
