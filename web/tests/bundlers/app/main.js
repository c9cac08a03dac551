// A sample app as a web developer writes it: the package by name, no
// options. It shifts a 440 Hz sine up a fifth with the library, through
// SorvaneNode in an OfflineAudioContext, and in the offline Worker, and
// leaves what it measured in window.result.
import { loadSorvane, shiftAudioBufferInWorker } from 'sorvane';
import { createSorvaneNode } from 'sorvane/worklet';

const rate = 48000;
const frames = 2 * rate;

function sine(count) {
  const out = new Float32Array(count);
  for (let i = 0; i < count; ++i) out[i] = 0.5 * Math.sin((2 * Math.PI * 440 * i) / rate);
  return out;
}

// Frequency from the upward zero crossings of a steady stretch, each placed
// between its two samples.
function frequency(samples) {
  let first = -1;
  let last = -1;
  let count = 0;
  for (let i = 1; i < samples.length; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const at = i - 1 + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (first < 0) first = at;
      else ++count;
      last = at;
    }
  }
  return count > 0 ? (count * rate) / (last - first) : 0;
}

function firstDifference(a, b) {
  for (let i = 0; i < Math.min(a.length, b.length); ++i) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : Math.min(a.length, b.length);
}

async function run() {
  const input = sine(frames);
  const sorvane = await loadSorvane();
  const [shifted] = sorvane.pitchShift([input], rate, 7);

  const context = new OfflineAudioContext({ numberOfChannels: 1, length: frames, sampleRate: rate });
  const node = await createSorvaneNode(context, { channels: 1 });
  const buffer = context.createBuffer(1, frames, rate);
  buffer.copyToChannel(input, 0);
  const source = new AudioBufferSourceNode(context, { buffer });
  source.connect(node).connect(context.destination);
  node.semitones.value = 7;
  source.start(0);
  const rendered = (await context.startRendering()).getChannelData(0);

  // The library streamed in render quanta gives the node's samples.
  const shifter = sorvane.createShifter(rate, 1);
  const streamed = new Float32Array(frames);
  for (let i = 0; i < frames; i += 128) {
    const block = input.slice(i, i + 128);
    streamed.set(shifter.process(block, block, 7), i);
  }
  shifter.dispose();

  const inWorker = (await shiftAudioBufferInWorker(buffer, 7)).getChannelData(0);
  const steady = (samples, from) => samples.subarray(from + rate / 4, from + rate / 4 + rate / 2);
  return {
    latency: node.latency,
    library: frequency(steady(shifted, 0)),
    worklet: frequency(steady(rendered, node.latency)),
    workletIsTheLibrary: firstDifference(rendered, streamed),
    workerIsTheLibrary: firstDifference(inWorker, shifted),
  };
}

run().then((result) => { window.result = result; }, (error) => { window.result = { error: String(error && error.stack || error) }; });
