#!/usr/bin/env python3
"""An independent check of the sine and harmonic-tone figures of
bench/quality.cpp, sharing none of its code.

Usage: crosscheck_purity.py LIBSORVANE.so [SHIFT ...]

Streams the same 440 Hz sine (and 196 Hz tone of 20 harmonics) through the
library with ctypes, 512-frame blocks at 48 kHz mono, aligned by pc_latency,
and over 1.0 to 2.5 s fits each sinusoid by linear least squares (numpy)
at a frequency found by scipy.optimize.minimize_scalar (bounded Brent, on
the offset from its start) on the residual, starting from a zero-padded FFT peak; the tone's partials are
refined one at a time against the others, in two rounds. Prints purity (dB)
and pitch error (cents) per shift.
"""
import ctypes
import sys

import numpy as np
from scipy.optimize import minimize_scalar

RATE, BLOCK = 48000, 512
A, N = 48000, 72000  # fit window: 1.0 s .. 2.5 s


def shifted(lib, x, semitones):
    inst = lib.pc_create(RATE, 1)
    lat = lib.pc_latency(inst)
    feed = np.concatenate([x, np.zeros(lat + RATE)]).astype(np.float32)
    out = np.zeros_like(feed)
    fp = ctypes.POINTER(ctypes.c_float)
    for at in range(0, len(feed), BLOCK):
        n = min(BLOCK, len(feed) - at)
        lib.pc_process(inst, feed[at:].ctypes.data_as(fp), out[at:].ctypes.data_as(fp), n,
                       ctypes.c_double(semitones), 0, ctypes.c_float(1.0))
    lib.pc_destroy(inst)
    return out[lat:lat + len(x)].astype(np.float64)


def basis(freqs):
    t = np.arange(A, A + N, dtype=np.float64)
    cols = []
    for f in freqs:
        ph = 2 * np.pi * np.mod(f * t / RATE, 1.0)
        cols += [np.cos(ph), np.sin(ph)]
    return np.stack(cols, axis=1)


def residual(y, freqs):
    m = basis(freqs)
    coef, *_ = np.linalg.lstsq(m, y, rcond=None)
    r = y - m @ coef
    return r, m @ coef


def peak(y, target, cents):
    pad = 1 << 21
    power = np.abs(np.fft.rfft(y * np.hanning(len(y)), pad)) ** 2
    hz = RATE / pad
    lo, hi = int(target * 2 ** (-cents / 1200) / hz), int(target * 2 ** (cents / 1200) / hz)
    k = lo + int(np.argmax(power[lo:hi + 1]))
    l, c, r = np.log(power[k - 1:k + 2])
    return (k + 0.5 * (l - r) / (l - 2 * c + r)) * hz


def refine(y, f0):
    # Searched as an offset from the start, so that Brent's tolerance (relative
    # to the variable) is far below 1e-9 Hz instead of 1e-5 Hz.
    res = minimize_scalar(lambda d: np.sum(residual(y, [f0 + d])[0] ** 2), bounds=(-0.2, 0.2),
                          method="bounded", options={"xatol": 1e-11})
    return f0 + res.x


def main():
    lib = ctypes.CDLL(sys.argv[1])
    lib.pc_create.restype = ctypes.c_void_p
    lib.pc_create.argtypes = [ctypes.c_int32, ctypes.c_int32]
    lib.pc_latency.argtypes = [ctypes.c_void_p]
    lib.pc_destroy.argtypes = [ctypes.c_void_p]
    lib.pc_process.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_float),
                               ctypes.c_int32, ctypes.c_double, ctypes.c_int32, ctypes.c_float]
    shifts = [float(s) for s in sys.argv[2:]] or [-12, -5, 3, 7, 12]
    t = np.arange(3 * RATE) / RATE
    sine = (0.5 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
    tone = sum((0.15 / h) * np.sin(2 * np.pi * 196 * h * t + 0.37 * h * h) for h in range(1, 21)).astype(np.float32)
    for s in shifts:
        ratio = 2 ** (s / 12)
        y = shifted(lib, sine, s)[A:A + N]
        f = refine(y, peak(y, 440 * ratio, 60))
        r, fit = residual(y, [f])
        sine_purity = 10 * np.log10(np.sum(fit ** 2) / np.sum(r ** 2))
        sine_cents = 1200 * np.log2(f / (440 * ratio))
        y = shifted(lib, tone, s)[A:A + N]
        targets = [196 * h * ratio for h in range(1, 21)]
        freqs = [peak(y, ft, 40) for ft in targets]
        for _ in range(2):
            m = basis(freqs)
            coef, *_ = np.linalg.lstsq(m, y, rcond=None)
            parts = [m[:, 2 * i:2 * i + 2] @ coef[2 * i:2 * i + 2] for i in range(len(freqs))]
            total = sum(parts)
            freqs = [refine(y - total + parts[i], freqs[i]) for i in range(len(freqs))]
        r, fit = residual(y, freqs)
        tone_purity = 10 * np.log10(np.sum(fit ** 2) / np.sum(r ** 2))
        worst = max(abs(1200 * np.log2(f / ft)) for f, ft in zip(freqs, targets))
        print(f"{s:+5g} st: sine purity {sine_purity:7.2f} dB, {sine_cents:+.4f} cents; "
              f"tone purity {tone_purity:7.2f} dB, largest partial error {worst:.3f} cents", flush=True)


if __name__ == "__main__":
    main()
