// What one render quantum costs an AudioWorklet scope that runs several
// SorvaneNodes, or one at a high rate: the shifters of one context run one
// after another on the audio thread, 128 frames each, exactly as the
// processor calls them (Shifter.processPlanar on planar stereo arrays), in
// Node on the module the package loads (web/sorvane-simd.wasm where Node runs
// SIMD, as the report says).
//
//   node bench/web_quanta.mjs [--quick] [--out FILE.json]
//
// Every case streams 10 s (1 s with --quick) of stereo music-like material,
// +5 semitones, after a 1 s untimed warm-up; all nodes start together, so
// their 10 ms steps fall in the same quanta, as they do on a page that
// starts them at once. For each quantum the time of all its nodes together
// is taken against the quantum's duration (128 frames at the rate). The
// buffer column is the smallest lead over the device that those times never
// exhaust (the queue's longest backlog): what a larger latencyHint, or an
// explicit delay before the nodes, must give for no quantum to come late.
import { writeFileSync } from 'node:fs';
import { loadSorvane } from '../web/sorvane.node.js';

const args = process.argv.slice(2);
const quick = args.includes('--quick');
const outFile = args.includes('--out') ? args[args.indexOf('--out') + 1] : null;
const seconds = quick ? 1 : 10;
const quantum = 128;

function material(rate, frames) {
  const left = new Float32Array(frames);
  const right = new Float32Array(frames);
  for (let i = 0; i < frames; ++i) {
    const t = i / rate;
    let v = 0;
    for (const [f, a] of [[196, 0.12], [246.94, 0.1], [293.66, 0.08], [587.33, 0.05], [1318.5, 0.03]]) {
      v += a * Math.sin(2 * Math.PI * f * t + f);
    }
    const swell = 0.7 + 0.3 * Math.sin(2 * Math.PI * 0.7 * t);
    left[i] = v * swell;
    right[i] = v * (1.3 - swell);
  }
  return [left, right];
}

const sorvane = await loadSorvane();

// `stagger`: node i's sound starts i quanta after node 0's, after 0.5 s of
// silence in which every node's engine has gone over to its silence path,
// so that each node's step grid begins at its own first sound.
function measure(rate, nodes, stagger = false) {
  const warm = rate;
  const lead = stagger ? Math.floor(rate / 2 / quantum) * quantum : 0;
  const frames = Math.floor((seconds * rate + warm) / quantum) * quantum + lead;
  const [left, right] = material(rate, frames);
  const shifters = Array.from({ length: nodes }, () => sorvane.createShifter(rate, 2));
  const out = [new Float32Array(quantum), new Float32Array(quantum)];
  const silence = [new Float32Array(quantum), new Float32Array(quantum)];
  const inputs = [];
  for (let i = 0; i < frames; i += quantum) inputs.push([left.subarray(i, i + quantum), right.subarray(i, i + quantum)]);
  const delay = (n) => (stagger ? lead / quantum + n : 0);
  const skip = (lead + warm) / quantum + (stagger ? nodes : 0);
  const times = new Float64Array(inputs.length - skip);
  for (let q = 0; q < inputs.length; ++q) {
    const start = performance.now();
    for (let n = 0; n < nodes; ++n) {
      const at = q - delay(n);
      shifters[n].processPlanar(at >= 0 ? inputs[at] : silence, out, quantum, 5, false, 1);
    }
    if (q >= skip) times[q - skip] = performance.now() - start;
  }
  for (const shifter of shifters) shifter.dispose();

  const budget = (1000 * quantum) / rate;
  let backlog = 0;
  let buffer = 0;
  let over = 0;
  for (const t of times) {
    backlog = Math.max(0, backlog + t - budget);
    buffer = Math.max(buffer, backlog);
    if (t > budget) ++over;
  }
  const sorted = Float64Array.from(times).sort();
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  return {
    rate, nodes, staggered: stagger, channels: 2, budget_ms: budget, quanta: times.length,
    mean_ms: mean, p99_ms: at(0.99), p999_ms: at(0.999), worst_ms: sorted[sorted.length - 1],
    over_budget_quanta: over, buffer_ms: buffer,
  };
}

const cases = [[48000, 1], [48000, 4], [48000, 8], [96000, 1], [192000, 1], [48000, 8, true]];
const report = { node: process.version, seconds, results: cases.map(([rate, nodes, stagger]) => measure(rate, nodes, stagger)) };
const pct = (ms, budget) => `${((100 * ms) / budget).toFixed(0)} %`;
console.log(`Render quanta in Node ${process.version}, stereo nodes started together, +5 semitones:`);
console.log('  rate  nodes  budget   mean    p99.9   worst   quanta over  buffer   (s: staggered a quantum apart)');
for (const r of report.results) {
  console.log(`${String(r.rate).padStart(6)}  ${`${r.nodes}${r.staggered ? ' s' : ''}`.padStart(5)}  ${r.budget_ms.toFixed(2)} ms`
    + `  ${pct(r.mean_ms, r.budget_ms).padStart(5)}  ${pct(r.p999_ms, r.budget_ms).padStart(6)}  ${pct(r.worst_ms, r.budget_ms).padStart(6)}`
    + `  ${String(r.over_budget_quanta).padStart(11)}  ${r.buffer_ms.toFixed(2)} ms`);
}
if (outFile) writeFileSync(outFile, JSON.stringify(report, null, 2) + '\n');
