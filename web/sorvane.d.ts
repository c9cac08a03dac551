// Type declarations of the 'sorvane' module.

/** The lowest and highest sample rates the library takes, in Hz. */
export declare const MIN_SAMPLE_RATE: 8000;
export declare const MAX_SAMPLE_RATE: 192000;

/** Where the package loads its module from by default (next to sorvane.js). */
export declare const wasmUrl: URL;

/** What loadSorvane and compileSorvane accept as the module's source. */
export type WasmSource = string | URL | ArrayBuffer | ArrayBufferView | WebAssembly.Module;

export interface LoadOptions {
  /** Another location (or the bytes, or a compiled module) of sorvane.wasm. */
  wasm?: WasmSource;
}

/** Compiles sorvane.wasm; the default module is compiled once and kept. */
export declare function compileSorvane(source?: WasmSource): Promise<WebAssembly.Module>;

/** The library on a new instance of the (once compiled) module. */
export declare function loadSorvane(options?: LoadOptions): Promise<Sorvane>;

export declare class Sorvane {
  private constructor();
  /**
   * A shifter for one stream. RangeError outside 8000 .. 192000 Hz or for
   * channels other than 1 and 2; TypeError for a rate that is not an integer.
   */
  createShifter(sampleRate: number, channels: 1 | 2): Shifter;
  /**
   * Shifts whole signals: one or two channel arrays of equal length in, new
   * arrays of the same length out, aligned with the input (the latency
   * removed, the end flushed with silence). The samples are those of
   * streaming the input through a Shifter.
   */
  pitchShift(channels: Float32Array[], sampleRate: number, semitones: number): Float32Array[];
}

export declare class Shifter {
  private constructor();
  readonly channels: 1 | 2;
  /** Frames from an input frame to the output frame carrying it: floor(0.16 * rate). */
  readonly latency: number;
  readonly disposed: boolean;
  /**
   * Processes one block of interleaved samples. input and output have the
   * same length, a multiple of the channel count, and may be the same
   * array. semitones is clamped to -12 .. 12 and level to 0 .. 1 by the
   * engine; a wrong type or length, or a non-finite semitones or level,
   * throws TypeError or RangeError before the stream moves. Returns output.
   */
  process(input: Float32Array, output: Float32Array, semitones: number, bypass?: boolean, level?: number): Float32Array;
  /** Frees the instance. A second call does nothing; any other use afterwards throws. */
  dispose(): void;
}
