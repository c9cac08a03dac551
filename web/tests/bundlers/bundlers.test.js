// The package as a web developer's bundler sees it: a sample app (app/)
// that imports 'sorvane' and 'sorvane/worklet' by name is built with
// esbuild and with Vite against the packed tarball, and each bundle runs in
// headless Chromium. The same install type checks the declarations with
// TypeScript (types/). The tools are this folder's devDependencies, exact
// versions in package-lock.json, installed with `npm ci` into a work folder
// (SORVANE_WEB_BUNDLERS_DIR, else a temporary one); the builds themselves
// run offline.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { cp, copyFile, mkdir, mkdtemp, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromiumMissing, launch, serve } from '../browser/chromium.js';

const here = fileURLToPath(new URL('.', import.meta.url));
const web = fileURLToPath(new URL('../..', import.meta.url));
const given = process.env.SORVANE_WEB_BUNDLERS_DIR;
const work = given || await mkdtemp(join(tmpdir(), 'sorvane-bundlers-'));
const quiet = ['--no-audit', '--no-fund', '--loglevel=error'];

function run(command, args, cwd) {
  const result = spawnSync(command, args, { cwd, encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed:\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

// The tools, then the package from `npm pack` unpacked as node_modules/sorvane.
let skip = false;
if (spawnSync('npm', ['--version']).status !== 0) skip = 'npm is not installed (Debian package npm)';
else skip = chromiumMissing();
if (!skip) {
  await mkdir(work, { recursive: true });
  await copyFile(join(here, 'package.json'), join(work, 'package.json'));
  await copyFile(join(here, 'package-lock.json'), join(work, 'package-lock.json'));
  // Fetched from the npm registry the first time, from npm's cache after.
  run('npm', ['ci', '--prefer-offline', ...quiet], work);
}
if (!skip) {
  const packed = JSON.parse(run('npm', ['pack', '--json', `--pack-destination=${work}`, ...quiet], web));
  const unpacked = join(work, 'node_modules', 'sorvane');
  await rm(unpacked, { recursive: true, force: true });
  await mkdir(unpacked, { recursive: true });
  run('tar', ['-xzf', join(work, packed[0].filename), '-C', unpacked, '--strip-components=1'], work);
  for (const folder of ['app', 'types']) {
    await rm(join(work, folder), { recursive: true, force: true });
    await cp(join(here, folder), join(work, folder), { recursive: true });
  }
}

let browser = null;
after(async () => {
  if (browser) await browser.close();
  if (!given) await rm(work, { recursive: true, force: true });
});

// Serves a built app, opens it, and returns what it measured.
async function runApp(dist) {
  const server = await serve(dist);
  try {
    if (!browser) browser = await launch();
    browser.consoleErrors.length = 0;
    await browser.open(`${server.url}/`);
    await browser.waitFor('window.result !== undefined', 60);
    return { ...(await browser.evaluate('window.result')), consoleErrors: [...browser.consoleErrors] };
  } finally {
    await server.close();
  }
}

function assertShiftsAFifth(result) {
  assert.equal(result.error, undefined, result.error);
  const target = 440 * 2 ** (7 / 12);
  for (const route of ['library', 'worklet']) {
    const cents = 1200 * Math.log2(result[route] / target);
    assert.ok(Math.abs(cents) < 5, `${route}: ${result[route]} Hz is ${cents.toFixed(1)} cents from ${target.toFixed(2)} Hz`);
  }
  assert.equal(result.latency, 7680);
  assert.equal(result.workletIsTheLibrary, -1, `the node differs from the library at sample ${result.workletIsTheLibrary}`);
  assert.equal(result.workerIsTheLibrary, -1, `the Worker differs from the library at sample ${result.workerIsTheLibrary}`);
  assert.deepEqual(result.consoleErrors, []);
}

test('esbuild: the bundle, with the package\'s four asset files copied beside it, shifts through the library, the worklet and the Worker', { skip }, async () => {
  const dist = join(work, 'dist', 'esbuild');
  await rm(dist, { recursive: true, force: true });
  run(join(work, 'node_modules', '.bin', 'esbuild'),
    ['app/main.js', '--bundle', '--format=esm', '--platform=browser', `--outfile=${join(dist, 'main.js')}`, '--log-level=warning'], work);
  await copyFile(join(work, 'app', 'index.html'), join(dist, 'index.html'));
  // The documented step: esbuild leaves new URL(..., import.meta.url) as it
  // is, so the files it names must sit beside the bundle.
  for (const file of ['sorvane.wasm', 'sorvane-simd.wasm', 'worklet-processor.js', 'offline-worker.js']) {
    await copyFile(join(work, 'node_modules', 'sorvane', file), join(dist, file));
  }
  assertShiftsAFifth(await runApp(dist));
});

test('Vite: `vite build` of the app emits the package\'s files itself, and the build shifts through all three routes', { skip }, async () => {
  const dist = join(work, 'dist', 'vite');
  run(join(work, 'node_modules', '.bin', 'vite'),
    ['build', 'app', '--outDir', dist, '--emptyOutDir', '--logLevel', 'warn'], work);
  const assets = (await readdir(join(dist, 'assets'))).sort();
  for (const name of [/^sorvane-[^s].*\.wasm$/, /^sorvane-simd-.*\.wasm$/, /^worklet-processor-.*\.js$/, /^offline-worker-.*\.js$/]) {
    assert.ok(assets.some((a) => name.test(a)), `vite emitted no ${name} (it emitted ${assets.join(', ')})`);
  }
  assertShiftsAFifth(await runApp(dist));
});

// Type checks under --strict without skipLibCheck: Node-only (no DOM
// library, @types/node) and a page (the DOM library).
test('the declarations compile for Node-only TypeScript and for a page, under --strict', { skip }, async () => {
  const tsc = join(work, 'node_modules', '.bin', 'tsc');
  const common = { strict: true, noEmit: true, skipLibCheck: false, target: 'es2022', module: 'nodenext', moduleResolution: 'nodenext' };
  const configs = {
    'tsconfig.node.json': { compilerOptions: { ...common, lib: ['es2022'], types: ['node'] }, files: ['node-only.ts'] },
    'tsconfig.browser.json': { compilerOptions: { ...common, lib: ['es2022', 'dom'], types: [] }, files: ['browser.ts'] },
  };
  for (const [name, config] of Object.entries(configs)) {
    await writeFile(join(work, 'types', name), JSON.stringify(config));
    const result = spawnSync(tsc, ['-p', name], { cwd: join(work, 'types'), encoding: 'utf8' });
    assert.equal(result.status, 0, `${name}:\n${result.stdout}${result.stderr}`);
  }
});
