"""Shifter: array shapes, dtypes and layouts, channel mapping, latency, level
and the life cycle of the native instance."""

import copy
import gc
import os
import pickle

import numpy as np
import pytest

import sorvane
from audio_checks import noise, sine

RATE = 16000
LATENCY = 2560  # floor(0.16 * 16000)
RAMP = int(0.025 * RATE)  # fade-in of a new instance, in output frames


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16])
@pytest.mark.parametrize("channels, shape", [
    (1, (300,)), (1, (300, 1)), (2, (300, 2)), (1, (0,)), (2, (0, 2)),
])
def test_output_has_the_input_shape_as_float32(channels, shape, dtype):
    with sorvane.Shifter(RATE, channels) as shifter:
        out = shifter.process(np.full(shape, 0.25, dtype), semitones=3.0)
    assert out.shape == shape
    assert out.dtype == np.float32
    assert out.flags.c_contiguous


def _strided_views():
    base = noise((LATENCY + 3000, 3), seed=1)
    return {
        "mono column": (1, base[:, 1]),
        "mono (frames, 1) column": (1, base[:, 2:3]),
        "mono every other frame": (1, noise(2 * (LATENCY + 3000), seed=2)[::2]),
        "mono reversed float32": (1, noise(LATENCY + 3000, seed=3).astype(np.float32)[::-1]),
        "stereo Fortran order": (2, np.asfortranarray(base[:, :2])),
        "stereo columns 0 and 2": (2, base[:, ::2]),
    }


@pytest.mark.parametrize("name", sorted(_strided_views()))
def test_non_contiguous_block_gives_the_same_output_as_a_contiguous_copy(name):
    channels, view = _strided_views()[name]
    before = view.copy()
    contiguous = np.ascontiguousarray(view, dtype=np.float32)
    with sorvane.Shifter(RATE, channels) as a, sorvane.Shifter(RATE, channels) as b:
        got = a.process(view, semitones=4.0)
        expected = b.process(contiguous, semitones=4.0)
    np.testing.assert_array_equal(view, before)  # the input is not written
    assert np.abs(expected[LATENCY + RAMP:]).max() > 0.05  # the engine produced sound
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("order", ["C", "F"])
def test_stereo_columns_are_left_and_right_delayed_by_latency(order):
    frames = LATENCY + 2000
    block = np.stack([sine(frames, 300.0, RATE), sine(frames, 700.0, RATE, amp=0.25)], axis=1)
    block = np.asarray(block, dtype=np.float32, order=order)
    with sorvane.Shifter(RATE, 2) as shifter:
        out = shifter.process(block, bypass=True)
    # Past the fade-in, the bypassed output is exactly the delayed input.
    np.testing.assert_allclose(out[LATENCY:], block[:frames - LATENCY], rtol=0, atol=1e-6)
    np.testing.assert_array_equal(out[:LATENCY - RAMP], 0.0)


@pytest.mark.parametrize("rate, channels, latency", [
    (8000, 1, 1280), (44100, 2, 7056), (48000, 1, 7680), (192000, 2, 30720),
])
def test_latency_is_the_delay_of_the_dry_path(rate, channels, latency):
    at = 3000
    block = np.zeros((at + latency + 100, channels), np.float32)
    block[at, :] = 0.5
    with sorvane.Shifter(rate, channels) as shifter:
        assert shifter.latency == latency
        out = shifter.process(block, bypass=True)
    assert np.argmax(np.abs(out[:, 0])) == at + latency
    assert out[at + latency, channels - 1] == pytest.approx(0.5, abs=1e-6)


@pytest.mark.parametrize("level, gain", [
    (1.0, 1.0), (0.5, 0.5), (0.0, 0.0), (3.0, 1.0), (-1.0, 0.0), (1e300, 1.0),
])
def test_level_scales_the_output_and_is_clamped(level, gain):
    frames = LATENCY + 4000
    block = sine(frames, 250.0, RATE).astype(np.float32)
    with sorvane.Shifter(RATE, 1) as shifter:
        out = shifter.process(block, bypass=True, level=level)
    # The level ramp (at most 25 ms) has ended well before LATENCY frames.
    np.testing.assert_allclose(out[LATENCY:], gain * block[:frames - LATENCY], rtol=0, atol=1e-6)


def test_close_is_idempotent_and_a_closed_shifter_refuses_work():
    shifter = sorvane.Shifter(RATE, 1)
    with shifter:
        assert not shifter.closed
    assert shifter.closed
    shifter.close()
    with pytest.raises(ValueError, match="closed"):
        shifter.process(np.zeros(10, np.float32))
    with pytest.raises(ValueError, match="closed"):
        with shifter:
            pass
    with pytest.raises(ValueError, match="closed"):
        shifter.latency
    assert "closed" in repr(shifter)


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, pickle.dumps])
def test_a_shifter_cannot_be_duplicated(duplicate):
    # A duplicate would share the native instance and free it twice.
    with sorvane.Shifter(RATE, 1) as shifter:
        with pytest.raises(TypeError):
            duplicate(shifter)


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("release", ["garbage collection", "close"])
def test_native_memory_is_released(release):
    # Each 192 kHz stereo instance holds about 4 MB; 60 leaked ones would
    # add some 240 MB, while freed ones are reused by the allocator.
    sorvane.Shifter(192000, 2).process(np.zeros((64, 2)))
    gc.collect()
    start = _resident_bytes()
    for _ in range(60):
        shifter = sorvane.Shifter(192000, 2)
        shifter.process(np.zeros((64, 2)), semitones=2.0)
        if release == "close":
            shifter.close()
        del shifter
    gc.collect()
    assert _resident_bytes() - start < 40e6
