// The demo page as a visitor meets it: the rate it states, a double click
// on Play, keyboard and screen-reader access, a phone-sized window, Stop,
// a page opened from the disk, the microphone, and a file at a rate other
// than the device's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pathToFileURL } from 'node:url';
import { chromiumMissing, launch, serve, webRoot as root } from './chromium.js';

const skip = chromiumMissing();

let server;
let page;
before(async () => {
  if (skip) return;
  server = await serve(root);
  // A fake microphone, granted without a prompt.
  page = await launch({ extraArgs: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] });
});
after(async () => {
  if (page) await page.close();
  if (server) await server.close();
});

async function openDemo() {
  page.consoleErrors.length = 0;
  await page.open(`${server.url}/demo/`);
  await page.waitFor('window.sorvaneDemoReady === true');
}

const text = (id) => page.evaluate(`document.getElementById(${JSON.stringify(id)}).textContent`);

test('before Play the latency names no sample rate; after it, the context\'s', { skip }, async () => {
  await openDemo();
  assert.doesNotMatch(await text('latency'), /\d+ Hz/);
  await page.evaluate("document.getElementById('play').click()");
  await page.waitFor("/ Hz$/.test(document.getElementById('latency').textContent)");
  const rate = await page.evaluate('window.sorvaneDemo.state.context.sampleRate');
  assert.equal(await text('latency'), `${Math.floor(0.16 * rate)} frames = 160.0 ms at ${rate} Hz`);
});

test('a double click on Play makes one audio context and one node', { skip }, async () => {
  await openDemo();
  const made = await page.evaluate(`(async () => {
    let contexts = 0;
    const Original = window.AudioContext;
    window.AudioContext = class extends Original { constructor(...a) { super(...a); ++contexts; } };
    const play = document.getElementById('play');
    play.click();
    play.click();
    await new Promise((resolve) => setTimeout(resolve, 1500));
    return contexts;
  })()`);
  assert.equal(made, 1);
  assert.deepEqual(page.consoleErrors, []);
});

test('every control is reachable with Tab, the canvases are labelled, and the statuses are live regions', { skip }, async () => {
  await openDemo();
  const r = await page.evaluate(`(() => {
    const focusable = [...document.querySelectorAll('button, input:not([hidden])')].filter((e) => e.tabIndex >= 0 && !e.hidden);
    return {
      open: focusable.some((e) => e.id === 'open-file' && /Open audio file/.test(e.textContent)),
      canvases: [...document.querySelectorAll('canvas')].map((c) => c.getAttribute('role') === 'img' && c.getAttribute('aria-label') || ''),
      live: ['source-status', 'download-status'].map((id) => document.getElementById(id).getAttribute('aria-live')),
    };
  })()`);
  assert.ok(r.open, 'no focusable "Open audio file…" control');
  assert.ok(r.canvases.every((label) => /Spectrogram/.test(label)), `canvas labels ${JSON.stringify(r.canvases)}`);
  assert.deepEqual(r.live, ['polite', 'polite']);
});

test('at 390 px wide the page is one column and the spectrograms keep the width', { skip }, async () => {
  await page.send('Emulation.setDeviceMetricsOverride', { width: 390, height: 844, deviceScaleFactor: 1, mobile: true });
  try {
    await openDemo();
    const r = await page.evaluate(`(() => ({
      columns: getComputedStyle(document.querySelector('main')).gridTemplateColumns.split(' ').length,
      canvas: document.getElementById('input-spectrogram').getBoundingClientRect().width,
      overflow: document.documentElement.scrollWidth > window.innerWidth,
    }))()`);
    assert.equal(r.columns, 1);
    assert.ok(r.canvas > 300, `the spectrogram is ${r.canvas} px wide`);
    assert.equal(r.overflow, false, 'the page scrolls sideways');
  } finally {
    await page.send('Emulation.clearDeviceMetricsOverride');
  }
});

test('the spectrograms stop drawing at Stop', { skip }, async () => {
  await openDemo();
  await page.evaluate("document.getElementById('use-excerpt').click()");
  await page.waitFor("!document.getElementById('stop').disabled");
  await new Promise((resolve) => setTimeout(resolve, 500));
  await page.evaluate("document.getElementById('stop').click()");
  await new Promise((resolve) => setTimeout(resolve, 100));
  const snapshot = "document.getElementById('output-spectrogram').toDataURL()";
  const first = await page.evaluate(snapshot);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(await page.evaluate(snapshot), first, 'the spectrogram changed after Stop');
});

test('opened from the disk, the page says it must be served over http', { skip }, async () => {
  page.consoleErrors.length = 0;
  await page.open(pathToFileURL(`${root}/demo/index.html`).href);
  assert.match(await text('latency'), /served over http.*make web-demo/);
});

test('with the microphone, Download is off and says why', { skip }, async () => {
  await openDemo();
  await page.evaluate("document.getElementById('use-mic').click()");
  await page.waitFor("/Microphone/.test(document.getElementById('source-status').textContent)", 15);
  assert.equal(await page.evaluate("document.getElementById('download').disabled"), true);
  assert.match(await text('download-status'), /microphone is live only/);
});

test('a file at another rate than the device\'s shows its own rate and downloads at it, its length kept', { skip }, async () => {
  await openDemo();
  const r = await page.evaluate(`(async () => {
    // A 1.5 s mono 16-bit WAV at 22050 Hz.
    const rate = 22050, frames = 33075;
    const bytes = new DataView(new ArrayBuffer(44 + 2 * frames));
    const tag = (at, s) => { for (let i = 0; i < 4; ++i) bytes.setUint8(at + i, s.charCodeAt(i)); };
    tag(0, 'RIFF'); bytes.setUint32(4, 36 + 2 * frames, true); tag(8, 'WAVE'); tag(12, 'fmt ');
    bytes.setUint32(16, 16, true); bytes.setUint16(20, 1, true); bytes.setUint16(22, 1, true);
    bytes.setUint32(24, rate, true); bytes.setUint32(28, 2 * rate, true); bytes.setUint16(32, 2, true);
    bytes.setUint16(34, 16, true); tag(36, 'data'); bytes.setUint32(40, 2 * frames, true);
    for (let i = 0; i < frames; ++i) bytes.setInt16(44 + 2 * i, Math.round(12000 * Math.sin(2 * Math.PI * 440 * i / rate)), true);
    await window.sorvaneDemo.useFile(new File([bytes.buffer], 'tone.wav', { type: 'audio/wav' }));
    const { channels, rate: rendered } = await window.sorvaneDemo.renderShifted();
    return { status: document.getElementById('source-status').textContent, rendered, frames: channels[0].length,
      device: window.sorvaneDemo.state.context.sampleRate };
  })()`);
  assert.match(r.status, /tone\.wav: 1\.5 s, 1 channel\(s\), 22050 Hz, playing at the device's \d+ Hz/);
  assert.equal(r.rendered, 22050);
  assert.equal(r.frames, 33075);
  assert.deepEqual(page.consoleErrors, []);
});

test('the sample rates read from file headers', { skip }, async () => {
  await openDemo();
  const rates = await page.evaluate(`(() => {
    const bytes = (values) => new Uint8Array(values).buffer;
    const ascii = (s) => [...s].map((c) => c.charCodeAt(0));
    const u32le = (v) => [v & 255, (v >> 8) & 255, (v >> 16) & 255, (v >>> 24) & 255];
    const u32be = (v) => [(v >>> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255];
    const flac = [...ascii('fLaC'), 0, 0, 0, 34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ...u32be((96000 << 12) >>> 0)];
    const vorbis = [...ascii('OggS'), 0, 2, ...new Array(20).fill(0), 1, 30, 1, ...ascii('vorbis'), 0, 0, 0, 0, 2, ...u32le(32000), ...new Array(30).fill(0)];
    const opus = [...ascii('OggS'), 0, 2, ...new Array(20).fill(0), 1, 19, ...ascii('OpusHead'), ...new Array(40).fill(0)];
    const mp3 = [0xff, 0xfb, 0x90, 0x64, 0, 0, 0, 0, 0, 0];        // MPEG 1 layer 3, 44.1 kHz
    const mp3v2 = [0xff, 0xf3, 0x84, 0x64, 0, 0, 0, 0, 0, 0];      // MPEG 2, 48 kHz index: 24 kHz
    // AIFF: COMM with 44100 as an 80-bit float (0x400E AC44 0000 0000 0000).
    const aiff = [...ascii('FORM'), ...u32be(46), ...ascii('AIFF'), ...ascii('COMM'), ...u32be(18), 0, 1, 0, 0, 0, 0, 0, 16,
      0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0];
    return [flac, vorbis, opus, mp3, mp3v2, aiff, ascii('not audio at all')].map((b) => window.sorvaneDemo.declaredRate(bytes(b)));
  })()`);
  assert.deepEqual(rates, [96000, 32000, 48000, 44100, 24000, 44100, null]);
});
