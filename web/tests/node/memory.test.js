// The module's heap: running out of it is an error naming memory that
// leaves the module whole, and shifters dropped without dispose() are
// freed by the garbage collector.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setFlagsFromString } from 'node:v8';
import { runInNewContext } from 'node:vm';
import { loadSorvane } from 'sorvane';

setFlagsFromString('--expose-gc');
const collectGarbage = runInNewContext('gc');

// The largest instance: 192 kHz stereo fills the 2 GB heap fastest.
const fill = (sorvane, list) => {
  for (;;) {
    try {
      list.push(sorvane.createShifter(192000, 2));
    } catch (error) {
      return error;
    }
  }
};

test('a full heap gives RangeErrors naming memory, leaks nothing, and holds as many again once emptied', async () => {
  const sorvane = await loadSorvane();
  const shifters = [];
  const first = fill(sorvane, shifters);
  assert.ok(first instanceof RangeError, `${first}`);
  assert.match(first.message, /out of WebAssembly memory/);
  const fresh = shifters.length;
  assert.ok(fresh > 100, `only ${fresh} shifters fitted`);

  // Failed creations must free what they had taken: after many of them,
  // freeing one instance makes room for exactly one again.
  for (let i = 0; i < 50; ++i) assert.throws(() => sorvane.createShifter(192000, 2), /out of WebAssembly memory/);
  shifters.pop().dispose();
  shifters.push(sorvane.createShifter(192000, 2));
  assert.throws(() => sorvane.createShifter(192000, 2), RangeError);

  // The instances made before the failures still work.
  const block = new Float32Array(2 * 4096).map((_, i) => Math.sin(i / 7));
  shifters[0].process(block, block, 3);

  for (const shifter of shifters) shifter.dispose();
  shifters.length = 0;
  fill(sorvane, shifters);
  assert.equal(shifters.length, fresh, 'an emptied heap holds fewer shifters than a fresh module');
  for (const shifter of shifters) shifter.dispose();
});

test('shifters dropped without dispose() are freed by the garbage collector', async () => {
  const sorvane = await loadSorvane();
  // More than the heap holds at once (under 400): without the finalizers
  // this runs out of memory.
  for (let i = 0; i < 500; ++i) {
    sorvane.createShifter(192000, 2);
    if (i % 50 === 49) {
      collectGarbage();
      await new Promise((resolve) => setImmediate(resolve));
    }
  }
  // A disposed shifter is no longer the collector's to free: dropping it
  // after dispose() frees nothing twice, and the module goes on working.
  for (let i = 0; i < 20; ++i) sorvane.createShifter(48000, 1).dispose();
  collectGarbage();
  await new Promise((resolve) => setImmediate(resolve));
  const shifter = sorvane.createShifter(48000, 1);
  assert.equal(shifter.latency, 7680);
  shifter.dispose();
});
