#!/usr/bin/env bash
# Builds the WebAssembly package in web/ with Debian's emscripten.
#
# Usage: scripts/web.sh --available       exit 0 when emcc and node are there,
#                                         else name the missing packages
#        scripts/web.sh build [DIR]       configure and build in DIR
#                                         (default: build-web); sorvane.wasm
#                                         and sorvane-simd.wasm land in web/
#
# emcc runs its JavaScript helpers with node. Debian's own node finds
# Debian's node-acorn in /usr/share/nodejs; another node on the machine does
# not, so that folder is added to NODE_PATH, and emcc is pointed at the node
# found on PATH rather than the /usr/bin/node its configuration names.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

missing=()
{ command -v emcc && command -v emcmake; } >/dev/null 2>&1 || missing+=(emscripten)
command -v node >/dev/null 2>&1 || missing+=(nodejs)

case "${1:-}" in
  --available)
    if [[ ${#missing[@]} -gt 0 ]]; then
      echo "not installed: ${missing[*]} (Debian packages)"
      exit 1
    fi
    exit 0 ;;
  build) ;;
  *) echo "web.sh: usage: scripts/web.sh --available | build [DIR]" >&2; exit 2 ;;
esac

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "web.sh: the WebAssembly build needs these Debian packages: ${missing[*]}" >&2
  exit 1
fi

build="${2:-$root/build-web}"
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"
EM_NODE_JS="$(command -v node)"
export EM_NODE_JS
jobs="${JOBS:-2}"

# Two modules from the same sources: sorvane.wasm (scalar) in DIR and
# sorvane-simd.wasm (WebAssembly SIMD) in DIR/simd.
for flavour in scalar simd; do
  dir="$build"
  simd=OFF
  if [[ $flavour == simd ]]; then dir="$build/simd"; simd=ON; fi
  mkdir -p "$dir"
  emcmake cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
    -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_EXAMPLES=OFF -DSORVANE_BUILD_TOOLS=OFF \
    -DSORVANE_BUILD_PLUGINS=OFF -DSORVANE_BUILD_BENCH=OFF -DSORVANE_BUILD_PYTHON=OFF \
    -DSORVANE_BUILD_WEB=ON -DSORVANE_WASM_SIMD=$simd >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log" >&2; exit 1; }
  cmake --build "$dir" -j "$jobs" --target sorvane_wasm
done
# Both modules are now current with the tree, including one that had no
# reason to relink (a change to the other flavour's dialect): say so in
# their times, which the packing check (web/scripts/prepack.js) reads.
touch "$root/web/sorvane.wasm" "$root/web/sorvane-simd.wasm"
# The worklet processor and the offline worker: core.js and their sources
# made into one file each.
node "$root/web/tools/bundle.mjs"
