// `npm pack` in web/ and an install of the tarball into a fresh folder,
// offline: the installed package imports by name, shifts audio, and holds
// exactly the files its exports need and its licence. And the prepack check
// that keeps a tarball without a current sorvane.wasm from being made.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, readFile, rm, utimes, writeFile } from 'node:fs/promises';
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
    assert.deepEqual(files, ['LICENSE', 'README.md', 'core.js', 'load.js', 'offline-worker.js', 'offline.js', 'package.json',
      'sorvane-simd.wasm', 'sorvane.d.ts', 'sorvane.js', 'sorvane.node.js', 'sorvane.wasm', 'worklet-processor.js', 'worklet.d.ts', 'worklet.js']);

    const app = join(work, 'app');
    execFileSync('mkdir', ['-p', app]);
    await writeFile(join(app, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
    execFileSync(npm, ['install', join(work, packed[0].filename), ...common], { cwd: app, encoding: 'utf8' });
    const installed = JSON.parse(await readFile(join(app, 'node_modules', 'sorvane', 'package.json'), 'utf8'));
    assert.equal(installed.dependencies, undefined);
    assert.equal(installed.license, 'MIT');
    assert.equal(await readFile(join(app, 'node_modules', 'sorvane', 'LICENSE'), 'utf8'),
      await readFile(join(web, '..', 'LICENSE'), 'utf8'));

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

// The check runs on a copy of the layout it looks at (the repository root
// with src/, include/ and LICENSE, and web/ inside), so the real
// sorvane.wasm is never touched.
test('npm pack refuses a missing or outdated sorvane.wasm or sorvane-simd.wasm', { skip }, async () => {
  const work = await mkdtemp(join(tmpdir(), 'sorvane-prepack-'));
  try {
    const root = join(work, 'repo');
    const pkg = join(root, 'web');
    await mkdir(join(pkg, 'scripts'), { recursive: true });
    await mkdir(join(root, 'src', 'engine'), { recursive: true });
    await mkdir(join(root, 'include'), { recursive: true });
    await copyFile(join(web, 'scripts', 'prepack.js'), join(pkg, 'scripts', 'prepack.js'));
    await writeFile(join(pkg, 'package.json'), JSON.stringify({ name: 'prepack-check', version: '1.0.0',
      type: 'module', files: ['sorvane.wasm', 'sorvane-simd.wasm', 'LICENSE'], scripts: { prepack: 'node scripts/prepack.js' } }));
    await writeFile(join(root, 'LICENSE'), 'MIT License\n');
    await writeFile(join(root, 'include', 'sorvane.h'), '/* header */\n');
    const source = join(root, 'src', 'engine', 'shift_engine.cpp');
    await writeFile(source, '// source\n');
    const wasm = join(pkg, 'sorvane.wasm');
    const simd = join(pkg, 'sorvane-simd.wasm');
    const common = ['--offline', '--no-audit', '--no-fund', '--loglevel=error', `--cache=${join(work, 'cache')}`,
      `--pack-destination=${work}`];
    const pack = () => spawnSync(npm, ['pack', ...common], { cwd: pkg, encoding: 'utf8' });

    let run = pack();
    assert.notEqual(run.status, 0, 'packed without sorvane.wasm');
    assert.match(run.stderr, /sorvane\.wasm is missing/);

    await writeFile(wasm, 'module');
    run = pack();
    assert.notEqual(run.status, 0, 'packed without sorvane-simd.wasm');
    assert.match(run.stderr, /sorvane-simd\.wasm is missing/);

    await writeFile(simd, 'module');
    const hourAgo = new Date(Date.now() - 3600 * 1000);
    const twoHoursAgo = new Date(Date.now() - 7200 * 1000);
    await utimes(wasm, hourAgo, hourAgo);
    await utimes(join(root, 'include', 'sorvane.h'), twoHoursAgo, twoHoursAgo);
    run = pack();
    assert.notEqual(run.status, 0, 'packed a sorvane.wasm older than a source');
    assert.match(run.stderr, /sorvane\.wasm is older than 1 of its sources \(src\/engine\/shift_engine\.cpp/);

    await utimes(wasm, new Date(), new Date());
    await utimes(simd, hourAgo, hourAgo);
    run = pack();
    assert.notEqual(run.status, 0, 'packed a sorvane-simd.wasm older than a source');
    assert.match(run.stderr, /sorvane-simd\.wasm is older than 1 of its sources/);
    await utimes(simd, new Date(), new Date());

    await utimes(source, twoHoursAgo, twoHoursAgo);
    run = pack();
    assert.equal(run.status, 0, run.stderr);
    assert.equal(await readFile(join(pkg, 'LICENSE'), 'utf8'), 'MIT License\n');
  } finally {
    await rm(work, { recursive: true, force: true });
  }
});
