// Renders through SorvaneNode in an OfflineAudioContext. Each check returns
// a plain object of measurements; chromium.test.js asserts on them.
import { createSorvaneNode } from 'sorvane/worklet';
import { loadSorvane } from 'sorvane';
import { firstDifference, toneFrequency } from '../measure.js';

const rate = 48000;

function sine(frequency, amplitude, frames) {
  const out = new Float32Array(frames);
  for (let i = 0; i < frames; ++i) out[i] = amplitude * Math.sin((2 * Math.PI * frequency * i) / rate);
  return out;
}

// Music-like test material: a few partials with a swell.
function material(frames) {
  const out = new Float32Array(frames);
  for (let i = 0; i < frames; ++i) {
    const t = i / rate;
    let v = 0;
    for (const [f, a] of [[220, 0.2], [330, 0.12], [495, 0.08], [1210, 0.04]]) v += a * Math.sin(2 * Math.PI * f * t + f);
    out[i] = v * (0.7 + 0.3 * Math.sin(2 * Math.PI * 1.3 * t));
  }
  return out;
}

// Renders `input` (mono) through one node; `setup(node, context)` sets its
// parameters before the render starts.
async function render(input, frames, setup) {
  const context = new OfflineAudioContext({ numberOfChannels: 1, length: frames, sampleRate: rate });
  const node = await createSorvaneNode(context, { channels: 1 });
  const buffer = context.createBuffer(1, input.length, rate);
  buffer.copyToChannel(input, 0);
  const source = context.createBufferSource();
  source.buffer = buffer;
  source.connect(node).connect(context.destination);
  setup(node, context);
  source.start(0);
  const rendered = await context.startRendering();
  return { node, output: rendered.getChannelData(0) };
}

function rms(samples) {
  let sum = 0;
  for (const x of samples) sum += x * x;
  return Math.sqrt(sum / samples.length);
}

// The library API on the main thread, streamed in 128-frame blocks like the
// render quanta, with `semitonesAt(quantum)` and `bypass` per quantum.
async function reference(input, frames, semitonesAt, bypass = false) {
  const sorvane = await loadSorvane();
  const shifter = sorvane.createShifter(rate, 1);
  const out = new Float32Array(frames);
  const block = new Float32Array(128);
  for (let q = 0; q * 128 < frames; ++q) {
    block.fill(0);
    for (let i = 0; i < 128; ++i) {
      const t = q * 128 + i;
      block[i] = t < input.length ? input[t] : 0;
    }
    shifter.process(block, block, semitonesAt(q), bypass, 1);
    out.set(block.subarray(0, Math.min(128, frames - q * 128)), q * 128);
  }
  shifter.dispose();
  return out;
}

window.sorvaneChecks = {
  async sineUpAFifth() {
    const frames = 2 * rate;
    const input = sine(440, 0.5, frames);
    const { node, output } = await render(input, frames, (n) => { n.semitones.value = 7; });
    const steady = output.subarray(node.latency + rate / 4, node.latency + rate / 4 + 32768);
    const inputSteady = input.subarray(rate / 4, rate / 4 + 32768);
    return {
      latency: node.latency,
      frequency: toneFrequency(steady, rate),
      levelDb: 20 * Math.log10(rms(steady) / rms(inputSteady)),
    };
  },

  async semitonesChangeAtTheNextQuantum() {
    // 7 semitones from quantum 375 (t = 1 s exactly) on, set as an
    // automation event: the node's output must equal the library's output
    // for a stream whose pitch changes at that very quantum.
    const frames = 2 * rate;
    const input = material(frames);
    const { node, output } = await render(input, frames, (n) => { n.semitones.setValueAtTime(7, 1.0); });
    const expected = await reference(input, frames, (q) => (q >= 375 ? 7 : 0));
    const late = await reference(input, frames, (q) => (q >= 376 ? 7 : 0));
    const before = output.subarray(node.latency + rate / 4, node.latency + rate / 4 + 16384);
    const after = output.subarray(node.latency + rate + rate / 4, node.latency + rate + rate / 4 + 16384);
    return {
      firstDifference: firstDifference(output, expected),
      differsFromOneQuantumLate: firstDifference(output, late) !== -1,
      frequencyBefore: toneFrequency(before, rate),
      frequencyAfter: toneFrequency(after, rate),
    };
  },

  async bypassGivesTheDelayedInput() {
    const frames = rate;
    const input = material(frames);
    const { node, output } = await render(input, frames, (n) => { n.bypass.value = 1; n.semitones.value = 5; });
    const delayed = new Float32Array(frames);
    delayed.set(input.subarray(0, frames - node.latency), node.latency);
    return { latency: node.latency, firstDifference: firstDifference(output, delayed) };
  },

  async levelScalesTheOutput() {
    const frames = rate;
    const input = material(frames);
    const full = await render(input, frames, (n) => { n.semitones.value = -3; });
    const half = await render(input, frames, (n) => { n.semitones.value = -3; n.level.value = 0.5; });
    const from = full.node.latency + rate / 10;
    return {
      ratioDb: 20 * Math.log10(rms(half.output.subarray(from)) / rms(full.output.subarray(from))),
    };
  },

  async rejectsWhatTheLibraryDoesNotTake() {
    const errors = [];
    for (const [rateHz, channels] of [[48000, 3], [4000, 1]]) {
      try {
        const context = new OfflineAudioContext({ numberOfChannels: 1, length: 128, sampleRate: rateHz });
        await createSorvaneNode(context, { channels });
        errors.push('none');
      } catch (error) {
        errors.push(error.name);
      }
    }
    return { errors };
  },
};
window.sorvaneChecksReady = true;
