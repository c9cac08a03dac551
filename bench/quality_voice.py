#!/usr/bin/env python3
"""Voice pitch scores of the sound quality benchmark, merged into its JSON.

Usage: quality_voice.py MATERIAL_DIR QUALITY.json

An independent pitch tracker (aubio's YIN, in its FFT-accelerated "yinfast"
form that gives the same values; Debian python3-aubio) follows
f0 on each espeak-ng voice that bench/quality_material.py rendered and on every
shifter's output of it (written by sorvane_bench_quality --material). A frame
counts when the input is voiced there (the tracker's confidence at least
CONFIDENCE, f0 within 60 to 500 Hz). Per shifter and shift, over all voices:
  gross_pct     the share of those frames whose output f0 is more than 50 cents
                off the input f0 times the ratio (or where the output has none)
  median_cents  the median of the absolute error over the frames with an output f0
The tracker's own floor: the same scores for the input resampled by exactly the
ratio (which moves its f0 by the ratio and its timing by 1/ratio), stored under
"reference" -> "voice_tracker_floor". The scoring is checked first on a synthetic
voice with a known answer; without the check passing, no scores are written.
"""
import json
import os
import sys

import numpy as np

RATE = 48000
HOP = 256
BUF = 2048
CONFIDENCE = 0.8


def track(x):
    import aubio
    p = aubio.pitch("yinfast", BUF, HOP, RATE)
    p.set_unit("Hz")
    x = np.asarray(x, dtype=np.float32)
    f0, conf = [], []
    for at in range(0, len(x) - HOP + 1, HOP):
        f0.append(float(p(x[at:at + HOP])[0]))
        conf.append(float(p.get_confidence()))
    return np.array(f0), np.array(conf)


def resample(x, ratio):
    """x resampled by exactly `ratio` (band-limited, through the FFT): its
    frequencies times ratio, its length over ratio."""
    n = len(x)
    m = int(round(n / ratio))
    spectrum = np.fft.rfft(x)
    out = np.zeros(m // 2 + 1, dtype=complex)
    k = min(len(out), len(spectrum))
    out[:k] = spectrum[:k]
    return np.fft.irfft(out, m) * (m / n), n / m


def at_fraction(g, j):
    """g at fractional frame indices j: linear between two frames that both
    have an f0, the nearest frame otherwise."""
    j = np.clip(j, 0, len(g) - 1)
    lo = np.floor(j).astype(int)
    hi = np.minimum(lo + 1, len(g) - 1)
    w = j - lo
    both = (g[lo] > 0) & (g[hi] > 0)
    nearest = np.where(w < 0.5, g[lo], g[hi])
    return np.where(both, g[lo] * (1 - w) + g[hi] * w, nearest)


def errors(f_in, voiced, f_out_at):
    """Cents of the output f0 against the expected one, over the voiced input
    frames; NaN where the output has no f0."""
    e = np.full(voiced.sum(), np.nan)
    expected = f_in[voiced]
    got = f_out_at[voiced]
    ok = got > 0
    e[ok] = 1200 * np.log2(got[ok] / expected[ok])
    return e


def summary(errs):
    e = np.concatenate(errs)
    if len(e) == 0:
        return {"gross_pct": None, "median_cents": None, "frames": 0}
    gross = np.isnan(e) | (np.abs(np.nan_to_num(e, nan=1e9)) > 50)
    finite = np.abs(e[~np.isnan(e)])
    return {"gross_pct": round(100.0 * gross.mean(), 3),
            "median_cents": round(float(np.median(finite)), 3) if len(finite) else None,
            "frames": int(len(e))}


def synthetic_voice(ratio, seconds=3.0):
    """A voiced tone of 12 harmonics whose f0 glides from 110 to 180 Hz with
    a 5 Hz vibrato of 30 cents, with every frequency times `ratio`."""
    t = np.arange(int(seconds * RATE)) / RATE
    f0 = ratio * (110 + 70 * t / seconds) * 2 ** (30 * np.sin(2 * np.pi * 5 * t) / 1200)
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    return sum(np.sin(h * phase) / h for h in range(1, 13)) * 0.2, f0


def known_answers():
    """The scoring on outputs whose answer is set: an exactly shifted
    synthetic voice must read no gross errors and a median under 1 cent; one
    shifted a semitone too far must read every frame off. Returns the
    failures."""
    failures = 0
    x, _ = synthetic_voice(1.0)
    f_in, conf = track(x)
    t = np.arange(len(f_in)) * HOP / RATE
    voiced = (conf >= CONFIDENCE) & (f_in >= 60) & (f_in <= 500) & (t >= 0.5)
    for name, ratio, actual, lo, hi, field in [("exact +7", 2 ** (7 / 12), 2 ** (7 / 12), 0.0, 0.5, "gross_pct"),
                                               ("exact +7", 2 ** (7 / 12), 2 ** (7 / 12), 0.0, 1.0, "median_cents"),
                                               ("+7 a semitone too far", 2 ** (7 / 12), 2 ** (8 / 12), 99.5, 100.0,
                                                "gross_pct")]:
        y, _ = synthetic_voice(actual)
        g, _ = track(y)
        got = summary([errors(f_in * ratio, voiced, g[:len(f_in)])])[field]
        ok = got is not None and lo <= got <= hi
        print(f"voice known-answer check: {name}: {field} {got} in [{lo}, {hi}]: {'ok' if ok else 'FAILED'}",
              file=sys.stderr)
        failures += 0 if ok else 1
    if voiced.sum() < 0.5 * len(voiced):
        print("voice known-answer check: the synthetic voice is not tracked as voiced: FAILED", file=sys.stderr)
        failures += 1
    return failures


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    material, path = sys.argv[1], sys.argv[2]
    try:
        import aubio  # noqa: F401
    except ImportError:
        print("quality voice: python3-aubio missing, no voice scores", file=sys.stderr)
        return 0
    if known_answers():
        print("quality voice: the scoring missed a known answer, no voice scores", file=sys.stderr)
        return 1
    names_file = os.path.join(material, "voices.txt")
    if not os.path.exists(names_file):
        print("quality voice: no voices rendered, no voice scores", file=sys.stderr)
        return 0
    with open(names_file) as f:
        names = f.read().split()
    with open(path) as f:
        data = json.load(f)
    shifts = data["shifts"]
    inputs = {}
    for name in names:
        x = np.fromfile(os.path.join(material, f"voice_{name}.f32"), dtype=np.float32).astype(np.float64)
        f0, conf = track(x)
        t = np.arange(len(f0)) * HOP / RATE
        voiced = (conf >= CONFIDENCE) & (f0 >= 60) & (f0 <= 500) & (t >= 0.5)
        inputs[name] = (x, f0, voiced, t)
    floor = {}
    for key in shifts:
        ratio = 2.0 ** (float(key) / 12.0)
        errs = []
        for name, (x, f0, voiced, t) in inputs.items():
            y, exact = resample(x, ratio)
            g, _ = track(y)
            # Frame i's estimate belongs to the middle of its buffer,
            # (i + 1) HOP - BUF / 2; that instant of the input lies at 1/exact
            # of it in the resampled signal.
            centre = (np.arange(len(f0)) + 1) * HOP - BUF / 2
            j = (centre / exact + BUF / 2) / HOP - 1
            errs.append(errors(f0 * ratio, voiced, at_fraction(g, j)))
        floor[key] = summary(errs)
    data.setdefault("reference", {})["voice_tracker_floor"] = floor
    for shifter, scores in data["shifters"].items():
        voice = {}
        for key in shifts:
            ratio = 2.0 ** (float(key) / 12.0)
            errs, per = [], {}
            for name, (x, f0, voiced, t) in inputs.items():
                out = os.path.join(material, "out", f"voice_{name}__{shifter.replace(' ', '_')}__{key}.f32")
                if not os.path.exists(out):
                    continue
                g, _ = track(np.fromfile(out, dtype=np.float32))
                g = np.concatenate([g, np.zeros(max(0, len(f0) - len(g)))])[: len(f0)]
                e = errors(f0 * ratio, voiced, g)
                errs.append(e)
                per[name] = summary([e])["gross_pct"]
            if errs:
                voice[key] = summary(errs)
                voice[key]["gross_pct_by_voice"] = per
        if voice:
            scores["voice"] = voice
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    print(f"quality voice: {len(names)} voices scored into {path}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
