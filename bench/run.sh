#!/usr/bin/env bash
# Runs every benchmark for real and writes bench/results/latest.md.
# Usage: bench/run.sh BUILD_DIR [quality]   (a configured Release build with
# the bench targets built; `make bench` prepares it). With `quality`, only the
# sound quality benchmark runs, and only its section of latest.md is rewritten.
#
# Each benchmark runs pinned to one CPU when taskset is available, so that
# Sorvane and the peers are measured on the same core.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: bench/run.sh BUILD_DIR}" && pwd)"
out="$build/bench-results"
mkdir -p "$out"

# Debian's numpy, scipy, aubio and matplotlib live with Debian's own Python;
# another python3 earlier on PATH (pyenv, a virtual environment) may lack them.
py=python3
if [[ -x /usr/bin/python3 ]] && /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
  py=/usr/bin/python3
fi

pin=()
if command -v taskset >/dev/null 2>&1; then
  # SORVANE_BENCH_CPU picks another CPU (one kept free of other work).
  cpu="${SORVANE_BENCH_CPU:-$(( $(nproc) > 2 ? 2 : 0 ))}"
  pin=(taskset -c "$cpu")
fi

# Sound quality: the recorded-style material (FluidSynth, espeak-ng) first,
# then every shifter scored (torchaudio too, through bench/torchaudio_shift.py,
# where Debian's python3 has it), then the voices' pitch tracked; the JSON and
# the picture are kept in bench/results with latest.md.
quality() {
  echo "== Sound quality"
  "$py" "$here/quality_material.py" "$out/quality-material" ||
    echo "(no FluidSynth or voice material: python3-numpy, fluidsynth or espeak-ng missing)"
  # torchaudio is scored as one more peer where Debian's python3 has it.
  torch=()
  if "$py" -c 'import numpy, torchaudio' 2>/dev/null; then
    torch=(--torchaudio "$py" "$here/torchaudio_shift.py")
  else
    echo "(no torchaudio scores: python3-torchaudio missing)"
  fi
  "${pin[@]}" "$build/bench/sorvane_bench_quality" --material "$out/quality-material" "${torch[@]}" "$out/quality.json"
  "${pin[@]}" "$py" "$here/quality_voice.py" "$out/quality-material" "$out/quality.json" ||
    echo "(no voice scores: python3-numpy or python3-aubio missing)"
  cp "$out/quality.json" "$here/results/quality.json"
}
if [[ "${2:-}" == quality ]]; then
  quality
  "$py" "$here/quality_report.py" "$here/results/quality.json" "$here/results/latest.md"
  exit 0
fi

echo "== FFT"
"${pin[@]}" "$build/bench/sorvane_bench_fft" --benchmark_out="$out/fft.json" --benchmark_out_format=json
echo "== Engine and peers"
"${pin[@]}" "$build/bench/sorvane_bench_engine" --benchmark_out="$out/engine.json" --benchmark_out_format=json
echo "== Small blocks at every rate"
"${pin[@]}" "$build/bench/sorvane_bench_small_blocks" "$out/small_blocks.json"
# The streams benchmark pins one thread per CPU itself, on every CPU it is
# given: all of them, or those in SORVANE_BENCH_STREAM_CPUS (a taskset list).
echo "== Streams per machine"
if [[ -n "${SORVANE_BENCH_STREAM_CPUS:-}" ]]; then
  taskset -c "$SORVANE_BENCH_STREAM_CPUS" "$build/bench/sorvane_bench_streams" "$out/streams.json"
else
  "$build/bench/sorvane_bench_streams" "$out/streams.json"
fi
quality
if [[ -x "$build/bench/sorvane_bench_quiet" ]]; then
  echo "== Quiet signals"
  "${pin[@]}" "$build/bench/sorvane_bench_quiet" --benchmark_out="$out/quiet.json" --benchmark_out_format=json
fi

if command -v node >/dev/null 2>&1 && [[ -f "$here/../web/sorvane.wasm" && -x "$build/bench/sorvane_bench_web_native" ]]; then
  echo "== WebAssembly in Node"
  "${pin[@]}" node "$here/web_bench.mjs" "$build/bench/sorvane_bench_web_native" --out "$out/web.json"
  echo "== Render quanta of SorvaneNodes"
  "${pin[@]}" node "$here/web_quanta.mjs" --out "$out/web_quanta.json"
fi

# Batches of clips use every usable CPU, so they run unpinned; the table is
# its own file.
echo "== Batches of clips"
tool=()
[[ -x "$build/tools/sorvane-shift/sorvane-shift" ]] && tool=(--tool "$build/tools/sorvane-shift/sorvane-shift")
SORVANE_LIBRARY="$build/src/libsorvane.so.1" "$py" "$here/batch.py" "${tool[@]}" --json "$out/batch.json" \
  --markdown "$here/results/batch.md"

"$py" "$here/report.py" "$out" "$here/results/latest.md"
