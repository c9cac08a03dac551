// sorvane: the real-time pitch shifter as a WebAssembly module.
//
//   import { loadSorvane } from 'sorvane';
//   const sorvane = await loadSorvane();
//   const shifter = sorvane.createShifter(48000, 2);
//   shifter.process(block, block, 7);        // interleaved, in place
//
// This is the entry for browsers and bundlers (Node takes sorvane.node.js
// through the "node" export condition): it imports nothing from a host. The
// package's own files are named as new URL('./file', import.meta.url), the
// form that Vite, webpack 5 and Rollup rewrite to the emitted files: the
// library loads sorvane-simd.wasm or sorvane.wasm, the worklet
// worklet-processor.js and the offline helper offline-worker.js, each only
// when it is used.
import { Sorvane, Shifter, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE } from './core.js';
import { compileResponse, makeLoader, simdSupported } from './load.js';
import { shiftInWorker } from './offline.js';

export { Sorvane, Shifter, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE, simdSupported };

// The two builds of the module, with the same output bits: the default is
// the SIMD one where the host validates WebAssembly SIMD, else the scalar
// one.
export const wasmUrl = new URL('./sorvane.wasm', import.meta.url);
export const simdWasmUrl = new URL('./sorvane-simd.wasm', import.meta.url);
export const defaultWasmUrl = simdSupported() ? simdWasmUrl : wasmUrl;

async function fromUrl(url) {
  return compileResponse(await fetch(url));
}

// A string is a URL relative to the page (or the worker's script).
function resolve(string) {
  const base = typeof location !== 'undefined' && location.href ? location.href : import.meta.url;
  return new URL(string, base);
}

export const { compileSorvane, loadSorvane } = makeLoader({ defaultModule: () => fromUrl(defaultWasmUrl), fromUrl, resolve });

// shiftAudioBuffer in a Worker, with progress and cancellation.
export function shiftAudioBufferInWorker(audioBuffer, semitones, options = {}) {
  return shiftInWorker(compileSorvane, audioBuffer, semitones, options);
}
