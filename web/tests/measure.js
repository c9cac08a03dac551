// Measures shared by the Node and the browser tests (no Node imports).

// Index of the first sample whose bits differ (the shorter length when one
// array is a prefix of the other), or -1 when both are the same.
export function firstDifference(a, b) {
  const x = new Uint32Array(a.buffer, a.byteOffset, a.length);
  const y = new Uint32Array(b.buffer, b.byteOffset, b.length);
  for (let i = 0; i < Math.min(x.length, y.length); ++i) if (x[i] !== y[i]) return i;
  return x.length === y.length ? -1 : Math.min(x.length, y.length);
}

// In-place radix-2 FFT of (re, im), length a power of two.
export function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const angle = (-2 * Math.PI) / len;
    for (let i = 0; i < n; i += len) {
      for (let k = 0; k < len / 2; ++k) {
        const wr = Math.cos(angle * k);
        const wi = Math.sin(angle * k);
        const xr = re[i + k + len / 2] * wr - im[i + k + len / 2] * wi;
        const xi = re[i + k + len / 2] * wi + im[i + k + len / 2] * wr;
        re[i + k + len / 2] = re[i + k] - xr;
        im[i + k + len / 2] = im[i + k] - xi;
        re[i + k] += xr;
        im[i + k] += xi;
      }
    }
  }
}

// Magnitude spectrogram (Hann window of `size`, hop size/4).
export function spectrogram(samples, size = 2048) {
  const frames = [];
  const hop = size / 4;
  for (let start = 0; start + size <= samples.length; start += hop) {
    const re = new Float64Array(size);
    const im = new Float64Array(size);
    for (let i = 0; i < size; ++i) re[i] = samples[start + i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / size));
    fft(re, im);
    const mag = new Float64Array(size / 2 + 1);
    for (let k = 0; k <= size / 2; ++k) mag[k] = Math.hypot(re[k], im[k]);
    frames.push(mag);
  }
  return frames;
}

// Energy of the difference of two magnitude spectrograms against the
// reference's, in dB.
export function spectrogramDistanceDb(reference, other) {
  const a = spectrogram(reference);
  const b = spectrogram(other);
  let diff = 0;
  let energy = 0;
  for (let f = 0; f < a.length; ++f) {
    for (let k = 0; k < a[f].length; ++k) {
      diff += (a[f][k] - b[f][k]) ** 2;
      energy += a[f][k] ** 2;
    }
  }
  return diff === 0 ? -Infinity : 10 * Math.log10(diff / energy);
}

// Frequency of a steady tone: the strongest bin of a long Hann-windowed FFT,
// refined by parabolic interpolation of the log magnitudes.
export function toneFrequency(samples, rate) {
  let size = 1;
  while (size * 2 <= samples.length) size *= 2;
  const re = new Float64Array(size);
  const im = new Float64Array(size);
  for (let i = 0; i < size; ++i) re[i] = samples[i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / size));
  fft(re, im);
  let best = 1;
  let bestMag = 0;
  const mags = new Float64Array(size / 2);
  for (let k = 1; k < size / 2; ++k) {
    mags[k] = Math.hypot(re[k], im[k]);
    if (mags[k] > bestMag) { bestMag = mags[k]; best = k; }
  }
  const [l, m, r] = [Math.log(mags[best - 1]), Math.log(mags[best]), Math.log(mags[best + 1])];
  const offset = (0.5 * (l - r)) / (l - 2 * m + r);
  return ((best + offset) * rate) / size;
}
