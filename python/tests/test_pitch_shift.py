"""Pitch accuracy, alignment, and pitch_shift() against streaming."""

import numpy as np
import pytest

import sorvane
import sorvane._shifter
from audio_checks import burst_edges, cents, frequency, noise, sine

# A wrong shift is off by 100 cents per semitone; the engine is within about
# 1.5 cents on steady tones.
MAX_CENTS = 3.0
# Phase-vocoder hops are 5 ms and more; a misplaced latency shows up as tens
# of milliseconds.
MAX_EDGE_MS = 2.5


def _tone_burst(rate, freq, channels):
    """0.3 s silence, 1 s tone, 0.5 s silence; stereo puts a fifth on the right."""
    frames = int(1.8 * rate)
    on = (np.arange(frames) >= int(0.3 * rate)) & (np.arange(frames) < int(1.3 * rate))
    columns = [sine(frames, freq * ratio, rate) * on for ratio in (1.0, 1.5)[:channels]]
    return np.stack(columns, axis=1) if channels == 2 else columns[0]


@pytest.mark.parametrize("semitones, freq, rate, channels", [
    (5.0, 440.0, 44100, 1),
    (-7.0, 440.0, 48000, 2),
    (12.0, 220.0, 44100, 1),
    (-12.0, 1000.0, 22050, 1),
])
def test_sine_comes_out_at_the_shifted_frequency_and_aligned(semitones, freq, rate, channels):
    audio = _tone_burst(rate, freq, channels)
    out = sorvane.pitch_shift(audio, rate, semitones)
    assert out.shape == audio.shape and out.dtype == np.float32

    ratio = 2.0 ** (semitones / 12.0)
    steady = slice(int(0.5 * rate), int(1.1 * rate))
    for ch in range(channels):
        x = audio if channels == 1 else audio[:, ch]
        y = out if channels == 1 else out[:, ch]
        expected = freq * (1.0, 1.5)[ch] * ratio
        assert abs(cents(frequency(y[steady], rate), expected)) < MAX_CENTS
        assert np.abs(y[steady]).max() == pytest.approx(0.5, rel=0.05)
        onset_x, offset_x = burst_edges(x, rate)
        onset_y, offset_y = burst_edges(y, rate)
        assert abs(onset_y - onset_x) * 1e3 / rate < MAX_EDGE_MS
        assert abs(offset_y - offset_x) * 1e3 / rate < MAX_EDGE_MS


@pytest.mark.parametrize("shape", [(20000,), (20000, 1), (20000, 2), (100, 2), (1,), (0,)])
def test_no_shift_returns_the_input_frame_for_frame(shape):
    # With the effect off the output is the dry path; once the latency is
    # removed it must equal the input exactly, the fade-in of the new
    # instance falling entirely into the discarded frames.
    audio = noise(shape, seed=4)
    out = sorvane.pitch_shift(audio, 16000, 0.0)
    assert out.shape == shape and out.dtype == np.float32
    np.testing.assert_array_equal(out, audio.astype(np.float32))


def test_no_shift_clips_to_full_scale_and_rounds_to_float32():
    # The output is float32 within -1 .. 1: beyond full scale the input is
    # clipped, and float64 detail below float32 precision is rounded away.
    audio = noise((5000, 2), seed=5, amp=1.5) + 1e-12
    out = sorvane.pitch_shift(audio, 16000, 0.0)
    assert np.abs(audio).max() > 1.0
    np.testing.assert_array_equal(out, np.clip(audio.astype(np.float32), -1.0, 1.0))
    assert not np.array_equal(out.astype(np.float64), np.clip(audio, -1.0, 1.0))


def _stream(audio, rate, semitones, block_sizes):
    """Streams audio plus a latency of silence through a Shifter in blocks of
    the given sizes (cycled) and drops the first latency frames."""
    channels = 1 if audio.ndim == 1 else audio.shape[1]
    with sorvane.Shifter(rate, channels) as shifter:
        latency = shifter.latency
        flush = np.zeros((latency,) + audio.shape[1:], audio.dtype)
        padded = np.concatenate([audio, flush])
        pieces, start, i = [], 0, 0
        while start < len(padded):
            size = block_sizes[i % len(block_sizes)]
            pieces.append(shifter.process(padded[start:start + size], semitones=semitones))
            start, i = start + size, i + 1
    return np.concatenate(pieces)[latency:]


@pytest.mark.parametrize("channels, semitones, block_sizes", [
    (1, 5.0, [512]),
    (1, -3.5, [1, 7, 300, 2048, 4999]),
    (2, 7.0, [4096]),
    (2, -12.0, [33, 2047, 2049, 10000]),
])
def test_pitch_shift_equals_streaming_with_latency_removed(channels, semitones, block_sizes):
    rate = 44100
    shape = (int(0.8 * rate),) if channels == 1 else (int(0.8 * rate), 2)
    audio = noise(shape, seed=5)
    offline = sorvane.pitch_shift(audio, rate, semitones)
    streamed = _stream(audio, rate, semitones, block_sizes)
    assert np.abs(offline).max() > 0.05
    np.testing.assert_array_equal(offline, streamed)


def test_long_blocks_are_split_without_seams(monkeypatch):
    audio = noise((30000, 2), seed=6)
    with sorvane.Shifter(44100, 2) as shifter:
        one_call = shifter.process(audio, semitones=4.0)
    offline = sorvane.pitch_shift(audio, 44100, 4.0)
    # Arrays longer than one int32-sized library call go through in pieces;
    # force the split at an awkward size.
    monkeypatch.setattr(sorvane._shifter, "_MAX_FRAMES_PER_CALL", 1001)
    with sorvane.Shifter(44100, 2) as shifter:
        np.testing.assert_array_equal(shifter.process(audio, semitones=4.0), one_call)
    np.testing.assert_array_equal(sorvane.pitch_shift(audio, 44100, 4.0), offline)
