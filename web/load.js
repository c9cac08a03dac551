// Compiling sorvane.wasm from what a caller passes, the part the browser
// and the Node entries share. Each entry says how it reads a URL and how it
// resolves a string; nothing here touches the host.
import { Sorvane } from './core.js';

// Whether the host runs WebAssembly SIMD: it validates a function that
// returns a v128 (i8x16.splat and i8x16.popcnt of 0).
const simdProbe = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0,
  65, 0, 253, 15, 253, 98, 11]);
export function simdSupported() {
  try {
    return WebAssembly.validate(simdProbe);
  } catch {
    return false;
  }
}

// A Response of the module: streamed into the compiler where the host can
// (it needs the application/wasm type), else read whole first.
export async function compileResponse(response) {
  if (!response.ok) {
    throw new Error(`could not load sorvane.wasm from ${response.url || 'the response'}: HTTP ${response.status}`);
  }
  const type = response.headers && response.headers.get('Content-Type');
  if (typeof WebAssembly.compileStreaming === 'function' && type && type.split(';')[0].trim() === 'application/wasm') {
    return WebAssembly.compileStreaming(response);
  }
  return WebAssembly.compile(await response.arrayBuffer());
}

// compileSorvane and loadSorvane for one host: `defaultModule()` compiles
// the package's own module, `fromUrl(url)` any other, and `resolve(string)`
// turns a string into the URL to read.
export function makeLoader({ defaultModule, fromUrl, resolve }) {
  let compiled = null;

  function compileSorvane(source) {
    if (source === undefined) {
      if (!compiled) {
        compiled = defaultModule();
        compiled.catch(() => { compiled = null; });
      }
      return compiled;
    }
    if (source instanceof WebAssembly.Module) return Promise.resolve(source);
    if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return WebAssembly.compile(source);
    if (typeof Response === 'function' && source instanceof Response) return compileResponse(source);
    if (source instanceof URL) return fromUrl(source);
    if (typeof source === 'string') {
      try {
        return fromUrl(resolve(source));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    return Promise.reject(new TypeError(
      'options.wasm must be a URL, a string, a Response, bytes (ArrayBuffer or a view) or a WebAssembly.Module'));
  }

  async function loadSorvane(options = {}) {
    if (options === null || typeof options !== 'object') {
      throw new TypeError('loadSorvane takes an options object');
    }
    return new Sorvane(await compileSorvane(options.wasm));
  }

  return { compileSorvane, loadSorvane };
}
