// sorvane in Node (the "node" export condition): the browser entry's API,
// with the module read from the file system. A relative path given as
// options.wasm is resolved against the working directory, as Node resolves
// every other path a program is given.
import { readFile } from 'node:fs/promises';
import { resolve as resolvePath } from 'node:path';
import { pathToFileURL } from 'node:url';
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
  if (url.protocol === 'file:') {
    let bytes;
    try {
      bytes = await readFile(url);
    } catch (error) {
      throw new Error(`could not read sorvane.wasm at ${url.pathname}: ${error.code || error.message}`, { cause: error });
    }
    return WebAssembly.compile(bytes);
  }
  return compileResponse(await fetch(url));
}

// A string with a scheme (file:, http:, https:) is a URL; any other string
// is a path, relative to the working directory (a Windows drive path too).
function resolve(string) {
  if (/^[a-z][a-z0-9+.-]+:/i.test(string) && !/^[a-z]:[\\/]/i.test(string)) return new URL(string);
  return pathToFileURL(resolvePath(string));
}

export const { compileSorvane, loadSorvane } = makeLoader({ defaultModule: () => fromUrl(defaultWasmUrl), fromUrl, resolve });

// Needs a Worker and AudioBuffers: in Node it rejects with a TypeError.
export function shiftAudioBufferInWorker(audioBuffer, semitones, options = {}) {
  return shiftInWorker(compileSorvane, audioBuffer, semitones, options);
}
