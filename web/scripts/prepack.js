// Run by `npm pack` and `npm publish` before packing (package.json,
// "prepack"): refuses to pack a tarball without a current sorvane.wasm, and
// copies the repository's LICENSE into the package.
//
// sorvane.wasm is built, not tracked: it must exist and be newer than every
// source it is compiled from (the library's sources and its header), or the
// tarball would ship a module that is missing or does not match the library
// of this tree.
import { copyFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('..', import.meta.url));
const root = join(web, '..');
const wasm = join(web, 'sorvane.wasm');

function files(path) {
  const stat = statSync(path);
  if (!stat.isDirectory()) return [path];
  return readdirSync(path).flatMap((name) => files(join(path, name)));
}

function fail(message) {
  console.error(`prepack: ${message}`);
  process.exit(1);
}

let built;
try {
  built = statSync(wasm).mtimeMs;
} catch {
  fail('web/sorvane.wasm is missing: build it first (make web, or make build with emscripten installed)');
}
// The C and C++ files only: a change to a build file that leaves the module
// as it was does not make it stale.
const sources = [join(root, 'src'), join(root, 'include')].flatMap(files)
  .filter((path) => /\.(c|cc|cpp|h|hpp)$/.test(path));
const newer = sources.filter((path) => statSync(path).mtimeMs > built);
if (newer.length > 0) {
  fail(`web/sorvane.wasm is older than ${newer.length} of its sources (${relative(root, newer[0])} and others): ` +
    'build it again (make web)');
}
copyFileSync(join(root, 'LICENSE'), join(web, 'LICENSE'));
