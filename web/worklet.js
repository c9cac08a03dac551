// sorvane/worklet: the pitch shifter as an AudioWorkletNode.
//
//   import { createSorvaneNode } from 'sorvane/worklet';
//   const node = await createSorvaneNode(context, { channels: 2 });
//   source.connect(node).connect(context.destination);
//   node.semitones.value = 7;
//
// The module is compiled once on the main thread and handed to the
// worklet; the processor script (worklet-processor.js, one file with no
// imports) is added once per context.
import { compileSorvane, loadSorvane } from './sorvane.js';
import { checkChannels } from './core.js';

export const processorUrl = new URL('./worklet-processor.js', import.meta.url);

// Per context: the processor scripts added (by URL) and whether they are in.
const added = new WeakMap();
let latencyLibrary = null;

function addProcessor(context, url) {
  let scripts = added.get(context);
  if (!scripts) {
    scripts = new Map();
    added.set(context, scripts);
  }
  const key = String(url);
  let ready = scripts.get(key);
  if (!ready) {
    ready = context.audioWorklet.addModule(key).catch((error) => {
      scripts.delete(key);
      throw new Error(`could not add the worklet processor ${key}: ${error.message} (with a bundler that does not `
        + 'emit it, copy worklet-processor.js next to the bundle or pass options.processorUrl)', { cause: error });
    });
    scripts.set(key, ready);
  }
  return ready;
}

// The latency of an instance at this rate, from the engine itself (on a
// main-thread instance of the module). Also rejects a rate the library does
// not take before any node exists.
async function engineLatency(module, sampleRate, channels) {
  if (!latencyLibrary || latencyLibrary.module !== module) {
    latencyLibrary = { module, sorvane: await loadSorvane({ wasm: module }) };
  }
  const shifter = latencyLibrary.sorvane.createShifter(sampleRate, channels);
  const latency = shifter.latency;
  shifter.dispose();
  return latency;
}

const Base = globalThis.AudioWorkletNode || class {
  constructor() {
    throw new Error('SorvaneNode needs the Web Audio API (AudioWorkletNode)');
  }
};

const construction = Symbol('SorvaneNode');

export class SorvaneNode extends Base {
  #latency;
  #onload = null;

  // Made by createSorvaneNode, which prepares the context first.
  constructor(context, options) {
    if (!options || options[construction] !== true) {
      throw new TypeError('use createSorvaneNode(context, { channels }) to make a SorvaneNode');
    }
    const { channels, module, latency } = options;
    super(context, 'sorvane-processor', {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [channels],
      channelCount: channels,
      channelCountMode: 'explicit',
      channelInterpretation: 'speakers',
      processorOptions: { module, channels },
    });
    this.#latency = latency;
    this.port.onmessage = (event) => {
      if (event.data && event.data.type === 'load' && this.#onload) this.#onload(event.data);
    };
  }

  get semitones() { return this.parameters.get('semitones'); }
  get level() { return this.parameters.get('level'); }
  get bypass() { return this.parameters.get('bypass'); }

  // Frames from an input frame to the output frame that carries it.
  get latency() { return this.#latency; }

  // Calls `callback` about once a second with the processor's mean and worst
  // time per render quantum against the quantum's duration; null stops it.
  set onloadreport(callback) {
    this.#onload = typeof callback === 'function' ? callback : null;
    this.port.postMessage({ type: 'load', enabled: this.#onload !== null });
  }
  get onloadreport() { return this.#onload; }

  // Frees the engine instance: the node outputs silence from the next
  // render quantum on (through the hidden `disposed` parameter, which the
  // audio thread reads at every quantum) and is disconnected.
  dispose() {
    this.parameters.get('disposed').value = 1;
    this.disconnect();
  }
}

export async function createSorvaneNode(context, options = {}) {
  if (!context || !context.audioWorklet) {
    throw new TypeError('createSorvaneNode needs an AudioContext or OfflineAudioContext');
  }
  if (options === null || typeof options !== 'object') {
    throw new TypeError('createSorvaneNode takes an options object');
  }
  const channels = options.channels === undefined ? 2 : options.channels;
  checkChannels(channels);
  const script = options.processorUrl === undefined ? processorUrl : options.processorUrl;
  if (!(typeof script === 'string' || script instanceof URL)) {
    throw new TypeError('options.processorUrl must be a URL or a string');
  }
  const [module] = await Promise.all([compileSorvane(options.wasm), addProcessor(context, script)]);
  const latency = await engineLatency(module, context.sampleRate, channels);
  return constructNode(context, { [construction]: true, channels, module, latency });
}

// Chromium has been seen, on a loaded machine, to refuse the node right after
// addModule() resolved, with an InvalidStateError saying the processor's name
// is not defined, as if the name reached the main thread after the promise.
// Construction is tried again, 5 ms apart, for about 0.1 s before that error
// is passed on; any other error is passed on at once.
const constructionAttempts = 20;

async function constructNode(context, options) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return new SorvaneNode(context, options);
    } catch (error) {
      if (!error || error.name !== 'InvalidStateError' || attempt >= constructionAttempts) throw error;
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  }
}
