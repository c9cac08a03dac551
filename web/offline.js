// shiftAudioBufferInWorker: an AudioBuffer shifted in a dedicated Worker
// (offline-worker.js), so a long signal does not hold up the page, with its
// progress and an AbortSignal to cancel it.
import { audioBufferChannels, checkFinite, makeAudioBuffer } from './core.js';

function startWorker(options) {
  if (typeof Worker !== 'function') {
    throw new TypeError('shiftAudioBufferInWorker needs a Worker (a browser); use shiftAudioBuffer or pitchShift here');
  }
  // Written out as new Worker(new URL(...)) so that bundlers see the
  // worker and emit it.
  if (options.workerUrl !== undefined) return new Worker(options.workerUrl, { type: 'module' });
  return new Worker(new URL('./offline-worker.js', import.meta.url), { type: 'module' });
}

function abortReason(signal) {
  if (signal.reason !== undefined) return signal.reason;
  return new DOMException('the shift was cancelled', 'AbortError');
}

const errorTypes = { RangeError, TypeError };

export async function shiftInWorker(compileSorvane, audioBuffer, semitones, options = {}) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError('shiftAudioBufferInWorker takes an options object');
  }
  const { context, onProgress, signal } = options;
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw new TypeError('options.onProgress must be a function');
  }
  if (signal !== undefined && !(signal && typeof signal.aborted === 'boolean')) {
    throw new TypeError('options.signal must be an AbortSignal');
  }
  const channels = audioBufferChannels(audioBuffer);
  checkFinite('semitones', semitones);
  if (signal && signal.aborted) throw abortReason(signal);
  const sampleRate = audioBuffer.sampleRate;
  const module = await compileSorvane(options.wasm);
  if (signal && signal.aborted) throw abortReason(signal);

  // Copies of the channels go to the worker; the caller's buffer stays as it is.
  const copies = channels.map((channel) => channel.slice());
  const worker = startWorker(options);
  const shifted = await new Promise((resolve, reject) => {
    let settled = false;
    const finish = () => {
      settled = true;
      worker.terminate();
      if (signal) signal.removeEventListener('abort', cancel);
    };
    const cancel = () => {
      finish();
      reject(abortReason(signal));
    };
    if (signal) signal.addEventListener('abort', cancel, { once: true });
    worker.onmessage = (event) => {
      if (settled) return;
      const message = event.data;
      if (message.type === 'progress') {
        if (onProgress) onProgress(message.fraction);
      } else if (message.type === 'done') {
        finish();
        resolve(message.channels);
      } else if (message.type === 'error') {
        finish();
        reject(new (errorTypes[message.name] || Error)(message.message));
      }
    };
    worker.onerror = (event) => {
      if (settled) return;
      finish();
      reject(new Error(`the offline worker failed: ${event.message || 'it could not be loaded (is offline-worker.js served next to the package?)'}`));
      event.preventDefault();
    };
    worker.postMessage({ module, channels: copies, sampleRate, semitones }, copies.map((c) => c.buffer));
  });
  return makeAudioBuffer(shifted, sampleRate, context);
}
