// Renders through SorvaneNode in an OfflineAudioContext. Each check returns
// a plain object of measurements; chromium.test.js asserts on them.
import { createSorvaneNode, processorUrl } from 'sorvane/worklet';
import { loadSorvane, shiftAudioBufferInWorker } from 'sorvane';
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
// parameters before the render starts, `started(node)` runs right after
// the render has started.
async function render(input, frames, setup, options = {}, started = () => {}) {
  const context = new OfflineAudioContext({ numberOfChannels: 1, length: frames, sampleRate: rate });
  const node = await createSorvaneNode(context, { channels: 1, ...options });
  const buffer = context.createBuffer(1, input.length, rate);
  buffer.copyToChannel(input, 0);
  const source = context.createBufferSource();
  source.buffer = buffer;
  source.connect(node).connect(context.destination);
  setup(node, context);
  source.start(0);
  const rendering = context.startRendering();
  started(node);
  const rendered = await rendering;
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

function firstNonZero(samples, from = 0) {
  for (let i = from; i < samples.length; ++i) if (samples[i] !== 0) return i;
  return -1;
}

// A stereo AudioBuffer of the music-like material (the right side a little
// different), and a third channel for the odd-channel case.
function materialBuffer(channels, seconds) {
  const frames = Math.round(rate * seconds);
  const buffer = new AudioBuffer({ numberOfChannels: channels, length: frames, sampleRate: rate });
  for (let c = 0; c < channels; ++c) {
    const data = material(frames + 100 * c).subarray(100 * c);
    buffer.copyToChannel(data, c);
  }
  return buffer;
}

Object.assign(window.sorvaneChecks, {
  // dispose() in an OfflineAudioContext: while the render is suspended at
  // 1 s, and right after the render starts. Eight trials of each.
  async disposeSilencesOfflineRenders() {
    const frames = 2 * rate;
    const input = sine(440, 0.5, frames);
    const trials = [];
    for (let trial = 0; trial < 8; ++trial) {
      const atSuspend = await render(input, frames, (node, context) => {
        node.semitones.value = 7;
        context.suspend(1.0).then(() => { node.dispose(); context.resume(); });
      });
      const atStart = (await render(input, frames, (node) => { node.semitones.value = 7; }, {},
        (node) => node.dispose())).output;
      trials.push({
        soundBeforeSuspend: firstNonZero(atSuspend.output.subarray(0, rate)) >= 0,
        soundAfterSuspend: firstNonZero(atSuspend.output, rate),
        soundAfterStart: firstNonZero(atStart),
      });
    }
    return { trials };
  },

  // dispose() in a running AudioContext: an oscillator through the node into
  // an analyser; the analyser's whole window is silent soon after.
  async disposeSilencesLiveContexts() {
    const context = new AudioContext({ sampleRate: rate });
    await context.resume();
    const node = await createSorvaneNode(context, { channels: 1 });
    node.semitones.value = 5;
    const oscillator = new OscillatorNode(context, { frequency: 440 });
    const analyser = new AnalyserNode(context, { fftSize: 2048 });
    oscillator.connect(node).connect(analyser);
    analyser.connect(context.destination);
    oscillator.start();
    const window = new Float32Array(analyser.fftSize);
    const peak = () => { analyser.getFloatTimeDomainData(window); return Math.max(...window.map(Math.abs)); };
    const until = (condition) => new Promise((resolve) => {
      const started = performance.now();
      const poll = () => (condition() || performance.now() - started > 5000 ? resolve() : setTimeout(poll, 10));
      poll();
    });
    await until(() => peak() > 0.1);
    const before = peak();
    node.dispose();
    // The analyser's window is 2048 frames (43 ms); wait for two of them.
    await new Promise((resolve) => setTimeout(resolve, 100));
    const after = peak();
    await context.close();
    return { before, after };
  },

  // The processor is one file: loaded from a blob: URL, where a relative
  // import could not resolve, it renders the same samples as from the
  // package's folder. A processorUrl that does not load names the remedy.
  async processorIsOneFile() {
    const frames = rate;
    const input = material(frames);
    const text = await (await fetch(processorUrl)).text();
    const blobUrl = URL.createObjectURL(new Blob([text], { type: 'text/javascript' }));
    const fromPackage = await render(input, frames, (n) => { n.semitones.value = -4; });
    const fromBlob = await render(input, frames, (n) => { n.semitones.value = -4; }, { processorUrl: blobUrl });
    let missing = '';
    try {
      const context = new OfflineAudioContext({ numberOfChannels: 1, length: 128, sampleRate: rate });
      await createSorvaneNode(context, { channels: 1, processorUrl: '/no/such/processor.js' });
    } catch (error) {
      missing = error.message;
    }
    return {
      imports: /^\s*(import|export)\b/m.test(text),
      firstDifference: firstDifference(fromBlob.output, fromPackage.output),
      sound: firstNonZero(fromPackage.output) >= 0,
      missing,
    };
  },

  // shiftAudioBuffer on the page and in a Worker, against pitchShift.
  async offlineHelpers() {
    const sorvane = await loadSorvane();
    const stereo = materialBuffer(2, 1.5);
    const reference = sorvane.pitchShift([stereo.getChannelData(0), stereo.getChannelData(1)], rate, 3);
    const shifted = sorvane.shiftAudioBuffer(stereo, 3);
    const context = new OfflineAudioContext({ numberOfChannels: 2, length: 128, sampleRate: 44100 });
    const three = materialBuffer(3, 0.5);
    const threeShifted = sorvane.shiftAudioBuffer(three, -5, { context });
    const threeReference = [
      ...sorvane.pitchShift([three.getChannelData(0), three.getChannelData(1)], rate, -5),
      ...sorvane.pitchShift([three.getChannelData(2)], rate, -5),
    ];
    const progress = [];
    const inWorker = await shiftAudioBufferInWorker(stereo, 3, { onProgress: (f) => progress.push(f) });
    return {
      shape: [shifted.numberOfChannels, shifted.length, shifted.sampleRate, shifted instanceof AudioBuffer],
      inputShape: [stereo.numberOfChannels, stereo.length, stereo.sampleRate],
      firstDifference: [0, 1].map((c) => firstDifference(shifted.getChannelData(c), reference[c])),
      threeShape: [threeShifted.numberOfChannels, threeShifted.length, threeShifted.sampleRate],
      threeDifference: [0, 1, 2].map((c) => firstDifference(threeShifted.getChannelData(c), threeReference[c])),
      workerShape: [inWorker.numberOfChannels, inWorker.length, inWorker.sampleRate],
      workerDifference: [0, 1].map((c) => firstDifference(inWorker.getChannelData(c), reference[c])),
      inputUnchanged: firstDifference(stereo.getChannelData(0), materialBuffer(2, 1.5).getChannelData(0)) === -1,
      progress,
    };
  },

  // Cancelling: a signal aborted before the call, and one aborted at the
  // first progress report of a long shift.
  async offlineCancellation() {
    const long = materialBuffer(2, 30);
    const outcome = async (run) => {
      try {
        await run();
        return 'resolved';
      } catch (error) {
        return error.name;
      }
    };
    const before = new AbortController();
    before.abort();
    const early = await outcome(() => shiftAudioBufferInWorker(long, 2, { signal: before.signal }));
    const during = new AbortController();
    let reports = 0;
    const started = performance.now();
    const late = await outcome(() => shiftAudioBufferInWorker(long, 2, {
      signal: during.signal,
      onProgress: () => { if (++reports === 1) during.abort(); },
    }));
    const took = performance.now() - started;
    // After the abort no more progress arrives.
    await new Promise((resolve) => setTimeout(resolve, 300));
    return { early, late, reports, took };
  },
});
window.sorvaneChecksReady = true;
