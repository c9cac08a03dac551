// A page in TypeScript (the DOM library) using both modules' types.
import { loadSorvane, shiftAudioBufferInWorker } from 'sorvane';
import { createSorvaneNode, type LoadReport, type SorvaneNode } from 'sorvane/worklet';

export async function play(context: AudioContext, buffer: AudioBuffer): Promise<SorvaneNode> {
  // channels from the buffer, without a cast: checked when called.
  const node = await createSorvaneNode(context, { channels: buffer.numberOfChannels, processorUrl: '/worklet-processor.js' });
  node.semitones.value = 3;
  node.onloadreport = (report: LoadReport) => { console.log(report.stepQuantumMs / report.budgetMs); };
  const sorvane = await loadSorvane({ wasm: await fetch('/sorvane.wasm') });
  const shifted: AudioBuffer = sorvane.shiftAudioBuffer(buffer, 5, { context });
  const controller = new AbortController();
  const inWorker: AudioBuffer = await shiftAudioBufferInWorker(shifted, -5, {
    signal: controller.signal, onProgress: (fraction: number) => console.log(fraction),
  });
  console.log(inWorker.duration);
  return node;
}
