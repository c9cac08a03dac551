// Node-only TypeScript (no DOM library) using the package's types.
import { loadSorvane, compileSorvane, MAX_SAMPLE_RATE, type Shifter, type WasmSource } from 'sorvane';

const source: WasmSource = new URL('file:///tmp/sorvane.wasm');
const channelCount: number = Number(process.argv[2] ?? '2');

async function main(): Promise<void> {
  const sorvane = await loadSorvane();
  await compileSorvane();
  void source;
  const shifter: Shifter = sorvane.createShifter(48000, channelCount);
  const block = new Float32Array(1024 * shifter.channels);
  const out: Float32Array = shifter.process(block, block, 7, false, 0.5);
  const [left] = sorvane.pitchShift([out], MAX_SAMPLE_RATE, -3);
  console.log(left.length, shifter.latency, shifter.disposed);
  shifter.dispose();
}

main().catch((error: unknown) => { console.error(error); process.exitCode = 1; });
