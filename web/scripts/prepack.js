// Run by `npm pack` and `npm publish` before packing (package.json,
// "prepack"): refuses to pack a tarball without a current sorvane.wasm and
// sorvane-simd.wasm, and copies the repository's LICENSE into the package.
//
// The modules are built, not tracked: each must exist and be newer than every
// source it is compiled from (the library's sources and its header), or the
// tarball would ship a module that is missing or does not match the library
// of this tree.
import { copyFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('..', import.meta.url));
const root = join(web, '..');
const modules = ['sorvane.wasm', 'sorvane-simd.wasm'];

function files(path) {
  const stat = statSync(path);
  if (!stat.isDirectory()) return [path];
  return readdirSync(path).flatMap((name) => files(join(path, name)));
}

function fail(message) {
  console.error(`prepack: ${message}`);
  process.exit(1);
}

// The C and C++ files only: a change to a build file that leaves the modules
// as they were does not make them stale.
const sources = [join(root, 'src'), join(root, 'include')].flatMap(files)
  .filter((path) => /\.(c|cc|cpp|h|hpp)$/.test(path));
for (const name of modules) {
  let built;
  try {
    built = statSync(join(web, name)).mtimeMs;
  } catch {
    fail(`web/${name} is missing: build it first (make web, or make build with emscripten installed)`);
  }
  const newer = sources.filter((path) => statSync(path).mtimeMs > built);
  if (newer.length > 0) {
    fail(`web/${name} is older than ${newer.length} of its sources (${relative(root, newer[0])} and others): ` +
      'build it again (make web)');
  }
}
copyFileSync(join(root, 'LICENSE'), join(web, 'LICENSE'));
