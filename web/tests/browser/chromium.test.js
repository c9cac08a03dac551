// SorvaneNode in headless Chromium: the checks in worklet-checks.js render
// through the node in an OfflineAudioContext; this file asserts on what they
// measured. Then the demo page must load without console errors.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromiumPath, launch, serve } from './chromium.js';

const root = fileURLToPath(new URL('../..', import.meta.url)).replace(/\/$/, '');
const skip = existsSync(chromiumPath()) ? false : `${chromiumPath()} not found (Debian package chromium)`;

let server;
let page;
before(async () => {
  if (skip) return;
  server = await serve(root);
  page = await launch();
  await page.open(`${server.url}/tests/browser/worklet.html`);
  await page.waitFor('window.sorvaneChecksReady === true');
});
after(async () => {
  if (page) await page.close();
  if (server) await server.close();
});

const check = (name) => page.evaluate(`window.sorvaneChecks.${name}()`);

test('a 440 Hz sine at +7 semitones comes out at 659.26 Hz within 1 cent and 0.5 dB of its level', { skip }, async () => {
  const r = await check('sineUpAFifth');
  const target = 440 * 2 ** (7 / 12);
  const cents = 1200 * Math.log2(r.frequency / target);
  assert.ok(Math.abs(cents) < 1, `${r.frequency.toFixed(3)} Hz is ${cents.toFixed(2)} cents from ${target.toFixed(2)} Hz`);
  assert.ok(Math.abs(r.levelDb) < 0.5, `level changed by ${r.levelDb.toFixed(2)} dB`);
});

test('the node reports a latency of 7680 frames at 48 kHz', { skip }, async () => {
  const r = await check('sineUpAFifth');
  assert.equal(r.latency, 7680);
});

test('a semitones change mid-render takes effect at the next quantum', { skip }, async () => {
  const r = await check('semitonesChangeAtTheNextQuantum');
  assert.equal(r.firstDifference, -1, `output differs from the library streamed in quanta at sample ${r.firstDifference}`);
  assert.ok(r.differsFromOneQuantumLate, 'the change is indistinguishable from one a quantum later');
  assert.ok(Math.abs(r.frequencyAfter / r.frequencyBefore - 2 ** (7 / 12)) < 0.01,
    `strongest partial ${r.frequencyBefore.toFixed(1)} Hz before, ${r.frequencyAfter.toFixed(1)} Hz after`);
});

test('bypass gives the input delayed by the latency, bit for bit', { skip }, async () => {
  const r = await check('bypassGivesTheDelayedInput');
  assert.equal(r.latency, 7680);
  assert.equal(r.firstDifference, -1, `bypassed output differs from the delayed input at sample ${r.firstDifference}`);
});

test('level 0.5 lowers the output by 6.02 dB', { skip }, async () => {
  const r = await check('levelScalesTheOutput');
  assert.ok(Math.abs(r.ratioDb - 20 * Math.log10(0.5)) < 0.01, `${r.ratioDb.toFixed(3)} dB`);
});

test('createSorvaneNode rejects a channel count or rate the library does not take', { skip }, async () => {
  const r = await check('rejectsWhatTheLibraryDoesNotTake');
  assert.deepEqual(r.errors, ['RangeError', 'RangeError']);
});

test('the worklet checks logged no console errors', { skip }, () => {
  assert.deepEqual(page.consoleErrors, []);
});

test('the demo page loads without console errors', { skip }, async () => {
  page.consoleErrors.length = 0;
  await page.open(`${server.url}/demo/`);
  await page.waitFor('window.sorvaneDemoReady === true');
  const title = await page.evaluate('document.title');
  assert.match(title, /Sorvane/);
  assert.deepEqual(page.consoleErrors, []);
});

test('the demo plays live through the node, reports its load and saves an aligned render', { skip }, async () => {
  page.consoleErrors.length = 0;
  await page.browserSend('Browser.setDownloadBehavior', { behavior: 'deny' });
  await page.evaluate("document.getElementById('use-excerpt').click()");
  await page.evaluate("(() => { const p = document.getElementById('pitch'); p.value = -3.5; p.dispatchEvent(new Event('input')); })()");
  // A live AudioContext: the load report comes once a second of audio.
  const load = await page.evaluate(`new Promise((resolve, reject) => {
    const started = Date.now();
    const wait = () => {
      const text = document.getElementById('load').textContent;
      if (/ms per quantum/.test(text)) resolve(text);
      else if (Date.now() - started > 10000) reject(new Error('no load report: ' + text));
      else setTimeout(wait, 100);
    };
    wait();
  })`);
  assert.match(load, /^\d+\.\d{3} ms per quantum of 2\.\d\d ms/);
  assert.match(await page.evaluate("document.getElementById('pitch-semitones').textContent"), /3\.50 semitones/);
  const rate = await page.evaluate("Number(/at (\\d+) Hz/.exec(document.getElementById('latency').textContent)[1])");
  await page.evaluate("document.getElementById('download').click()");
  await page.waitFor("/Saved|failed/.test(document.getElementById('download-status').textContent)", 60);
  const saved = await page.evaluate("document.getElementById('download-status').textContent");
  // The excerpt is 8 s long; the WAV must be exactly as long.
  assert.match(saved, new RegExp(`Saved excerpt-shifted--3\\.50st\\.wav: ${8 * rate} frames`));
  assert.deepEqual(page.consoleErrors, []);
});

test('the demo\'s offline render is aligned with its input: bypassed, it is the input exactly', { skip }, async () => {
  const r = await page.evaluate(`(async () => {
    const bypass = document.getElementById('bypass');
    bypass.checked = true;
    bypass.dispatchEvent(new Event('change'));
    const { channels } = await window.sorvaneDemo.renderShifted();
    bypass.checked = false;
    bypass.dispatchEvent(new Event('change'));
    const input = window.sorvaneDemo.input();
    let first = -1;
    for (let c = 0; c < input.numberOfChannels && first < 0; ++c) {
      const a = input.getChannelData(c);
      for (let i = 0; i < a.length; ++i) if (a[i] !== channels[c][i]) { first = i; break; }
    }
    return { frames: channels[0].length, inputFrames: input.length, channels: channels.length, first };
  })()`);
  assert.equal(r.frames, r.inputFrames);
  assert.equal(r.channels, 2);
  assert.equal(r.first, -1, `the render differs from the input at frame ${r.first}`);
  assert.deepEqual(page.consoleErrors, []);
});
