// SorvaneNode in headless Chromium: the checks in worklet-checks.js render
// through the node in an OfflineAudioContext; this file asserts on what they
// measured. Then the demo page must load without console errors.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromiumMissing, launch, serve, webRoot as root } from './chromium.js';

const skip = chromiumMissing();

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

test('dispose silences an offline render from the next quantum: at a suspension and right after the start', { skip }, async () => {
  const { trials } = await check('disposeSilencesOfflineRenders');
  trials.forEach((t, i) => {
    assert.ok(t.soundBeforeSuspend, `trial ${i}: no sound before the suspension`);
    assert.equal(t.soundAfterSuspend, -1, `trial ${i}: sound at frame ${t.soundAfterSuspend} after dispose at frame 48000`);
    assert.equal(t.soundAfterStart, -1, `trial ${i}: disposed at the start, sound at frame ${t.soundAfterStart}`);
  });
});

test('dispose silences a running AudioContext', { skip }, async () => {
  const r = await check('disposeSilencesLiveContexts');
  assert.ok(r.before > 0.1, `no sound before dispose (peak ${r.before})`);
  assert.equal(r.after, 0);
});

test('the processor is one file: from a blob: URL it renders the same samples; a bad processorUrl names the remedy', { skip }, async () => {
  const r = await check('processorIsOneFile');
  assert.equal(r.imports, false, 'worklet-processor.js has a module statement');
  assert.ok(r.sound);
  assert.equal(r.firstDifference, -1, `the blob-loaded processor differs at sample ${r.firstDifference}`);
  assert.match(r.missing, /could not add the worklet processor .*processor\.js.*processorUrl/);
});

test('shiftAudioBuffer gives a new aligned AudioBuffer of the same shape, on the page and in a Worker', { skip }, async () => {
  const r = await check('offlineHelpers');
  assert.deepEqual(r.shape, [...r.inputShape, true]);
  assert.deepEqual(r.firstDifference, [-1, -1], 'shiftAudioBuffer differs from pitchShift');
  assert.deepEqual(r.threeShape, [3, 24000, 48000]);
  assert.deepEqual(r.threeDifference, [-1, -1, -1], 'three channels: not a stereo pair and a mono channel');
  assert.deepEqual(r.workerShape, r.inputShape);
  assert.deepEqual(r.workerDifference, [-1, -1], 'the Worker\'s result differs from the page\'s');
  assert.ok(r.inputUnchanged, 'the input buffer changed');
  assert.ok(r.progress.length >= 2, `${r.progress.length} progress reports`);
  assert.ok(r.progress.every((f, i) => f > 0 && f <= 1 && (i === 0 || f > r.progress[i - 1])), `progress ${r.progress}`);
  assert.equal(r.progress.at(-1), 1);
});

test('shiftAudioBufferInWorker is cancelled by its AbortSignal, before it starts and while it runs', { skip }, async () => {
  const r = await check('offlineCancellation');
  assert.equal(r.early, 'AbortError');
  assert.equal(r.late, 'AbortError');
  assert.equal(r.reports, 1, 'progress was reported after the abort');
});

test('the worklet checks logged no console errors', { skip }, () => {
  // But the one request that processorIsOneFile makes to fail.
  assert.deepEqual(page.consoleErrors.filter((e) => !e.includes('/no/such/processor.js')), []);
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
