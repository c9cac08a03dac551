// Shared by the Node tests: test material, the native reference host, and
// the measures the comparisons use.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';

export { firstDifference, spectrogram, spectrogramDistanceDb, toneFrequency } from '../measure.js';

// Interleaved material, made in double precision and rounded once.
export function makeMaterial(kind, rate, channels, seconds) {
  const frames = Math.round(rate * seconds);
  const out = new Float32Array(frames * channels);
  let seed = 12345;
  const noise = () => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return seed / 2147483648 - 1;
  };
  for (let t = 0; t < frames; ++t) {
    const time = t / rate;
    for (let c = 0; c < channels; ++c) {
      let v = 0;
      if (kind === 'sine') {
        v = 0.5 * Math.sin(2 * Math.PI * 440 * time);
      } else if (kind === 'harmonic') {
        for (let h = 1; h <= 10; ++h) {
          if (220 * h < 0.45 * rate) v += (0.4 / h) * Math.sin(2 * Math.PI * 220 * h * time + 0.3 * h);
        }
      } else if (kind === 'music') {
        // A chord with a swell, a moving melody line and a little noise,
        // different on each side.
        const roots = [196, 246.94, 293.66];
        for (let n = 0; n < roots.length; ++n) {
          for (let h = 1; h <= 6; ++h) {
            const f = roots[n] * h * (1 + 0.001 * c);
            if (f < 0.45 * rate) v += (0.08 / h) * Math.sin(2 * Math.PI * f * time + n + 0.5 * h * c);
          }
        }
        const note = Math.floor(time * 4) % 4;
        v += 0.15 * Math.sin(2 * Math.PI * [523.25, 587.33, 659.26, 783.99][note] * time);
        v *= 0.6 + 0.4 * Math.sin(2 * Math.PI * 0.7 * time);
        v += 0.01 * noise();
      } else {
        throw new Error(`unknown material ${kind}`);
      }
      out[t * channels + c] = v;
    }
  }
  return out;
}

// The native library on the same samples (raw float32 through
// tests/native_host.c, whose path CTest passes in SORVANE_WEB_NATIVE).
export const nativeHost = process.env.SORVANE_WEB_NATIVE;

export function runNative(input, { rate, channels, semitones = 0, bypass = false, level = 1, block = 1024 }) {
  const bytes = Buffer.from(input.buffer, input.byteOffset, input.byteLength);
  const run = spawnSync(nativeHost, [rate, channels, semitones, bypass ? 1 : 0, level, block].map(String),
    { input: bytes, maxBuffer: 1 << 30 });
  if (run.status !== 0) throw new Error(`native host failed: ${run.stderr}`);
  const out = run.stdout;
  return new Float32Array(out.buffer.slice(out.byteOffset, out.byteOffset + out.byteLength));
}

export function nativeLatency(rate, channels) {
  const run = spawnSync(nativeHost, ['--latency', String(rate), String(channels)], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`native host failed: ${run.stderr}`);
  return Number(run.stdout.trim());
}

// The WASM shifter streamed in blocks of `block` frames.
export function runWasm(sorvane, input, { rate, channels, semitones = 0, bypass = false, level = 1, block = 1024 }) {
  const shifter = sorvane.createShifter(rate, channels);
  const out = new Float32Array(input.length);
  const step = block * channels;
  try {
    for (let i = 0; i < input.length; i += step) {
      const end = Math.min(i + step, input.length);
      shifter.process(input.subarray(i, end), out.subarray(i, end), semitones, bypass, level);
    }
  } finally {
    shifter.dispose();
  }
  return out;
}

export function hash(samples) {
  return createHash('sha256').update(new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength)).digest('hex');
}

export function channel(interleaved, channels, c) {
  const out = new Float32Array(interleaved.length / channels);
  for (let i = 0; i < out.length; ++i) out[i] = interleaved[i * channels + c];
  return out;
}
