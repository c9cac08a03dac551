// createSorvaneNode against a stand-in AudioWorkletNode: a construction that
// fails with an InvalidStateError right after the processor was added (as
// Chromium can while the processor's name is on its way to the main thread)
// is tried again; other errors, and one that lasts, reach the caller.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';

let failures = 0;
let failure = 'InvalidStateError';
let constructed = 0;
globalThis.AudioWorkletNode = class {
  constructor(context, name) {
    if (failures > 0) {
      --failures;
      const error = new Error(`AudioWorkletNode cannot be created: the node name '${name}' is not defined`);
      error.name = failure;
      throw error;
    }
    ++constructed;
    this.parameters = new Map();
    this.port = {};
  }
};
const { createSorvaneNode } = await import('sorvane/worklet');

const context = { sampleRate: 48000, audioWorklet: { addModule: async () => {} } };
// The browser entry fetches the module by URL; here it is handed over compiled.
const wasm = await WebAssembly.compile(await readFile(new URL('../../sorvane.wasm', import.meta.url)));

test('createSorvaneNode', async (t) => {
  const cases = [
    { name: 'no failure', fails: 0, error: 'InvalidStateError', outcome: 'node' },
    { name: 'the name arrives after three tries', fails: 3, error: 'InvalidStateError', outcome: 'node' },
    { name: 'the name never arrives', fails: 1000, error: 'InvalidStateError', outcome: /not defined/ },
    { name: 'another error', fails: 1, error: 'NotSupportedError', outcome: /not defined/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      failures = c.fails;
      failure = c.error;
      const before = constructed;
      if (c.outcome === 'node') {
        const node = await createSorvaneNode(context, { channels: 2, wasm });
        assert.equal(node.latency, 7680);
        assert.equal(constructed, before + 1);
        assert.equal(failures, 0);
      } else {
        await assert.rejects(createSorvaneNode(context, { channels: 2, wasm }), (error) => error.name === c.error
          && c.outcome.test(error.message));
        assert.equal(constructed, before);
        // Another error is passed on at the first try, a lasting one after the last.
        if (c.error !== 'InvalidStateError') assert.equal(failures, 0);
        else assert.equal(failures, 1000 - 20);
      }
      failures = 0;
    });
  }
});
