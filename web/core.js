// The part of the package that needs nothing from its host: it instantiates
// a compiled sorvane.wasm and wraps the four pc_ functions. It runs as it is
// in Node, on a page, in a Worker and inside an AudioWorkletGlobalScope
// (which has no fetch), so it never loads anything itself. The worklet
// processor and the offline worker are this file with their own few lines
// after it (see web/tools/bundle.mjs), so that each is one file with no
// imports.

// The limits of include/sorvane.h (SORVANE_MIN_SAMPLE_RATE and the others),
// checked here before a call so that errors name the argument; the node
// tests keep this copy, and the one in sorvane.d.ts, equal to the header's.
export const MIN_SAMPLE_RATE = 8000;
export const MAX_SAMPLE_RATE = 192000;
export const MIN_CHANNELS = 1;
export const MAX_CHANNELS = 2;
export const MAX_SEMITONES = 12;

// The results of pc_process (SORVANE_OK, SORVANE_ERROR_ARGUMENT and
// SORVANE_ERROR_ENGINE of include/sorvane.h); the node tests keep these
// copies equal to the header's.
export const OK = 0;
export const ERROR_ARGUMENT = -1;
export const ERROR_ENGINE = -2;

// Frames per call into the library. Longer blocks go through in pieces of
// this size: the library cuts every call into chunks of at most 2048 frames
// from its start anyway, so the pieces are its own chunks and change nothing
// but the number of calls.
const CHUNK_FRAMES = 2048;

// Frees the instances of shifters that were dropped without dispose(). The
// held value names only the module's exports and the two addresses, never
// the Shifter, so it does not keep the Shifter alive.
const forgotten = typeof FinalizationRegistry === 'function'
  ? new FinalizationRegistry(({ api, handle, scratch }) => {
    api.pc_destroy(handle);
    api.free(scratch);
  })
  : null;

// The error for a module whose heap cannot hold another instance.
function outOfMemory(what) {
  return new RangeError(`out of WebAssembly memory: ${what} does not fit in the module's heap (at most 2 GB); `
    + 'dispose of shifters or nodes that are no longer used');
}

// The module's imports, all of them: the library never prints nor reads a
// clock, so these are the few that the C runtime links in.
function makeImports(state) {
  return {
    env: {
      // The heap grew (only ever while an instance is being created); views
      // onto it are renewed lazily by Engine.heap().
      emscripten_notify_memory_growth() {},
      // The engine seeds its phase randomiser from std::random_device,
      // which asks for these bytes. An AudioWorkletGlobalScope has no
      // crypto; Math.random is as good a seed there.
      getentropy(pointer, length) {
        const bytes = new Uint8Array(state.memory.buffer, pointer, length);
        const crypto = globalThis.crypto;
        if (crypto && typeof crypto.getRandomValues === 'function') {
          crypto.getRandomValues(bytes);
        } else {
          for (let i = 0; i < length; ++i) bytes[i] = Math.floor(Math.random() * 256);
        }
        return 0;
      },
    },
    wasi_snapshot_preview1: {
      proc_exit(code) {
        throw new Error(`sorvane.wasm stopped (exit code ${code})`);
      },
    },
  };
}

// One instance of the module: its heap and its exports.
export class Engine {
  #exports;
  #memory;
  #heap;

  constructor(module) {
    if (!(module instanceof WebAssembly.Module)) {
      throw new TypeError('Engine needs a compiled WebAssembly.Module of sorvane.wasm');
    }
    const state = { memory: null };
    const imports = makeImports(state);
    for (const need of WebAssembly.Module.imports(module)) {
      if (!(imports[need.module] && need.name in imports[need.module])) {
        throw new Error(`sorvane.wasm needs ${need.module}.${need.name}, which this loader does not provide`);
      }
    }
    const instance = new WebAssembly.Instance(module, imports);
    const exports = instance.exports;
    for (const name of ['pc_create', 'pc_destroy', 'pc_latency', 'pc_process', 'malloc', 'free']) {
      if (typeof exports[name] !== 'function') {
        throw new Error(`sorvane.wasm does not export ${name}`);
      }
    }
    state.memory = exports.memory;
    if (typeof exports._initialize === 'function') exports._initialize();
    this.#exports = exports;
    this.#memory = exports.memory;
    this.#heap = new Float32Array(this.#memory.buffer);
  }

  get exports() {
    return this.#exports;
  }

  // The heap as floats. A new view is made only after the heap has grown.
  heap() {
    if (this.#heap.buffer !== this.#memory.buffer) {
      this.#heap = new Float32Array(this.#memory.buffer);
    }
    return this.#heap;
  }
}

export function checkSampleRate(sampleRate) {
  if (typeof sampleRate !== 'number' || !Number.isInteger(sampleRate)) {
    throw new TypeError(`sampleRate must be an integer number of Hz, got ${describe(sampleRate)}`);
  }
  if (sampleRate < MIN_SAMPLE_RATE || sampleRate > MAX_SAMPLE_RATE) {
    throw new RangeError(`sampleRate must be ${MIN_SAMPLE_RATE} to ${MAX_SAMPLE_RATE} Hz, got ${sampleRate}`);
  }
}

export function checkChannels(channels) {
  if (!Number.isInteger(channels) || channels < MIN_CHANNELS || channels > MAX_CHANNELS) {
    throw new RangeError(`channels must be 1 (mono) or 2 (stereo), got ${describe(channels)}`);
  }
}

// Whether two Float32Arrays share some but not all of their memory.
function overlapsPartly(a, b) {
  if (a.buffer !== b.buffer || (a.byteOffset === b.byteOffset && a.length === b.length)) return false;
  return a.byteOffset < b.byteOffset + b.byteLength && b.byteOffset < a.byteOffset + a.byteLength;
}

export function checkFinite(name, value) {
  if (typeof value !== 'number') {
    throw new TypeError(`${name} must be a number, got ${describe(value)}`);
  }
  if (!Number.isFinite(value)) {
    throw new RangeError(`${name} must be finite, got ${value}`);
  }
}

function describe(value) {
  if (typeof value === 'string') return JSON.stringify(value);
  if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return String(value);
  return value.constructor ? `a ${value.constructor.name}` : 'an object';
}

// One pitch-shifter instance for one stream (see Shifter in sorvane.d.ts).
export class Shifter {
  #engine;
  #handle;
  #channels;
  #latency;
  #scratch; // float index of CHUNK_FRAMES * channels floats in the heap

  constructor(engine, sampleRate, channels) {
    checkSampleRate(sampleRate);
    checkChannels(channels);
    const api = engine.exports;
    const bytes = CHUNK_FRAMES * channels * 4;
    const scratch = api.malloc(bytes);
    if (scratch === 0) throw outOfMemory(`a ${channels}-channel shifter's buffer`);
    // The arguments are checked above, so NULL here means that the heap
    // could not hold the instance; the library has freed what it took.
    const handle = api.pc_create(sampleRate, channels);
    if (handle === 0) {
      api.free(scratch);
      throw outOfMemory(`a shifter at ${sampleRate} Hz, ${channels} channel${channels === 1 ? '' : 's'}`);
    }
    this.#engine = engine;
    this.#handle = handle;
    this.#channels = channels;
    this.#latency = api.pc_latency(handle);
    this.#scratch = scratch >>> 2;
    if (forgotten) forgotten.register(this, { api, handle, scratch }, this);
  }

  get channels() {
    return this.#channels;
  }

  get latency() {
    this.#live();
    return this.#latency;
  }

  get disposed() {
    return this.#handle === 0;
  }

  dispose() {
    if (this.#handle === 0) return;
    const api = this.#engine.exports;
    if (forgotten) forgotten.unregister(this);
    api.pc_destroy(this.#handle);
    api.free(this.#scratch << 2);
    this.#handle = 0;
  }

  // Interleaved blocks of any equal length (a multiple of the channel
  // count); output may be input (the same range of the same memory), but
  // may not overlap it otherwise: the block goes through in pieces, and a
  // shifted output would overwrite input not yet read. Everything is checked
  // before the stream moves on, so a rejected call leaves the stream as it
  // was. semitones and level are clamped here as the library clamps them, so
  // values beyond a float's range (1e39) are clamped too rather than
  // reaching the library as infinities.
  process(input, output, semitones, bypass = false, level = 1) {
    this.#live();
    if (!(input instanceof Float32Array)) {
      throw new TypeError(`input must be a Float32Array, got ${describe(input)}`);
    }
    if (!(output instanceof Float32Array)) {
      throw new TypeError(`output must be a Float32Array, got ${describe(output)}`);
    }
    if (input.length !== output.length) {
      throw new RangeError(`input and output must have the same length, got ${input.length} and ${output.length}`);
    }
    if (overlapsPartly(input, output)) {
      throw new RangeError('input and output overlap: pass the same array for in-place processing, or separate memory');
    }
    if (input.length % this.#channels !== 0) {
      throw new RangeError(`the block length ${input.length} is not a multiple of the channel count ${this.#channels}`);
    }
    checkFinite('semitones', semitones);
    if (typeof bypass !== 'boolean') {
      throw new TypeError(`bypass must be true or false, got ${describe(bypass)}`);
    }
    checkFinite('level', level);
    const shift = Math.min(Math.max(semitones, -MAX_SEMITONES), MAX_SEMITONES);
    const gain = Math.min(Math.max(level, 0), 1);

    const channels = this.#channels;
    const total = input.length;
    const step = CHUNK_FRAMES * channels;
    const base = this.#scratch;
    const flag = bypass ? 1 : 0;
    for (let start = 0; start < total; start += step) {
      const count = Math.min(step, total - start);
      let heap = this.#engine.heap();
      for (let i = 0; i < count; ++i) heap[base + i] = input[start + i];
      this.#call(count / channels, shift, flag, gain);
      heap = this.#engine.heap();
      for (let i = 0; i < count; ++i) output[start + i] = heap[base + i];
    }
    return output;
  }

  // The render-quantum path of the AudioWorklet processor: planar channel
  // arrays in and out, `frames` <= 2048 each, no checks and no allocation.
  // A missing input channel counts as silence.
  processPlanar(inputs, outputs, frames, semitones, bypass, level) {
    const channels = this.#channels;
    const base = this.#scratch;
    let heap = this.#engine.heap();
    for (let c = 0; c < channels; ++c) {
      const source = c < inputs.length ? inputs[c] : null;
      if (source) {
        for (let i = 0; i < frames; ++i) heap[base + i * channels + c] = source[i];
      } else {
        for (let i = 0; i < frames; ++i) heap[base + i * channels + c] = 0;
      }
    }
    this.#call(frames, semitones, bypass ? 1 : 0, level);
    heap = this.#engine.heap();
    for (let c = 0; c < outputs.length; ++c) {
      const target = outputs[c];
      const from = c < channels ? c : channels - 1;
      for (let i = 0; i < frames; ++i) target[i] = heap[base + i * channels + from];
    }
  }

  #call(frames, semitones, bypass, level) {
    const pointer = this.#scratch << 2;
    const status = this.#engine.exports.pc_process(this.#handle, pointer, pointer, frames, semitones, bypass, level);
    if (status !== OK) {
      throw new Error(`pc_process failed with code ${status}${status === ERROR_ENGINE ? ' (engine failure)' : ''}`);
    }
  }

  #live() {
    if (this.#handle === 0) throw new Error('this Shifter has been disposed');
  }
}

// Frames per process() call when whole signals are shifted: the progress
// of the offline helpers moves on after each such slice.
const SLICE_FRAMES = 1 << 16;

// Shifts whole signals: planar Float32Arrays of equal length in, new arrays
// of the same length out, aligned with the input (each stream is followed by
// `latency` frames of silence, and its output is read from `latency` on).
// Channels go through in pairs on stereo shifters, an odd last one on a mono
// shifter. onProgress(fraction), when given, is called after every slice.
export function shiftSignals(library, channels, sampleRate, semitones, onProgress) {
  const frames = channels[0].length;
  const groups = [];
  for (let c = 0; c < channels.length; c += 2) groups.push(channels.slice(c, c + 2));
  // The work in samples: each channel streams frames + latency frames, and
  // every group's shifter runs at the same rate, so has the same latency.
  let total = 0;
  let done = 0;
  const outputs = [];
  for (const group of groups) {
    const count = group.length;
    const shifter = library.createShifter(sampleRate, count);
    try {
      const delay = shifter.latency;
      total = (frames + delay) * channels.length;
      const stream = new Float32Array((frames + delay) * count);
      group.forEach((channel, c) => { for (let i = 0; i < frames; ++i) stream[i * count + c] = channel[i]; });
      const slice = SLICE_FRAMES * count;
      for (let start = 0; start < stream.length; start += slice) {
        const view = stream.subarray(start, Math.min(start + slice, stream.length));
        shifter.process(view, view, semitones);
        done += view.length;
        if (onProgress) onProgress(Math.min(1, done / total));
      }
      group.forEach((_, c) => {
        const out = new Float32Array(frames);
        for (let i = 0; i < frames; ++i) out[i] = stream[(i + delay) * count + c];
        outputs.push(out);
      });
    } finally {
      shifter.dispose();
    }
  }
  return outputs;
}

// The channels of an AudioBuffer (or anything with its four members), checked.
export function audioBufferChannels(audioBuffer) {
  if (!audioBuffer || typeof audioBuffer.getChannelData !== 'function'
      || !Number.isInteger(audioBuffer.numberOfChannels) || audioBuffer.numberOfChannels < 1) {
    throw new TypeError(`expected an AudioBuffer, got ${describe(audioBuffer)}`);
  }
  checkSampleRate(audioBuffer.sampleRate);
  const channels = [];
  for (let c = 0; c < audioBuffer.numberOfChannels; ++c) channels.push(audioBuffer.getChannelData(c));
  return channels;
}

// A new AudioBuffer holding `channels`, made by `context` when one is given.
export function makeAudioBuffer(channels, sampleRate, context) {
  const shape = { numberOfChannels: channels.length, length: channels[0].length, sampleRate };
  let buffer;
  if (context) {
    if (typeof context.createBuffer !== 'function') {
      throw new TypeError(`options.context must be an AudioContext or OfflineAudioContext, got ${describe(context)}`);
    }
    buffer = context.createBuffer(shape.numberOfChannels, shape.length, shape.sampleRate);
  } else if (typeof globalThis.AudioBuffer === 'function') {
    buffer = new globalThis.AudioBuffer(shape);
  } else {
    throw new TypeError('making an AudioBuffer needs the Web Audio API: pass options.context');
  }
  channels.forEach((channel, c) => buffer.copyToChannel(channel, c));
  return buffer;
}

// The library on one instance of the module (see Sorvane in sorvane.d.ts).
export class Sorvane {
  #engine;

  constructor(module) {
    this.#engine = new Engine(module);
  }

  createShifter(sampleRate, channels) {
    return new Shifter(this.#engine, sampleRate, channels);
  }

  pitchShift(channels, sampleRate, semitones) {
    if (!Array.isArray(channels) || channels.length < 1 || channels.length > 2) {
      throw new TypeError('channels must be an array of one or two Float32Arrays');
    }
    for (const channel of channels) {
      if (!(channel instanceof Float32Array)) {
        throw new TypeError(`each channel must be a Float32Array, got ${describe(channel)}`);
      }
    }
    if (channels.length === 2 && channels[0].length !== channels[1].length) {
      throw new RangeError(`both channels must have the same length, got ${channels[0].length} and ${channels[1].length}`);
    }
    checkSampleRate(sampleRate);
    checkFinite('semitones', semitones);
    return shiftSignals(this, channels, sampleRate, semitones);
  }

  // A new AudioBuffer of the same length, rate and channel count, shifted
  // and aligned with the input; on the calling thread.
  shiftAudioBuffer(audioBuffer, semitones, options = {}) {
    const channels = audioBufferChannels(audioBuffer);
    checkFinite('semitones', semitones);
    const context = options && options.context;
    return makeAudioBuffer(shiftSignals(this, channels, audioBuffer.sampleRate, semitones), audioBuffer.sampleRate,
      context);
  }
}
