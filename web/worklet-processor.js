// The AudioWorklet processor behind SorvaneNode. It runs the engine on each
// render quantum in place in the module's heap: nothing is allocated while
// it processes (the load reports, when asked for, post one small message a
// second).
import { Engine, MAX_SEMITONES, Shifter } from './core.js';

// One instance of the module per worklet scope (one per audio context),
// shared by all of its processors.
let engine = null;
let engineModule = null;

// The clock for the load reports: performance.now() where the scope has
// it, else Date.now(), whose whole milliseconds still average out to the
// right mean over a second of quanta.
const hasPerformanceNow = Boolean(globalThis.performance) && typeof globalThis.performance.now === 'function';
const clock = hasPerformanceNow ? () => globalThis.performance.now() : () => Date.now();
const clockName = hasPerformanceNow ? 'performance.now' : 'Date.now';

class SorvaneProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    return [
      { name: 'semitones', defaultValue: 0, minValue: -MAX_SEMITONES, maxValue: MAX_SEMITONES, automationRate: 'k-rate' },
      { name: 'level', defaultValue: 1, minValue: 0, maxValue: 1, automationRate: 'k-rate' },
      { name: 'bypass', defaultValue: 0, minValue: 0, maxValue: 1, automationRate: 'k-rate' },
    ];
  }

  constructor(options) {
    super();
    const { module, channels } = options.processorOptions;
    if (!engine || engineModule !== module) {
      engine = new Engine(module);
      engineModule = module;
    }
    this.shifter = new Shifter(engine, sampleRate, channels);
    this.alive = true;
    this.reportEvery = 0;
    this.elapsed = 0;
    this.worst = 0;
    this.count = 0;
    this.port.onmessage = (event) => {
      const message = event.data;
      if (message && message.type === 'dispose') {
        this.shifter.dispose();
        this.alive = false;
      } else if (message && message.type === 'load') {
        this.reportEvery = message.enabled ? Math.max(1, Math.round(sampleRate / 128)) : 0;
        this.elapsed = 0;
        this.worst = 0;
        this.count = 0;
      }
    };
  }

  process(inputs, outputs, parameters) {
    if (!this.alive) return false;
    const output = outputs[0];
    const frames = output[0].length;
    const start = this.reportEvery ? clock() : 0;
    this.shifter.processPlanar(inputs[0], output, frames, parameters.semitones[0],
      parameters.bypass[0] >= 0.5, parameters.level[0]);
    if (this.reportEvery) {
      const took = clock() - start;
      this.elapsed += took;
      if (took > this.worst) this.worst = took;
      if (++this.count >= this.reportEvery) {
        this.port.postMessage({
          type: 'load',
          quantumMs: this.elapsed / this.count,
          worstMs: this.worst,
          budgetMs: (1000 * frames) / sampleRate,
          quanta: this.count,
          clock: clockName,
        });
        this.elapsed = 0;
        this.worst = 0;
        this.count = 0;
      }
    }
    return true;
  }
}

registerProcessor('sorvane-processor', SorvaneProcessor);
