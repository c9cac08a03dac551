"""Signal generators and measurements shared by the tests."""

import numpy as np


def sine(frames, freq, rate, amp=0.5, phase=0.0):
    t = np.arange(frames) / rate
    return amp * np.sin(2 * np.pi * freq * t + phase)


def noise(shape, seed, amp=0.3):
    return amp * np.random.default_rng(seed).uniform(-1.0, 1.0, shape)


def frequency(signal, rate):
    """Frequency of the strongest partial, in Hz.

    Hann window, 4x zero padding and a parabola through the log magnitudes
    of the peak bin and its neighbours; on a clean 0.5 s tone the estimate is
    within 0.001 Hz, far below the tolerances the tests use.
    """
    signal = np.asarray(signal, dtype=np.float64)
    size = 1 << int(np.ceil(np.log2(4 * len(signal))))
    spectrum = np.abs(np.fft.rfft(signal * np.hanning(len(signal)), size))
    k = int(np.argmax(spectrum[1:-1])) + 1
    a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-30)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / size


def cents(measured, expected):
    return 1200.0 * np.log2(measured / expected)


def burst_edges(signal, rate):
    """Frames where a tone burst's 5 ms RMS envelope crosses half its
    steady level on the way up and on the way down."""
    width = int(0.005 * rate)
    power = np.convolve(np.asarray(signal, np.float64) ** 2, np.ones(width) / width, "same")
    envelope = np.sqrt(power)
    steady = np.median(envelope[envelope > 0.5 * envelope.max()])
    above = np.nonzero(envelope > 0.5 * steady)[0]
    return int(above[0]), int(above[-1])
