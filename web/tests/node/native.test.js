// The WASM build against the native library on the same material. The
// package is loaded by its name, through its exports map.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadSorvane } from 'sorvane';
import {
  channel, firstDifference, hash, makeMaterial, nativeHost, nativeLatency, runNative, runWasm,
  spectrogramDistanceDb,
} from './support.js';

const skip = nativeHost ? false : 'SORVANE_WEB_NATIVE (the native reference host) is not set; run through CTest';
const sorvane = await loadSorvane();

test('latency equals the native library\'s at every rate and channel count', { skip }, () => {
  for (const rate of [8000, 11025, 22050, 44100, 48000, 88200, 96000, 192000]) {
    for (const channels of [1, 2]) {
      const shifter = sorvane.createShifter(rate, channels);
      assert.equal(shifter.latency, nativeLatency(rate, channels), `${rate} Hz, ${channels} ch`);
      assert.equal(shifter.latency, Math.floor(0.16 * rate));
      shifter.dispose();
    }
  }
});

// The material of the comparisons: a sine, a harmonic tone, stereo music.
const cases = [
  { kind: 'sine', rate: 48000, channels: 1, semitones: 7 },
  { kind: 'harmonic', rate: 44100, channels: 1, semitones: -5 },
  { kind: 'music', rate: 48000, channels: 2, semitones: 3.5 },
];

test('bypass gives the input delayed by the latency, bit for bit, like the native library', { skip }, () => {
  for (const c of cases) {
    const input = makeMaterial(c.kind, c.rate, c.channels, 1.0);
    const wasm = runWasm(sorvane, input, { ...c, bypass: true, block: 1000 });
    const native = runNative(input, { ...c, bypass: true, block: 1000 });
    assert.equal(firstDifference(wasm, native), -1, `${c.kind}: WASM and native bypass differ`);
    const delay = Math.floor(0.16 * c.rate) * c.channels;
    assert.ok(wasm.subarray(0, delay).every((x) => x === 0), `${c.kind}: output before the latency is not silent`);
    assert.equal(firstDifference(wasm.subarray(delay), input.subarray(0, input.length - delay)), -1,
      `${c.kind}: bypassed output is not the delayed input`);
  }
});

// Bit identity does not hold: emscripten's C library (musl) and glibc give
// different last bits of sinf and cosf for many arguments (sinf(4.4363298e-4f),
// cosf(0.78539830f)), so entries of the FFT and rotation tables built at
// creation differ, as they do on Windows. The processed output is compared by its
// spectrogram instead.
test('shifted output is within -40 dB of the native library\'s by spectrogram distance', { skip }, (t) => {
  for (const c of cases) {
    const input = makeMaterial(c.kind, c.rate, c.channels, 1.5);
    const wasm = runWasm(sorvane, input, c);
    const native = runNative(input, c);
    const same = firstDifference(wasm, native) === -1;
    for (let ch = 0; ch < c.channels; ++ch) {
      const distance = spectrogramDistanceDb(channel(native, c.channels, ch), channel(wasm, c.channels, ch));
      t.diagnostic(`${c.kind} ${c.semitones > 0 ? '+' : ''}${c.semitones} st, channel ${ch}: ${same ? 'bit-identical' : `${distance.toFixed(1)} dB`}`);
      assert.ok(distance < -40, `${c.kind}, channel ${ch}: spectrogram distance ${distance.toFixed(1)} dB`);
    }
  }
});

test('WASM output does not depend on the block length', { skip }, () => {
  const c = cases[2];
  const input = makeMaterial(c.kind, c.rate, c.channels, 1.0);
  const reference = hash(runWasm(sorvane, input, { ...c, block: 128 }));
  for (const block of [1, 333, 4096, 48000]) {
    assert.equal(hash(runWasm(sorvane, input, { ...c, block })), reference, `block of ${block} frames`);
  }
});
