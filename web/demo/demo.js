// The demo page: any audio through SorvaneNode live, with its latency, its
// load, spectrograms of input and output, and an offline render to WAV.
import { loadSorvane } from 'sorvane';
import { createSorvaneNode } from 'sorvane/worklet';

const $ = (id) => document.getElementById(id);
const ui = {
  excerpt: $('use-excerpt'), file: $('file-input'), mic: $('use-mic'), drop: $('drop-zone'),
  sourceStatus: $('source-status'), play: $('play'), stop: $('stop'), download: $('download'),
  downloadStatus: $('download-status'), pitch: $('pitch'), semitones: $('pitch-semitones'),
  cents: $('pitch-cents'), level: $('level'), levelReadout: $('level-readout'), bypass: $('bypass'),
  latency: $('latency'), load: $('load'), inputCanvas: $('input-spectrogram'), outputCanvas: $('output-spectrogram'),
};

const state = {
  context: null,
  // The one live context's setup while it is under way, so that two quick
  // clicks make one context and one node.
  contextReady: null,
  drawing: false,
  node: null,
  inputAnalyser: null,
  outputAnalyser: null,
  source: null,
  micStream: null,
  // What plays: an AudioBuffer (excerpt or file) or the microphone. For a
  // file, `original` is it decoded at its own rate (what "Download shifted"
  // renders), `buffer` at the context's rate (what plays).
  buffer: null,
  original: null,
  name: 'excerpt',
  useMic: false,
};

// ---- the built-in excerpt: four bars of a chord progression with a bass
// line and a plucked melody, synthesised at the context's rate.
function makeExcerpt(context) {
  const rate = context.sampleRate;
  const seconds = 8;
  const frames = Math.round(seconds * rate);
  const buffer = context.createBuffer(2, frames, rate);
  const left = buffer.getChannelData(0);
  const right = buffer.getChannelData(1);
  const hz = (midi) => 440 * 2 ** ((midi - 69) / 12);
  const chords = [[60, 64, 67], [57, 60, 64], [53, 57, 60], [55, 59, 62]];
  const bass = [36, 33, 29, 31];
  const melody = [72, 76, 79, 76, 72, 69, 72, 76, 77, 76, 72, 69, 71, 74, 79, 74];
  const bar = seconds / 4;
  for (let i = 0; i < frames; ++i) {
    const t = i / rate;
    const b = Math.min(3, Math.floor(t / bar));
    const inBar = t - b * bar;
    const swell = Math.min(1, inBar / 0.15) * Math.exp(-0.35 * inBar);
    let pad = 0;
    for (const note of chords[b]) {
      const f = hz(note);
      for (let h = 1; h <= 4; ++h) pad += (0.05 / h) * Math.sin(2 * Math.PI * f * h * t + h);
    }
    const fb = hz(bass[b]);
    const bassTone = 0.16 * swell * (Math.sin(2 * Math.PI * fb * t) + 0.4 * Math.sin(4 * Math.PI * fb * t));
    const step = Math.floor(t / (bar / 4)) % melody.length;
    const inStep = t - Math.floor(t / (bar / 4)) * (bar / 4);
    const fm = hz(melody[step]);
    const pluck = 0.14 * Math.exp(-5 * inStep) * (Math.sin(2 * Math.PI * fm * t) + 0.5 * Math.sin(4 * Math.PI * fm * t) + 0.25 * Math.sin(6 * Math.PI * fm * t));
    const fade = Math.min(1, t / 0.05, (seconds - t) / 0.3);
    left[i] = fade * (pad * swell + bassTone + 0.7 * pluck);
    right[i] = fade * (pad * swell * 0.9 + bassTone + 1.0 * pluck);
  }
  return buffer;
}

// ---- readouts
function showPitch() {
  const value = Number(ui.pitch.value);
  const whole = Math.trunc(value);
  const cents = Math.round((value - whole) * 100);
  const sign = value > 0 ? '+' : value < 0 ? '−' : '';
  ui.semitones.textContent = `${sign}${Math.abs(value).toFixed(2)} semitones`;
  ui.cents.textContent = `(${sign}${Math.abs(whole)} st ${Math.abs(cents)} cents)`;
  if (state.node) state.node.semitones.value = value;
}

function showLevel() {
  const value = Number(ui.level.value);
  ui.levelReadout.textContent = `${value.toFixed(2)} (${value > 0 ? (20 * Math.log10(value)).toFixed(1) : '−∞'} dB)`;
  if (state.node) state.node.level.value = value;
}

function showBypass() {
  if (state.node) state.node.bypass.value = ui.bypass.checked ? 1 : 0;
}

function showLatency(frames, rate) {
  ui.latency.textContent = `${frames} frames = ${((1000 * frames) / rate).toFixed(1)} ms at ${rate} Hz`;
}

// ---- the live graph
function ensureContext() {
  if (!state.contextReady) {
    state.contextReady = makeContext();
    state.contextReady.catch(() => { state.contextReady = null; });
  }
  return state.contextReady;
}

async function makeContext() {
  const context = new AudioContext({ latencyHint: 'interactive' });
  const node = await createSorvaneNode(context, { channels: 2 });
  const inputAnalyser = new AnalyserNode(context, { fftSize: 4096, smoothingTimeConstant: 0 });
  const outputAnalyser = new AnalyserNode(context, { fftSize: 4096, smoothingTimeConstant: 0 });
  inputAnalyser.connect(node).connect(outputAnalyser).connect(context.destination);
  node.onloadreport = (report) => {
    const share = (100 * report.quantumMs) / report.budgetMs;
    const stepShare = (100 * report.stepQuantumMs) / report.budgetMs;
    ui.load.textContent = `${report.quantumMs.toFixed(3)} ms per quantum of ${report.budgetMs.toFixed(2)} ms (${share.toFixed(1)} %); `
      + `${report.stepQuantumMs.toFixed(2)} ms (${stepShare.toFixed(0)} %) in the quanta with a 10 ms step`;
  };
  Object.assign(state, { context, node, inputAnalyser, outputAnalyser });
  showLatency(node.latency, context.sampleRate);
  showPitch();
  showLevel();
  showBypass();
  if (!state.buffer) state.buffer = makeExcerpt(context);
  return context;
}

function stopSource() {
  if (state.source) {
    try { state.source.stop?.(); } catch { /* already stopped */ }
    state.source.disconnect();
    state.source = null;
  }
  if (state.micStream) {
    for (const track of state.micStream.getTracks()) track.stop();
    state.micStream = null;
  }
  ui.stop.disabled = true;
  state.drawing = false;
}

async function play() {
  const context = await ensureContext();
  await context.resume();
  stopSource();
  if (state.useMic) {
    state.micStream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    state.source = context.createMediaStreamSource(state.micStream);
  } else {
    const source = context.createBufferSource();
    source.buffer = state.buffer;
    source.loop = true;
    source.start();
    state.source = source;
  }
  state.source.connect(state.inputAnalyser);
  ui.stop.disabled = false;
  if (!state.drawing) {
    state.drawing = true;
    requestAnimationFrame(drawSpectrograms);
  }
}

// ---- inputs
// The sample rate a file declares, for the formats whose header states it
// plainly (WAV, AIFF, FLAC, Ogg Vorbis and Opus, MP3); null for others.
// decodeAudioData converts to its context's rate, so this is what lets
// "Download shifted" render a file at its own rate.
function declaredRate(bytes) {
  const view = new DataView(bytes);
  const tag = (offset, length) => String.fromCharCode(...new Uint8Array(bytes, offset, Math.min(length, bytes.byteLength - offset)));
  const size = bytes.byteLength;
  if (size >= 12 && (tag(0, 4) === 'RIFF' || tag(0, 4) === 'RF64') && tag(8, 4) === 'WAVE') {
    for (let at = 12; at + 8 <= size;) {
      const chunk = tag(at, 4);
      const length = view.getUint32(at + 4, true);
      if (chunk === 'fmt ' && at + 16 <= size) return view.getUint32(at + 12, true);
      at += 8 + length + (length & 1);
    }
    return null;
  }
  if (size >= 12 && tag(0, 4) === 'FORM' && (tag(8, 4) === 'AIFF' || tag(8, 4) === 'AIFC')) {
    for (let at = 12; at + 8 <= size;) {
      const length = view.getUint32(at + 4, false);
      if (tag(at, 4) === 'COMM' && at + 26 <= size) {
        // An 80-bit extended float: sign and exponent, then a 64-bit mantissa.
        const exponent = (view.getUint16(at + 16, false) & 0x7fff) - 16383;
        const mantissa = view.getUint32(at + 18, false) * 2 ** 32 + view.getUint32(at + 22, false);
        return Math.round(mantissa * 2 ** (exponent - 63));
      }
      at += 8 + length + (length & 1);
    }
    return null;
  }
  if (size >= 22 && tag(0, 4) === 'fLaC') return (view.getUint32(18, false) >>> 12);
  if (size >= 64 && tag(0, 4) === 'OggS') {
    const first = 27 + view.getUint8(26); // the first packet, after the page's segment table
    if (tag(first, 8) === 'OpusHead') return 48000; // Opus always decodes at 48 kHz
    if (tag(first + 1, 6) === 'vorbis') return view.getUint32(first + 12, true);
    return null;
  }
  let at = 0;
  if (size >= 10 && tag(0, 3) === 'ID3') {
    at = 10 + (((view.getUint8(6) & 0x7f) << 21) | ((view.getUint8(7) & 0x7f) << 14) | ((view.getUint8(8) & 0x7f) << 7) | (view.getUint8(9) & 0x7f));
  }
  if (at + 4 <= size && view.getUint8(at) === 0xff && (view.getUint8(at + 1) & 0xe0) === 0xe0) {
    const version = (view.getUint8(at + 1) >> 3) & 3; // 3: MPEG 1, 2: MPEG 2, 0: MPEG 2.5
    const index = (view.getUint8(at + 2) >> 2) & 3;
    const base = [44100, 48000, 32000][index];
    if (base === undefined || version === 1) return null;
    return version === 3 ? base : version === 2 ? base / 2 : base / 4;
  }
  return null;
}

async function useFile(file) {
  try {
    const context = await ensureContext();
    const bytes = await file.arrayBuffer();
    const rate = declaredRate(bytes);
    // Decoded twice: at the file's own rate for the download, at the
    // context's for playback (decodeAudioData takes the bytes it reads).
    const original = rate && rate !== context.sampleRate && rate >= 8000 && rate <= 192000
      ? await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes.slice(0))
      : null;
    state.buffer = await context.decodeAudioData(bytes);
    state.original = original || state.buffer;
    state.name = file.name.replace(/\.[^.]*$/, '') || 'audio';
    state.useMic = false;
    const b = state.original;
    const playing = b.sampleRate === context.sampleRate ? '' : `, playing at the device's ${context.sampleRate} Hz`;
    const unknown = rate ? '' : ' (its own rate could not be read: downloads are at the device\'s rate)';
    ui.sourceStatus.textContent = `${file.name}: ${b.duration.toFixed(1)} s, ${b.numberOfChannels} channel(s), ${b.sampleRate} Hz${playing}${unknown}`;
    ui.download.disabled = false;
    ui.downloadStatus.textContent = '';
    await play();
  } catch (error) {
    ui.sourceStatus.textContent = `Could not read ${file.name}: ${error.message}`;
  }
}

ui.excerpt.addEventListener('click', async () => {
  const context = await ensureContext();
  if (state.name !== 'excerpt' || !state.buffer) state.buffer = makeExcerpt(context);
  state.original = state.buffer;
  state.name = 'excerpt';
  state.useMic = false;
  ui.sourceStatus.textContent = `Demo excerpt: 8 s of synthesised music at ${context.sampleRate} Hz.`;
  ui.download.disabled = false;
  ui.downloadStatus.textContent = '';
  await play();
});
$('open-file').addEventListener('click', () => ui.file.click());
ui.file.addEventListener('change', () => { if (ui.file.files[0]) useFile(ui.file.files[0]); });
ui.drop.addEventListener('dragover', (event) => { event.preventDefault(); ui.drop.classList.add('over'); });
ui.drop.addEventListener('dragleave', () => ui.drop.classList.remove('over'));
ui.drop.addEventListener('drop', (event) => {
  event.preventDefault();
  ui.drop.classList.remove('over');
  const file = event.dataTransfer.files[0];
  if (file) useFile(file);
});
ui.mic.addEventListener('click', async () => {
  state.useMic = true;
  try {
    await play();
    ui.sourceStatus.textContent = 'Microphone (use headphones).';
    // A live input has nothing to render offline: say so rather than
    // render the previous file.
    ui.download.disabled = true;
    ui.downloadStatus.textContent = 'Download shifted renders a file or the excerpt: the microphone is live only.';
  } catch (error) {
    state.useMic = false;
    ui.sourceStatus.textContent = `No microphone: ${error.message}`;
  }
});
ui.play.addEventListener('click', () => play());
ui.stop.addEventListener('click', () => stopSource());
ui.pitch.addEventListener('input', showPitch);
ui.level.addEventListener('input', showLevel);
ui.bypass.addEventListener('change', showBypass);
$('pitch-reset').addEventListener('click', () => { ui.pitch.value = 0; showPitch(); });
$('pitch-down').addEventListener('click', () => { ui.pitch.value = Math.max(-12, Number(ui.pitch.value) - 1); showPitch(); });
$('pitch-up').addEventListener('click', () => { ui.pitch.value = Math.min(12, Number(ui.pitch.value) + 1); showPitch(); });

// ---- "Download shifted": the whole input rendered offline through the
// node with the current settings, the latency cut from the start and the
// end flushed, so the WAV is the input's length and aligned with it.
async function renderShifted() {
  const context = await ensureContext();
  const input = state.original || state.buffer || makeExcerpt(context);
  const channels = input.numberOfChannels > 1 ? 2 : 1;
  const shifter = (await library).createShifter(input.sampleRate, channels);
  const latency = shifter.latency;
  shifter.dispose();
  const offline = new OfflineAudioContext({ numberOfChannels: channels, length: input.length + latency, sampleRate: input.sampleRate });
  const node = await createSorvaneNode(offline, { channels });
  node.semitones.value = Number(ui.pitch.value);
  node.level.value = Number(ui.level.value);
  node.bypass.value = ui.bypass.checked ? 1 : 0;
  const source = new AudioBufferSourceNode(offline, { buffer: input });
  source.connect(node).connect(offline.destination);
  source.start();
  const rendered = await offline.startRendering();
  const out = [];
  for (let c = 0; c < channels; ++c) out.push(rendered.getChannelData(c).slice(latency, latency + input.length));
  return { channels: out, rate: input.sampleRate };
}

function wavFile(channels, rate) {
  // 32-bit float WAV (WAVE_FORMAT_IEEE_FLOAT), interleaved.
  const frames = channels[0].length;
  const count = channels.length;
  const dataBytes = frames * count * 4;
  const view = new DataView(new ArrayBuffer(44 + dataBytes));
  const text = (offset, s) => { for (let i = 0; i < s.length; ++i) view.setUint8(offset + i, s.charCodeAt(i)); };
  text(0, 'RIFF'); view.setUint32(4, 36 + dataBytes, true); text(8, 'WAVE');
  text(12, 'fmt '); view.setUint32(16, 16, true); view.setUint16(20, 3, true); view.setUint16(22, count, true);
  view.setUint32(24, rate, true); view.setUint32(28, rate * count * 4, true); view.setUint16(32, count * 4, true);
  view.setUint16(34, 32, true); text(36, 'data'); view.setUint32(40, dataBytes, true);
  let offset = 44;
  for (let i = 0; i < frames; ++i) {
    for (let c = 0; c < count; ++c, offset += 4) view.setFloat32(offset, channels[c][i], true);
  }
  return new Blob([view.buffer], { type: 'audio/wav' });
}

ui.download.addEventListener('click', async () => {
  ui.download.disabled = true;
  ui.downloadStatus.textContent = 'Rendering…';
  try {
    const { channels, rate } = await renderShifted();
    const blob = wavFile(channels, rate);
    const link = document.createElement('a');
    const semitones = Number(ui.pitch.value);
    link.download = `${state.name}-shifted-${semitones >= 0 ? '+' : ''}${semitones.toFixed(2)}st.wav`;
    link.href = URL.createObjectURL(blob);
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    ui.downloadStatus.textContent = `Saved ${link.download}: ${channels[0].length} frames, aligned with the input.`;
  } catch (error) {
    ui.downloadStatus.textContent = `Rendering failed: ${error.message}`;
  } finally {
    ui.download.disabled = false;
  }
});

// ---- spectrograms: one new column per animation frame, 50 Hz .. 12 kHz on
// a log scale.
const spectra = { input: null, output: null };
function drawColumn(canvas, analyser, key) {
  const g = canvas.getContext('2d');
  const { width, height } = canvas;
  if (!spectra[key]) spectra[key] = new Float32Array(analyser.frequencyBinCount);
  const data = spectra[key];
  analyser.getFloatFrequencyData(data);
  g.drawImage(canvas, -1, 0);
  const binHz = analyser.context.sampleRate / analyser.fftSize;
  const low = Math.log(50);
  const high = Math.log(12000);
  for (let y = 0; y < height; ++y) {
    const f = Math.exp(low + ((height - 1 - y) / (height - 1)) * (high - low));
    const db = data[Math.min(data.length - 1, Math.round(f / binHz))];
    const v = Math.max(0, Math.min(1, (db + 110) / 90));
    g.fillStyle = `rgb(${Math.round(255 * Math.min(1, v * 1.6))},${Math.round(255 * Math.max(0, v * 1.4 - 0.4))},${Math.round(255 * (0.25 + 0.5 * v - 0.5 * v * v))})`;
    g.fillRect(width - 1, y, 1, 1);
  }
}
// Runs from Play to Stop only.
function drawSpectrograms() {
  if (!state.drawing) return;
  drawColumn(ui.inputCanvas, state.inputAnalyser, 'input');
  drawColumn(ui.outputCanvas, state.outputAnalyser, 'output');
  requestAnimationFrame(drawSpectrograms);
}
for (const canvas of [ui.inputCanvas, ui.outputCanvas]) {
  const g = canvas.getContext('2d');
  g.fillStyle = '#000';
  g.fillRect(0, 0, canvas.width, canvas.height);
}

// ---- start: the engine's latency before any audio context exists.
showPitch();
showLevel();
const library = loadSorvane();
library.then(() => {
  // The frame count depends on the device's rate, which is known once the
  // audio context exists (at Play).
  if (!state.node) ui.latency.textContent = '160 ms (floor(0.16 × rate) frames: the count at your device\'s rate appears with Play)';
  // For scripted use (the browser tests): the offline render behind
  // "Download shifted", the input it renders, and the state.
  window.sorvaneDemo = { renderShifted, input: () => state.original || state.buffer, state, useFile, declaredRate };
  window.sorvaneDemoReady = true;
}).catch((error) => {
  ui.latency.textContent = `The WebAssembly module did not load: ${error.message}`;
});
