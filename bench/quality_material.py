#!/usr/bin/env python3
"""Renders the recorded-style material of the sound quality benchmark.

Usage: quality_material.py DIR [SHIFT ...]

Writes 48 kHz mono float32 files (native byte order) to DIR, for
sorvane_bench_quality --material DIR:
  fluid_0.f32, fluid_<shift>.f32   a short piano phrase rendered by FluidSynth
                                   (General MIDI soundfont, reverb and chorus
                                   off) at its own key and transposed by each
                                   shift (default shifts: -12 -5 3 7 12)
  voice_<name>.f32, voices.txt     espeak-ng speech in several male and female
                                   voices
Whatever tool is missing (fluidsynth, the soundfont, espeak-ng, sox) leaves its
files out, and the benchmark leaves out the scores that need them.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np

RATE = 48000
SOUNDFONTS = ["/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/default-GM.sf2"]
# (name, espeak-ng voice): two male and two female variants of English.
VOICES = [("male1", "en-us+m3"), ("male2", "en+m1"), ("female1", "en-us+f2"), ("female2", "en+f4")]
PHRASES = ["Sorvane shifts the pitch of a voice, and keeps every word in its place.",
           "How are you today? I am fine, thank you."]


def midi_file(transpose):
    """A format-0 MIDI phrase on the acoustic grand piano: a melody in eighths,
    a chord, a bass note under a short run, about 4 s at 120 bpm."""
    ticks = 480
    events = []  # (tick, bytes)

    def note(start, length, key, velocity=90):
        events.append((start, bytes([0x90, key + transpose, velocity])))
        events.append((start + length, bytes([0x80, key + transpose, 0])))

    melody = [60, 64, 67, 72, 71, 67, 64, 62]
    for i, k in enumerate(melody):
        note(i * ticks // 2, ticks // 2 - 20, k)
    for k in (60, 64, 67):
        note(4 * ticks, 2 * ticks - 40, k, 80)
    note(6 * ticks, 2 * ticks - 40, 48, 100)
    for i, k in enumerate([72, 74, 76, 79]):
        note(6 * ticks + i * ticks // 4, ticks // 4 - 10, k, 85)
    events.sort(key=lambda e: (e[0], e[1][0] == 0x90))
    track = bytearray(b"\x00\xff\x51\x03\x07\xa1\x20")  # tempo: 500000 us per quarter
    track += b"\x00\xc0\x00"  # program 0
    last = 0

    def vlq(n):
        out = [n & 0x7F]
        n >>= 7
        while n:
            out.append(0x80 | (n & 0x7F))
            n >>= 7
        return bytes(reversed(out))

    for tick, data in events:
        track += vlq(tick - last) + data
        last = tick
    track += vlq(2 * ticks) + b"\xff\x2f\x00"  # a second of release before the end
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, ticks) + b"MTrk" + struct.pack(">I", len(track)) + bytes(track)


def write(path, x):
    np.asarray(x, dtype=np.float32).tofile(path)


def render_fluidsynth(out, shifts, tmp):
    fluidsynth = shutil.which("fluidsynth")
    soundfont = next((s for s in SOUNDFONTS if os.path.exists(s)), None)
    if not fluidsynth or not soundfont:
        print("quality material: fluidsynth or its GM soundfont missing, no FluidSynth phrase", file=sys.stderr)
        return
    for s in [0] + list(shifts):
        mid = os.path.join(tmp, f"phrase_{s}.mid")
        raw = os.path.join(tmp, f"phrase_{s}.raw")
        with open(mid, "wb") as f:
            f.write(midi_file(int(s)))
        subprocess.run([fluidsynth, "-n", "-i", "-q", "-R", "0", "-C", "0", "-g", "1.6", "-r", str(RATE),
                        "-T", "raw", "-O", "float", "-F", raw, soundfont, mid],
                       check=True, stdout=subprocess.DEVNULL)
        stereo = np.fromfile(raw, dtype=np.float32).reshape(-1, 2)
        mono = stereo.mean(axis=1)[: int(4.9 * RATE)]  # the phrase and its release
        # Half a second of silence in front: past every shifter's start-up.
        write(os.path.join(out, f"fluid_{s:g}.f32"), np.concatenate([np.zeros(RATE // 2), mono]))


def render_voices(out, tmp):
    espeak, sox = shutil.which("espeak-ng"), shutil.which("sox")
    if not espeak or not sox:
        print("quality material: espeak-ng or sox missing, no voices", file=sys.stderr)
        return
    names = []
    for name, voice in VOICES:
        wav = os.path.join(tmp, f"{name}.wav")
        raw = os.path.join(tmp, f"{name}.raw")
        subprocess.run([espeak, "-v", voice, "-s", "150", "-w", wav, " ".join(PHRASES)], check=True)
        subprocess.run([sox, "-v", "0.8", wav, "-t", "raw", "-e", "floating-point", "-b", "32", "-L", "-c", "1", "-r", str(RATE), raw],
                       check=True)
        x = np.fromfile(raw, dtype="<f4").astype(np.float64)
        x *= 0.5 / max(np.max(np.abs(x)), 1e-9)
        write(os.path.join(out, f"voice_{name}.f32"), np.concatenate([np.zeros(RATE // 2), x, np.zeros(RATE // 4)]))
        names.append(name)
    with open(os.path.join(out, "voices.txt"), "w") as f:
        f.write("\n".join(names) + "\n")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    shifts = [float(s) for s in sys.argv[2:]] or [-12, -5, 3, 7, 12]
    os.makedirs(os.path.join(out, "out"), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        render_fluidsynth(out, shifts, tmp)
        render_voices(out, tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
