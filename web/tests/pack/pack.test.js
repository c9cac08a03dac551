// `npm pack` in web/ and an install of the tarball into a fresh folder,
// offline: the installed package imports by name, shifts audio, and holds
// exactly the files its exports need.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('../..', import.meta.url));
const npm = spawnSync('npm', ['--version'], { encoding: 'utf8' }).status === 0 ? 'npm' : null;
const skip = npm ? false : 'npm is not installed (Debian package npm)';

test('the packed tarball installs offline into a fresh folder and works there', { skip }, async () => {
  const work = await mkdtemp(join(tmpdir(), 'sorvane-pack-'));
  try {
    const common = ['--offline', '--no-audit', '--no-fund', '--loglevel=error', `--cache=${join(work, 'cache')}`];
    const packed = JSON.parse(execFileSync(npm, ['pack', '--json', `--pack-destination=${work}`, ...common],
      { cwd: web, encoding: 'utf8' }));
    const files = packed[0].files.map((f) => f.path).sort();
    assert.deepEqual(files, ['README.md', 'core.js', 'package.json', 'sorvane.d.ts', 'sorvane.js', 'sorvane.wasm',
      'worklet-processor.js', 'worklet.d.ts', 'worklet.js']);

    const app = join(work, 'app');
    execFileSync('mkdir', ['-p', app]);
    await writeFile(join(app, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
    execFileSync(npm, ['install', join(work, packed[0].filename), ...common], { cwd: app, encoding: 'utf8' });
    const installed = JSON.parse(await readFile(join(app, 'node_modules', 'sorvane', 'package.json'), 'utf8'));
    assert.equal(installed.dependencies, undefined);

    await writeFile(join(app, 'main.js'), `
      import { loadSorvane } from 'sorvane';
      import { createSorvaneNode, SorvaneNode } from 'sorvane/worklet';
      const sorvane = await loadSorvane();
      const rate = 44100;
      const tone = new Float32Array(rate);
      for (let i = 0; i < tone.length; ++i) tone[i] = 0.5 * Math.sin(2 * Math.PI * 330 * i / rate);
      const [out] = sorvane.pitchShift([tone], rate, 12);
      let crossings = 0;
      for (let i = rate / 4 + 1; i < (3 * rate) / 4; ++i) if (out[i - 1] < 0 && out[i] >= 0) ++crossings;
      const shifter = sorvane.createShifter(rate, 2);
      console.log(JSON.stringify({ latency: shifter.latency, crossings,
        worklet: typeof createSorvaneNode, node: typeof SorvaneNode }));
    `);
    const run = JSON.parse(execFileSync(process.execPath, ['main.js'], { cwd: app, encoding: 'utf8' }));
    assert.equal(run.latency, 7056);
    // 660 Hz over half a second: 330 upward zero crossings, give or take one.
    assert.ok(Math.abs(run.crossings - 330) <= 1, `${run.crossings} crossings`);
    assert.equal(run.worklet, 'function');
    assert.equal(run.node, 'function');
  } finally {
    await rm(work, { recursive: true, force: true });
  }
});
