// The library API's contract: argument checks, dispose, pitchShift.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadSorvane } from 'sorvane';
import { makeMaterial, hash, runWasm } from './support.js';

const sorvane = await loadSorvane();

test('createShifter rejects rates and channel counts the library does not take', () => {
  const table = [
    [[7999, 1], RangeError], [[192001, 2], RangeError], [[0, 1], RangeError], [[-48000, 1], RangeError],
    [[48000, 0], RangeError], [[48000, 3], RangeError], [[48000, 1.5], RangeError], [[48000, '2'], RangeError],
    [[44100.5, 1], TypeError], [['48000', 1], TypeError], [[NaN, 1], TypeError], [[undefined, 1], TypeError],
  ];
  for (const [args, type] of table) {
    assert.throws(() => sorvane.createShifter(...args), type, `createShifter(${args.map(String).join(', ')})`);
  }
  for (const [rate, channels] of [[8000, 1], [192000, 2]]) {
    const shifter = sorvane.createShifter(rate, channels);
    assert.equal(shifter.latency, Math.floor(0.16 * rate));
    shifter.dispose();
  }
});

test('process rejects bad arguments before the stream moves, and leaves it as it was', () => {
  const input = makeMaterial('music', 48000, 2, 0.5);
  const expected = runWasm(sorvane, input, { rate: 48000, channels: 2, semitones: 4, block: 512 });

  const shifter = sorvane.createShifter(48000, 2);
  const block = new Float32Array(1024);
  const bad = [
    [[[1, 2], block, 0], TypeError],
    [[new Float64Array(1024), block, 0], TypeError],
    [[block, new Float64Array(1024), 0], TypeError],
    [[block, null, 0], TypeError],
    [[block, new Float32Array(1022), 0], RangeError],
    [[new Float32Array(1023), new Float32Array(1023), 0], RangeError],
    [[block, block, NaN], RangeError],
    [[block, block, Infinity], RangeError],
    [[block, block, '3'], TypeError],
    [[block, block, undefined], TypeError],
    [[block, block, 0, 1], TypeError],
    [[block, block, 0, false, NaN], RangeError],
    [[block, block, 0, false, -Infinity], RangeError],
    [[block, block, 0, false, '1'], TypeError],
  ];
  const out = new Float32Array(input.length);
  for (let i = 0; i < input.length; i += 1024) {
    // Before every good block, every bad call: none of them may move the
    // stream or write the output.
    for (const [args, type] of bad) {
      const before = hash(block);
      assert.throws(() => shifter.process(...args), type);
      assert.equal(hash(block), before);
    }
    const end = Math.min(i + 1024, input.length);
    shifter.process(input.subarray(i, end), out.subarray(i, end), 4);
  }
  shifter.dispose();
  assert.equal(hash(out), hash(expected));
});

test('in-place processing gives the same samples as separate arrays', () => {
  const input = makeMaterial('harmonic', 44100, 1, 0.6);
  const separate = runWasm(sorvane, input, { rate: 44100, channels: 1, semitones: -3, block: 700 });
  const shifter = sorvane.createShifter(44100, 1);
  const data = input.slice();
  for (let i = 0; i < data.length; i += 700) {
    const view = data.subarray(i, Math.min(i + 700, data.length));
    assert.equal(shifter.process(view, view, -3), view);
  }
  shifter.dispose();
  assert.equal(hash(data), hash(separate));
});

test('dispose may be called twice; any other use afterwards throws', () => {
  const shifter = sorvane.createShifter(48000, 1);
  shifter.dispose();
  shifter.dispose();
  assert.equal(shifter.disposed, true);
  assert.throws(() => shifter.latency, /disposed/);
  assert.throws(() => shifter.process(new Float32Array(4), new Float32Array(4), 0), /disposed/);
  // The freed instance's memory is reused by the next one, which still works.
  const next = sorvane.createShifter(48000, 1);
  assert.equal(next.latency, 7680);
  next.dispose();
});

test('pitchShift is aligned with its input: a click stays on its sample', () => {
  const rate = 44100;
  for (const semitones of [-7, 0, 5, 12]) {
    for (const at of [3000, 17001]) {
      const left = new Float32Array(30000);
      const right = new Float32Array(30000);
      left[at] = 0.9;
      right[at] = -0.9;
      const [outLeft, outRight] = sorvane.pitchShift([left, right], rate, semitones);
      assert.equal(outLeft.length, left.length);
      let peak = 0;
      for (let i = 1; i < outLeft.length; ++i) if (Math.abs(outLeft[i]) > Math.abs(outLeft[peak])) peak = i;
      assert.ok(Math.abs(peak - at) <= 1, `${semitones} st: click at ${at} came out at ${peak}`);
      assert.ok(Math.abs(outRight[peak]) > 0.1 && Math.sign(outRight[peak]) === -Math.sign(outLeft[peak]));
    }
  }
});

test('pitchShift gives the streamed samples with the latency removed and the end flushed', () => {
  const rate = 48000;
  const input = makeMaterial('music', rate, 2, 0.7);
  const frames = input.length / 2;
  const left = new Float32Array(frames);
  const right = new Float32Array(frames);
  for (let i = 0; i < frames; ++i) { left[i] = input[2 * i]; right[i] = input[2 * i + 1]; }
  const [outLeft, outRight] = sorvane.pitchShift([left, right], rate, -4);

  const latency = Math.floor(0.16 * rate);
  const padded = new Float32Array(input.length + 2 * latency);
  padded.set(input);
  const streamed = runWasm(sorvane, padded, { rate, channels: 2, semitones: -4, block: 1000 });
  for (let i = 0; i < frames; ++i) {
    if (outLeft[i] !== streamed[2 * (i + latency)] || outRight[i] !== streamed[2 * (i + latency) + 1]) {
      assert.fail(`frame ${i} differs from the streamed output`);
    }
  }
  // No shift: the dry path, so the input comes back frame for frame.
  const [same] = sorvane.pitchShift([left], rate, 0);
  assert.equal(hash(same), hash(left));
});

test('pitchShift rejects what is not one or two equal Float32Arrays', () => {
  const a = new Float32Array(100);
  const table = [
    [[a], 48000, NaN, RangeError], [[], 48000, 0, TypeError], [[a, a, a], 48000, 0, TypeError],
    [a, 48000, 0, TypeError], [[new Float64Array(100)], 48000, 0, TypeError],
    [[a, new Float32Array(99)], 48000, 0, RangeError], [[a], 1000, 0, RangeError],
  ];
  for (const [channels, rate, semitones, type] of table) {
    assert.throws(() => sorvane.pitchShift(channels, rate, semitones), type);
  }
});

test('loadSorvane compiles the module once and accepts bytes or a module', async () => {
  const { compileSorvane, wasmUrl } = await import('sorvane');
  assert.equal(await compileSorvane(), await compileSorvane());
  const { readFile } = await import('node:fs/promises');
  const fromBytes = await loadSorvane({ wasm: await readFile(wasmUrl) });
  const fromModule = await loadSorvane({ wasm: await compileSorvane() });
  for (const lib of [fromBytes, fromModule]) {
    const shifter = lib.createShifter(16000, 1);
    assert.equal(shifter.latency, 2560);
    shifter.dispose();
  }
  await assert.rejects(loadSorvane({ wasm: 42 }), TypeError);
});

test('shifters are created where the scope has no crypto (an AudioWorkletGlobalScope, Node 18)', async () => {
  // The engine seeds its randomiser through getentropy; without
  // crypto.getRandomValues the loader must still supply the bytes.
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'crypto');
  Object.defineProperty(globalThis, 'crypto', { value: undefined, configurable: true, writable: true });
  try {
    assert.equal(globalThis.crypto, undefined);
    const lib = await loadSorvane();
    const shifter = lib.createShifter(48000, 2);
    const block = makeMaterial('music', 48000, 2, 0.1);
    shifter.process(block, block, 2);
    assert.equal(shifter.latency, 7680);
    shifter.dispose();
  } finally {
    if (saved) Object.defineProperty(globalThis, 'crypto', saved);
    else delete globalThis.crypto;
  }
});

test('level and semitones beyond a float\'s range are clamped like any other out-of-range value', () => {
  const input = makeMaterial('music', 48000, 2, 0.5);
  const run = (semitones, level) => hash(runWasm(sorvane, input, { rate: 48000, channels: 2, semitones, level, block: 700 }));
  const table = [
    // [semitones, level] as given, and what they are clamped to.
    [[3, 1e39], [3, 1]], [[3, 1e300], [3, 1]], [[3, -1e39], [3, 0]], [[3, Number.MAX_VALUE], [3, 1]],
    [[1e39, 1], [12, 1]], [[-1e39, 1], [-12, 1]], [[1e300, 0.5], [12, 0.5]], [[-Number.MAX_VALUE, 0.5], [-12, 0.5]],
  ];
  for (const [given, clamped] of table) {
    assert.equal(run(...given), run(...clamped), `semitones ${given[0]}, level ${given[1]}`);
  }
});

test('input and output that overlap without being the same range are refused before the stream moves', () => {
  const n = 2048;
  const memory = new Float32Array(2 * n + 64);
  const shifter = sorvane.createShifter(48000, 2);
  const overlapping = [
    [memory.subarray(0, n), memory.subarray(2, n + 2)],
    [memory.subarray(2, n + 2), memory.subarray(0, n)],
    [memory.subarray(0, n), memory.subarray(n - 2, 2 * n - 2)],
  ];
  for (const [input, output] of overlapping) {
    assert.throws(() => shifter.process(input, output, 5), (error) => error instanceof RangeError && /overlap/.test(error.message),
      `input at ${input.byteOffset}, output at ${output.byteOffset}`);
  }
  // The same range (in place), and separate ranges of one buffer, are fine,
  // and give the samples of separate arrays.
  const material = makeMaterial('music', 48000, 2, n / 48000);
  const expected = runWasm(sorvane, material, { rate: 48000, channels: 2, semitones: 5, block: n / 2 });
  shifter.dispose();
  const inPlace = sorvane.createShifter(48000, 2);
  const separate = sorvane.createShifter(48000, 2);
  const a = material.slice(0, n);
  const b = new Float32Array(2 * n);
  b.set(material.subarray(0, n));
  inPlace.process(a, a, 5);
  separate.process(b.subarray(0, n), b.subarray(n), 5);
  assert.equal(hash(a), hash(expected.subarray(0, n)));
  assert.equal(hash(b.subarray(n)), hash(expected.subarray(0, n)));
  inPlace.dispose();
  separate.dispose();
});
