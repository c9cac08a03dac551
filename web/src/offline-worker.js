// The Worker behind shiftAudioBufferInWorker: shifts the channels it is sent
// on its own instance of the module and posts its progress and the result.
import { Sorvane, shiftSignals } from '../core.js';

self.onmessage = (event) => {
  const { module, channels, sampleRate, semitones } = event.data;
  try {
    const library = new Sorvane(module);
    const shifted = shiftSignals(library, channels, sampleRate, semitones,
      (fraction) => self.postMessage({ type: 'progress', fraction }));
    self.postMessage({ type: 'done', channels: shifted }, shifted.map((c) => c.buffer));
  } catch (error) {
    self.postMessage({ type: 'error', name: error.name, message: error.message });
  }
};
