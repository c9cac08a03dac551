#!/usr/bin/env bash
# Runs every benchmark for real and writes bench/results/latest.md.
# Usage: bench/run.sh BUILD_DIR   (a configured Release build with the bench
# targets built; `make bench` prepares it).
#
# Each benchmark runs pinned to one CPU when taskset is available, so that
# Sorvane and the peers are measured on the same core.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: bench/run.sh BUILD_DIR}" && pwd)"
out="$build/bench-results"
mkdir -p "$out"

pin=()
if command -v taskset >/dev/null 2>&1; then
  cpu=$(( $(nproc) > 2 ? 2 : 0 ))
  pin=(taskset -c "$cpu")
fi

echo "== FFT"
"${pin[@]}" "$build/bench/sorvane_bench_fft" --benchmark_out="$out/fft.json" --benchmark_out_format=json
echo "== Engine and peers"
"${pin[@]}" "$build/bench/sorvane_bench_engine" --benchmark_out="$out/engine.json" --benchmark_out_format=json
echo "== Sound quality"
"${pin[@]}" "$build/bench/sorvane_bench_quality" "$out/quality.json"
if [[ -x "$build/bench/sorvane_bench_quiet" ]]; then
  echo "== Quiet signals"
  "${pin[@]}" "$build/bench/sorvane_bench_quiet" --benchmark_out="$out/quiet.json" --benchmark_out_format=json
fi

if command -v node >/dev/null 2>&1 && [[ -f "$here/../web/sorvane.wasm" && -x "$build/bench/sorvane_bench_web_native" ]]; then
  echo "== WebAssembly in Node"
  "${pin[@]}" node "$here/web_bench.mjs" "$build/bench/sorvane_bench_web_native" --out "$out/web.json"
fi

python3 "$here/report.py" "$out" "$here/results/latest.md"
