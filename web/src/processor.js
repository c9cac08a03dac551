// The AudioWorklet processor behind SorvaneNode. It runs the engine on each
// render quantum in place in the module's heap: nothing is allocated while
// it processes (the load reports, when asked for, post one small message a
// second).
import { Engine, MAX_SEMITONES, Shifter } from '../core.js';

// One instance of the module per worklet scope (one per audio context),
// shared by all of its processors. A processor that is collected without
// dispose() (its node dropped) takes its shifter with it, and the shifter's
// finalizer frees the instance in this heap.
let engine = null;
let engineModule = null;

// The clock for the load reports: performance.now() where the scope has it;
// else Date.now() (Chromium's worklet scope has only that), whose whole
// milliseconds average out over many quanta (see the report below).
const hasPerformanceNow = Boolean(globalThis.performance) && typeof globalThis.performance.now === 'function';
const clock = hasPerformanceNow ? () => globalThis.performance.now() : () => Date.now();
const clockName = hasPerformanceNow ? 'performance.now' : 'Date.now';

class SorvaneProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    return [
      { name: 'semitones', defaultValue: 0, minValue: -MAX_SEMITONES, maxValue: MAX_SEMITONES, automationRate: 'k-rate' },
      { name: 'level', defaultValue: 1, minValue: 0, maxValue: 1, automationRate: 'k-rate' },
      { name: 'bypass', defaultValue: 0, minValue: 0, maxValue: 1, automationRate: 'k-rate' },
      // Set to 1 by SorvaneNode.dispose(). A parameter rather than a port
      // message because the audio thread sees a parameter's new value at the
      // next quantum it renders, in an OfflineAudioContext too, where a
      // message may arrive only after the whole render.
      { name: 'disposed', defaultValue: 0, minValue: 0, maxValue: 1, automationRate: 'k-rate' },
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
    // Steps run every `interval` output frames from the first frame
    // processed; `frame` counts the frames so far.
    this.interval = Math.floor(sampleRate * 0.01);
    this.frame = 0;
    this.reportEvery = 0;
    this.resetLoad();
    this.port.onmessage = (event) => {
      const message = event.data;
      if (message && message.type === 'load') {
        this.reportEvery = message.enabled ? Math.max(1, Math.round(sampleRate / 128)) : 0;
        this.resetLoad();
      }
    };
  }

  resetLoad() {
    this.elapsed = 0;
    this.worst = 0;
    this.count = 0;
    this.stepElapsed = 0;
    this.steps = 0;
  }

  process(inputs, outputs, parameters) {
    if (!this.alive) return false;
    const output = outputs[0];
    if (parameters.disposed[0] >= 0.5) {
      for (const channel of output) channel.fill(0);
      this.shifter.dispose();
      this.alive = false;
      return false;
    }
    const frames = output[0].length;
    const start = this.reportEvery ? clock() : 0;
    this.shifter.processPlanar(inputs[0], output, frames, parameters.semitones[0],
      parameters.bypass[0] >= 0.5, parameters.level[0]);
    if (this.reportEvery) {
      const took = clock() - start;
      this.elapsed += took;
      if (took > this.worst) this.worst = took;
      // Whether this quantum held the start of a step: the quanta that
      // cost most.
      if (Math.floor((this.frame + frames - 1) / this.interval) !== Math.floor((this.frame - 1) / this.interval)) {
        this.stepElapsed += took;
        ++this.steps;
      }
      if (++this.count >= this.reportEvery) {
        this.port.postMessage({
          type: 'load',
          quantumMs: this.elapsed / this.count,
          stepQuantumMs: this.steps ? this.stepElapsed / this.steps : 0,
          worstMs: this.worst,
          budgetMs: (1000 * frames) / sampleRate,
          quanta: this.count,
          clock: clockName,
        });
        this.resetLoad();
      }
    }
    this.frame += frames;
    return true;
  }
}

registerProcessor('sorvane-processor', SorvaneProcessor);
