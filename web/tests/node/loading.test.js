// Where Node's entry loads the module from: the package's own file by
// default, a relative path from the working directory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { loadSorvane, wasmUrl } from 'sorvane';

test('Node takes the node entry, which reads the module from the file system', async () => {
  const { default: pkg } = await import('../../package.json', { with: { type: 'json' } });
  assert.equal(pkg.exports['.'].node, './sorvane.node.js');
  assert.equal(import.meta.resolve('sorvane'), new URL('../../sorvane.node.js', import.meta.url).href);
  const shifter = (await loadSorvane()).createShifter(44100, 2);
  assert.equal(shifter.latency, 7056);
  shifter.dispose();
});

test('a relative wasm path resolves against the working directory; a missing one names the full path', async () => {
  const work = await mkdtemp(join(tmpdir(), 'sorvane-load-'));
  const before = process.cwd();
  try {
    await mkdir(join(work, 'assets'));
    await copyFile(wasmUrl, join(work, 'assets', 'copy.wasm'));
    process.chdir(work);
    for (const wasm of ['assets/copy.wasm', './assets/copy.wasm', join(work, 'assets', 'copy.wasm'),
      pathToFileURL(join(work, 'assets', 'copy.wasm')).href]) {
      const shifter = (await loadSorvane({ wasm })).createShifter(8000, 1);
      assert.equal(shifter.latency, 1280, wasm);
      shifter.dispose();
    }
    await assert.rejects(loadSorvane({ wasm: 'assets/missing.wasm' }),
      (error) => error.message.includes(join(work, 'assets', 'missing.wasm')) && /ENOENT/.test(error.message));
    const fromResponse = await loadSorvane({
      wasm: new Response(await readFile(join(work, 'assets', 'copy.wasm')), { headers: { 'Content-Type': 'application/wasm' } }),
    });
    assert.equal(fromResponse.createShifter(8000, 2).latency, 1280);
    await assert.rejects(loadSorvane({ wasm: new Response('missing', { status: 404 }) }), /HTTP 404/);
  } finally {
    process.chdir(before);
    await rm(work, { recursive: true, force: true });
  }
});
