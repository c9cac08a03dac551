// The two builds of the module: sorvane-simd.wasm (the lane vocabulary's
// WebAssembly SIMD dialect) gives the bits of sorvane.wasm (scalar) on every
// path, and is the one loaded where the host runs SIMD.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { defaultWasmUrl, loadSorvane, simdSupported, simdWasmUrl, wasmUrl } from 'sorvane';
import { firstDifference, makeMaterial } from './support.js';

const skip = simdSupported() ? false : 'this Node does not run WebAssembly SIMD';
const scalar = await loadSorvane({ wasm: wasmUrl });
const simd = skip ? null : await loadSorvane({ wasm: simdWasmUrl });

// Streams `input` through one shifter, with the settings of `at(block)`
// for each block (semitones, bypass, level), so that changes mid-stream
// take their paths too.
function stream(library, input, { rate, channels, block, at }) {
  const shifter = library.createShifter(rate, channels);
  const out = new Float32Array(input.length);
  const step = block * channels;
  for (let i = 0, b = 0; i < input.length; i += step, ++b) {
    const { semitones, bypass = false, level = 1 } = at(b);
    const end = Math.min(i + step, input.length);
    shifter.process(input.subarray(i, end), out.subarray(i, end), semitones, bypass, level);
  }
  shifter.dispose();
  return out;
}

function scaled(input, factor) {
  return input.map((x) => x * factor);
}

const music = (rate, channels, seconds = 1) => makeMaterial('music', rate, channels, seconds);
const cases = [
  ...[8000, 11025, 22050, 44100, 48000, 96000, 192000].flatMap((rate) => [1, 2].map((channels) => ({
    name: `music ${rate} Hz ${channels} ch, +5`, rate, channels, input: music(rate, channels), block: 1000, at: () => ({ semitones: 5 }),
  }))),
  ...[-12, -7, -0.3, 3.5, 12].map((semitones) => ({
    name: `harmonic ${semitones} st`, rate: 44100, channels: 1, input: makeMaterial('harmonic', 44100, 1, 1), block: 128,
    at: () => ({ semitones }),
  })),
  { name: 'sine 48 kHz +7, 1-frame blocks', rate: 48000, channels: 1, input: makeMaterial('sine', 48000, 1, 0.3), block: 1, at: () => ({ semitones: 7 }) },
  // Faint material: the spectral pass's intermediates are subnormal,
  // which neither build flushes.
  { name: 'faint (1e-30)', rate: 48000, channels: 2, input: scaled(music(48000, 2), 1e-30), block: 512, at: () => ({ semitones: -4 }) },
  { name: 'very faint (1e-38)', rate: 48000, channels: 1, input: scaled(music(48000, 1), 1e-38), block: 512, at: () => ({ semitones: 3 }) },
  { name: 'huge (1e30)', rate: 48000, channels: 2, input: scaled(music(48000, 2), 1e30), block: 512, at: () => ({ semitones: 2 }) },
  {
    name: 'NaN and infinite samples', rate: 48000, channels: 2, block: 700, at: () => ({ semitones: 6 }),
    input: music(48000, 2).map((x, i) => (i % 997 === 0 ? NaN : i % 1499 === 0 ? -Infinity : i % 2003 === 0 ? 3e38 : x)),
  },
  {
    name: 'silence, then sound, then silence', rate: 48000, channels: 2, block: 2048, at: () => ({ semitones: -2 }),
    input: (() => { const x = new Float32Array(2 * 48000 * 3); x.set(music(48000, 2), 2 * 48000); return x; })(),
  },
  {
    name: 'pitch, bypass and level changed mid-stream', rate: 48000, channels: 2, input: music(48000, 2, 2), block: 480,
    at: (b) => ({ semitones: [3, -5, 11.5, 0, -12][Math.floor(b / 40) % 5], bypass: b % 70 > 55, level: b % 90 > 60 ? 0.3 : 1 }),
  },
];

test('sorvane-simd.wasm gives the bits of sorvane.wasm on every path', { skip }, (t) => {
  for (const c of cases) {
    const a = stream(scalar, c.input, c);
    const b = stream(simd, c.input, c);
    assert.equal(firstDifference(a, b), -1, `${c.name}: the SIMD build differs at sample ${firstDifference(a, b)}`);
  }
  t.diagnostic(`${cases.length} scenarios bit-identical`);
});

test('the default module is the SIMD build where the host validates SIMD, else the scalar one', async () => {
  assert.equal(defaultWasmUrl.href, (simdSupported() ? simdWasmUrl : wasmUrl).href);
  // A host without SIMD: the entry, loaded afresh, falls back to sorvane.wasm.
  const validate = WebAssembly.validate;
  WebAssembly.validate = () => false;
  try {
    const fresh = await import(`../../sorvane.node.js?no-simd=${Date.now()}`);
    assert.equal(fresh.simdSupported(), false);
    assert.equal(fresh.defaultWasmUrl.href, fresh.wasmUrl.href);
    const shifter = (await fresh.loadSorvane()).createShifter(48000, 2);
    assert.equal(shifter.latency, 7680);
    shifter.dispose();
  } finally {
    WebAssembly.validate = validate;
  }
});
