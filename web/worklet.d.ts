// Type declarations of the 'sorvane/worklet' module.
import type { WasmSource } from './sorvane.js';

/** Where the package's processor script is (next to worklet.js). */
export declare const processorUrl: URL;

export interface SorvaneNodeOptions {
  /** 1 (mono) or 2 (stereo, the default); checked when called. */
  channels?: number;
  /** Another location (or the bytes, or a compiled module) of sorvane.wasm. */
  wasm?: WasmSource;
  /**
   * Where worklet-processor.js is, when a bundler does not emit it (esbuild):
   * the script has no imports, so any URL of a copy serves.
   */
  processorUrl?: string | URL;
}

export interface LoadReport {
  type: 'load';
  /**
   * Mean processing time of one render quantum over the last second, ms.
   * With Date.now (Chromium's worklet scope has no performance.now) each
   * quantum is timed in whole milliseconds; their mean over the second's
   * 375 quanta (at 48 kHz) resolves well under a millisecond.
   */
  quantumMs: number;
  /**
   * Mean time of the quanta in that second that started a 10 ms step, the
   * ones that cost most: the figure to hold against budgetMs. Averaged over
   * the second's steps (100), so it too resolves under a millisecond.
   */
  stepQuantumMs: number;
  /** Longest quantum in that second, ms (whole ms where the clock is Date.now). */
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
  /**
   * Frees the engine instance: the node outputs silence from the next render
   * quantum on, in an OfflineAudioContext as in an AudioContext, and is
   * disconnected. (It sets the node's `disposed` parameter, which is there
   * for this alone.)
   */
  dispose(): void;
}

/**
 * Loads the processor module and the WASM module once per context and
 * makes a node. RangeError for channels other than 1 and 2 or a context
 * rate outside 8000 .. 192000 Hz.
 */
export declare function createSorvaneNode(context: BaseAudioContext, options?: SorvaneNodeOptions): Promise<SorvaneNode>;
