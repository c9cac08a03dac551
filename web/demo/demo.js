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
  node: null,
  inputAnalyser: null,
  outputAnalyser: null,
  source: null,
  micStream: null,
  // What plays: an AudioBuffer (excerpt or file) or the microphone.
  buffer: null,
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
async function ensureContext() {
  if (state.context) return state.context;
  const context = new AudioContext({ latencyHint: 'interactive' });
  const node = await createSorvaneNode(context, { channels: 2 });
  const inputAnalyser = new AnalyserNode(context, { fftSize: 4096, smoothingTimeConstant: 0 });
  const outputAnalyser = new AnalyserNode(context, { fftSize: 4096, smoothingTimeConstant: 0 });
  inputAnalyser.connect(node).connect(outputAnalyser).connect(context.destination);
  node.onloadreport = (report) => {
    const share = (100 * report.quantumMs) / report.budgetMs;
    ui.load.textContent = `${report.quantumMs.toFixed(3)} ms per quantum of ${report.budgetMs.toFixed(2)} ms (${share.toFixed(1)} %)`;
  };
  Object.assign(state, { context, node, inputAnalyser, outputAnalyser });
  showLatency(node.latency, context.sampleRate);
  showPitch();
  showLevel();
  showBypass();
  if (!state.buffer) state.buffer = makeExcerpt(context);
  requestAnimationFrame(drawSpectrograms);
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
}

// ---- inputs
async function useFile(file) {
  try {
    const context = await ensureContext();
    const bytes = await file.arrayBuffer();
    state.buffer = await context.decodeAudioData(bytes);
    state.name = file.name.replace(/\.[^.]*$/, '') || 'audio';
    state.useMic = false;
    const b = state.buffer;
    ui.sourceStatus.textContent = `${file.name}: ${b.duration.toFixed(1)} s, ${b.numberOfChannels} channel(s), ${b.sampleRate} Hz`;
    await play();
  } catch (error) {
    ui.sourceStatus.textContent = `Could not read ${file.name}: ${error.message}`;
  }
}

ui.excerpt.addEventListener('click', async () => {
  const context = await ensureContext();
  if (state.name !== 'excerpt' || !state.buffer) state.buffer = makeExcerpt(context);
  state.name = 'excerpt';
  state.useMic = false;
  ui.sourceStatus.textContent = 'Demo excerpt: 8 s of synthesised music.';
  await play();
});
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
  const input = state.buffer || makeExcerpt(context);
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
function drawSpectrograms() {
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
library.then((sorvane) => {
  const shifter = sorvane.createShifter(48000, 2);
  if (!state.node) showLatency(shifter.latency, 48000);
  shifter.dispose();
  // For scripted use (the browser tests): the offline render behind
  // "Download shifted" and the input it renders.
  window.sorvaneDemo = { renderShifted, input: () => state.buffer };
  window.sorvaneDemoReady = true;
}).catch((error) => {
  ui.latency.textContent = `The WebAssembly module did not load: ${error.message}`;
});
