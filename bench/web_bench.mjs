// WASM in Node beside the native library: times real time at 48 kHz stereo
// with 128- and 1024-frame blocks, +5 semitones on the benchmarks' music-like
// material, for both builds of the module (sorvane-simd.wasm, the one the
// package loads where SIMD runs, and the scalar sorvane.wasm).
//
//   node bench/web_bench.mjs NATIVE_PROGRAM [--quick] [--out FILE.json]
//
// NATIVE_PROGRAM is sorvane_bench_web_native (web_native_blocks.cpp), which
// gives the material and runs the same loop natively. The WASM side goes
// through the package's Shifter.process, as a host would; each pass streams
// the whole material in blocks (views made beforehand, so the loop allocates nothing), after one
// untimed warm-up pass; the fastest of five counts. A 100 ms wait is timed
// first as a check of the clock.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { loadSorvane, simdSupported, simdWasmUrl, wasmUrl } from '../web/sorvane.node.js';

const args = process.argv.slice(2);
const native = args.find((a) => !a.startsWith('--') && args[args.indexOf(a) - 1] !== '--out');
const quick = args.includes('--quick');
const outFile = args.includes('--out') ? args[args.indexOf('--out') + 1] : null;
if (!native) {
  console.error('web_bench.mjs: usage: node bench/web_bench.mjs NATIVE_PROGRAM [--quick] [--out FILE]');
  process.exit(2);
}

const rate = 48000;
const passes = quick ? 1 : 5;

const sleepStart = performance.now();
Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
const clockCheck = performance.now() - sleepStart;

// The benchmarks' music-like material, from the native program, so both
// sides stream the same samples.
const bytes = execFileSync(native, ['--material', ...(quick ? ['--quick'] : [])], { maxBuffer: 1 << 28 });
const input = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
const frames = input.length / 2;
const seconds = frames / rate;
const output = new Float32Array(input.length);
if (!simdSupported()) {
  console.error('web_bench.mjs: this Node does not run WebAssembly SIMD; not measuring');
  process.exit(1);
}
function measure(sorvane, block) {
  const views = [];
  for (let i = 0; i < frames; i += block) {
    const end = 2 * Math.min(frames, i + block);
    views.push([input.subarray(2 * i, end), output.subarray(2 * i, end)]);
  }
  const shifter = sorvane.createShifter(rate, 2);
  let best = Infinity;
  for (let pass = 0; pass <= passes; ++pass) {
    const start = performance.now();
    for (const [a, b] of views) shifter.process(a, b, 5, false, 1);
    const took = (performance.now() - start) / 1000;
    if (pass > 0) best = Math.min(best, took);
  }
  // One more pass timing every call: the calls in which a 10 ms step falls
  // cost several blocks' worth.
  const calls = new Float64Array(views.length);
  for (let i = 0; i < views.length; ++i) {
    const start = performance.now();
    shifter.process(views[i][0], views[i][1], 5, false, 1);
    calls[i] = performance.now() - start;
  }
  shifter.dispose();
  calls.sort();
  return {
    block, x_realtime: seconds / best, us_per_block: (1e6 * best) / views.length,
    worst_call_ms: calls[calls.length - 1], p999_call_ms: calls[Math.min(calls.length - 1, Math.floor(calls.length * 0.999))],
  };
}
const simd = await loadSorvane({ wasm: simdWasmUrl });
const scalar = await loadSorvane({ wasm: wasmUrl });
const wasm = [128, 1024].map((block) => ({ simd: measure(simd, block), scalar: measure(scalar, block) }));

const nativeRun = JSON.parse(execFileSync(native, quick ? ['--quick'] : [], { encoding: 'utf8' }));
const report = {
  node: process.version,
  clock_check_100ms: { wasm: clockCheck, native: nativeRun.clock_check_100ms },
  results: wasm.map(({ simd: w, scalar: s }) => {
    const n = nativeRun.results.find((r) => r.block === w.block);
    return {
      block: w.block, wasm: w, wasm_scalar: s, native: n,
      wasm_over_native: w.x_realtime / n.x_realtime, scalar_over_native: s.x_realtime / n.x_realtime,
    };
  }),
};
for (const [side, ms] of Object.entries(report.clock_check_100ms)) {
  if (!(ms > 95 && ms < 250)) {
    console.error(`web_bench.mjs: the ${side} clock timed a 100 ms wait as ${ms.toFixed(1)} ms; not measuring`);
    process.exit(1);
  }
}
console.log(`WASM (Node ${process.version}) beside native, 48 kHz stereo, +5 semitones:`);
console.log('block  SIMD x real time  scalar x real time  native x real time  SIMD/native  scalar/native  SIMD mean / worst call');
for (const r of report.results) {
  console.log(`${String(r.block).padStart(5)}  ${r.wasm.x_realtime.toFixed(1).padStart(16)}  ${r.wasm_scalar.x_realtime.toFixed(1).padStart(18)}`
    + `  ${r.native.x_realtime.toFixed(1).padStart(18)}  ${r.wasm_over_native.toFixed(2).padStart(11)}  ${r.scalar_over_native.toFixed(2).padStart(13)}`
    + `  ${(r.wasm.us_per_block / 1000).toFixed(3)} / ${r.wasm.worst_call_ms.toFixed(3)} ms of ${(1000 * r.block / rate).toFixed(2)} ms`);
}
if (outFile) writeFileSync(outFile, JSON.stringify(report, null, 2) + '\n');
