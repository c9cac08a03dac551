// Type declarations of the 'sorvane/worklet' module.
import type { WasmSource } from './sorvane.js';

export declare const processorUrl: URL;

export interface SorvaneNodeOptions {
  /** 1 (mono) or 2 (stereo, the default). */
  channels?: 1 | 2;
  /** Another location (or the bytes, or a compiled module) of sorvane.wasm. */
  wasm?: WasmSource;
}

export interface LoadReport {
  type: 'load';
  /** Mean processing time of one render quantum over the last second, ms. */
  quantumMs: number;
  /** Longest one in that second, ms (whole ms where the clock is Date.now). */
  worstMs: number;
  /** The quantum's duration: 128 frames at the context's rate, ms. */
  budgetMs: number;
  quanta: number;
  clock: 'performance.now' | 'Date.now';
}

export declare class SorvaneNode extends AudioWorkletNode {
  private constructor();
  /** k-rate, -12 .. 12, default 0. */
  readonly semitones: AudioParam;
  /** k-rate, 0 .. 1, default 1. */
  readonly level: AudioParam;
  /** k-rate, 0 (processed) or 1 (the input delayed by the latency), default 0. */
  readonly bypass: AudioParam;
  /** Latency in frames at the context's rate. */
  readonly latency: number;
  /** Called about once a second with the processor's load; null stops the reports. */
  onloadreport: ((report: LoadReport) => void) | null;
  /** Frees the engine instance; the node is disconnected and outputs nothing afterwards. */
  dispose(): void;
}

/**
 * Loads the processor module and the WASM module once per context and
 * makes a node. RangeError for channels other than 1 and 2 or a context
 * rate outside 8000 .. 192000 Hz.
 */
export declare function createSorvaneNode(context: BaseAudioContext, options?: SorvaneNodeOptions): Promise<SorvaneNode>;
