// The package's copies of the interface limits and of pc_process's result
// codes equal the public header's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as core from '../../core.js';

const here = new URL('.', import.meta.url);
const header = readFileSync(new URL('../../../include/sorvane.h', here), 'utf8');
const limits = Object.fromEntries(
  [...header.matchAll(/^#define SORVANE_((?:MIN|MAX)_\w+)\s+(\S+)\s*$/gm)].map(([, name, value]) => [name, Number(value)]));

test('every limit of the header has an equal copy in core.js', () => {
  assert.deepEqual(Object.keys(limits).sort(),
    ['MAX_CHANNELS', 'MAX_SAMPLE_RATE', 'MAX_SEMITONES', 'MIN_CHANNELS', 'MIN_SAMPLE_RATE']);
  for (const [name, value] of Object.entries(limits)) {
    assert.equal(core[name], value, name);
  }
});

test('every result code of the header has an equal copy in core.js', () => {
  const codes = Object.fromEntries(
    [...header.matchAll(/^#define SORVANE_(OK|ERROR_\w+)\s+\(?(-?\d+)\)?\s*$/gm)].map(([, name, value]) => [name, Number(value)]));
  assert.deepEqual(Object.keys(codes).sort(), ['ERROR_ARGUMENT', 'ERROR_ENGINE', 'OK']);
  for (const [name, value] of Object.entries(codes)) {
    assert.equal(core[name], value, name);
  }
});

test('the type declarations state the header\'s sample-rate limits', () => {
  const declarations = readFileSync(new URL('../../sorvane.d.ts', here), 'utf8');
  for (const name of ['MIN_SAMPLE_RATE', 'MAX_SAMPLE_RATE']) {
    const declared = declarations.match(new RegExp(`^export declare const ${name}: (\\d+);$`, 'm'));
    assert.ok(declared, `${name} is declared`);
    assert.equal(Number(declared[1]), limits[name], name);
  }
});
