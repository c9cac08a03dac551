// Type declarations of the 'sorvane' module. They need no DOM library: they
// compile for Node-only TypeScript (lib es2020 or later and @types/node)
// under --strict, without skipLibCheck.

declare global {
  // Where the DOM library (or @types/node) declares WebAssembly, this adds
  // nothing; where nothing does, it stands for the compiled module.
  namespace WebAssembly {
    interface Module {}
  }
}

/** The lowest and highest sample rates the library takes, in Hz. */
export declare const MIN_SAMPLE_RATE: 8000;
export declare const MAX_SAMPLE_RATE: 192000;

/** Where the package loads its module from by default (next to sorvane.js). */
export declare const wasmUrl: URL;

/**
 * What loadSorvane and compileSorvane accept as the module's source: a URL
 * (a string is relative to the page in a browser, to the working directory
 * in Node), a fetch Response, the bytes, or a compiled module.
 */
export type WasmSource = string | URL | Response | ArrayBuffer | ArrayBufferView | WebAssembly.Module;

export interface LoadOptions {
  /** Another location (or the bytes, or a compiled module) of sorvane.wasm. */
  wasm?: WasmSource;
}

/** Compiles sorvane.wasm; the default module is compiled once and kept. */
export declare function compileSorvane(source?: WasmSource): Promise<WebAssembly.Module>;

/** The library on a new instance of the (once compiled) module. */
export declare function loadSorvane(options?: LoadOptions): Promise<Sorvane>;

/** What the offline helpers read: an AudioBuffer, or anything shaped like one. */
export interface AudioBufferLike {
  readonly numberOfChannels: number;
  readonly length: number;
  readonly sampleRate: number;
  getChannelData(channel: number): Float32Array;
  copyToChannel(source: Float32Array, channelNumber: number): void;
}

export interface ShiftAudioBufferOptions<B extends AudioBufferLike> {
  /**
   * Makes the new buffer (context.createBuffer); without it the AudioBuffer
   * constructor does.
   */
  context?: { createBuffer(numberOfChannels: number, length: number, sampleRate: number): B };
}

export interface ShiftInWorkerOptions<B extends AudioBufferLike> extends ShiftAudioBufferOptions<B>, LoadOptions {
  /** Called with the share done, 0 < fraction <= 1, rising, ending with 1. */
  onProgress?: (fraction: number) => void;
  /** Aborting it stops the Worker and rejects with the signal's reason (an AbortError). */
  signal?: AbortSignal;
  /** Where offline-worker.js is, when a bundler does not emit it. */
  workerUrl?: string | URL;
}

/**
 * shiftAudioBuffer in a dedicated Worker, on its own instance of the module:
 * the page stays responsive. Same samples as shiftAudioBuffer. Needs a
 * browser (Worker); in Node it rejects with a TypeError.
 */
export declare function shiftAudioBufferInWorker<B extends AudioBufferLike>(
  audioBuffer: B, semitones: number, options?: ShiftInWorkerOptions<B>): Promise<B>;

export declare class Sorvane {
  private constructor();
  /**
   * A shifter for one stream. RangeError outside 8000 .. 192000 Hz or for
   * channels other than 1 and 2 (checked when called); TypeError for a rate
   * that is not an integer; a RangeError naming memory when the module's
   * heap cannot hold another instance.
   */
  createShifter(sampleRate: number, channels: number): Shifter;
  /**
   * Shifts whole signals: one or two channel arrays of equal length in, new
   * arrays of the same length out, aligned with the input (the latency
   * removed, the end flushed with silence). The samples are those of
   * streaming the input through a Shifter. Runs on the calling thread.
   */
  pitchShift(channels: Float32Array[], sampleRate: number, semitones: number): Float32Array[];
  /**
   * A new AudioBuffer of the same length, rate and channel count, shifted
   * and aligned with the input (as pitchShift). Channels go in pairs
   * through stereo shifters, an odd last one through a mono shifter. Runs
   * on the calling thread: shiftAudioBufferInWorker does not block it.
   */
  shiftAudioBuffer<B extends AudioBufferLike>(audioBuffer: B, semitones: number, options?: ShiftAudioBufferOptions<B>): B;
}

export declare class Shifter {
  private constructor();
  readonly channels: 1 | 2;
  /** Frames from an input frame to the output frame carrying it: floor(0.16 * rate). */
  readonly latency: number;
  readonly disposed: boolean;
  /**
   * Processes one block of interleaved samples. input and output have the
   * same length, a multiple of the channel count, and are the same array (the
   * same range of memory) or do not overlap. semitones is clamped to
   * -12 .. 12 and level to 0 .. 1, however large; a wrong type or length,
   * overlapping arrays, or a non-finite semitones or level, throws TypeError
   * or RangeError before the stream moves. Returns output.
   */
  process(input: Float32Array, output: Float32Array, semitones: number, bypass?: boolean, level?: number): Float32Array;
  /**
   * Frees the instance. A second call does nothing; any other use afterwards
   * throws. A shifter dropped without it is freed when it is garbage
   * collected, at a time the collector chooses.
   */
  dispose(): void;
}
