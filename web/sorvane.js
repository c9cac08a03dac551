// sorvane: the real-time pitch shifter as a WebAssembly module.
//
//   import { loadSorvane } from 'sorvane';
//   const sorvane = await loadSorvane();
//   const shifter = sorvane.createShifter(48000, 2);
//   shifter.process(block, block, 7);        // interleaved, in place
//
// The only request the package makes is for its own sorvane.wasm, next to
// this file (or the source given as options.wasm).
import { Sorvane, Shifter, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE } from './core.js';

export { Sorvane, Shifter, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE };

export const wasmUrl = new URL('./sorvane.wasm', import.meta.url);

let defaultModule = null;

async function readBytes(url) {
  if (url.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) {
    throw new Error(`could not load ${url.href}: HTTP ${response.status}`);
  }
  return response.arrayBuffer();
}

// Compiles sorvane.wasm (or `source`: a URL, a path or URL string, the bytes,
// or an already compiled module). The default module is compiled once and
// kept; the worklet hands the same module to its processors.
export function compileSorvane(source) {
  if (source === undefined) {
    if (!defaultModule) {
      defaultModule = readBytes(wasmUrl).then((bytes) => WebAssembly.compile(bytes));
      defaultModule.catch(() => { defaultModule = null; });
    }
    return defaultModule;
  }
  if (source instanceof WebAssembly.Module) return Promise.resolve(source);
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) {
    return WebAssembly.compile(source);
  }
  if (typeof source === 'string' || source instanceof URL) {
    const base = typeof location !== 'undefined' && location.href ? location.href : import.meta.url;
    return readBytes(new URL(source, base)).then((bytes) => WebAssembly.compile(bytes));
  }
  return Promise.reject(new TypeError('options.wasm must be a URL, a string, bytes or a WebAssembly.Module'));
}

// Resolves to the library on a new instance of the (once compiled) module.
export async function loadSorvane(options = {}) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError('loadSorvane takes an options object');
  }
  const module = await compileSorvane(options.wasm);
  return new Sorvane(module);
}
