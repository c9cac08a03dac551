"""Every bad argument raises ValueError before anything reaches the library."""

import numpy as np
import pytest

import sorvane
from audio_checks import noise

RATE = 16000
N = 3000


@pytest.mark.parametrize("sample_rate, channels", [
    (7999, 1), (192001, 1), (0, 1), (-44100, 2),
    (44100.0, 1), ("44100", 1), (None, 1), (True, 1),
    (44100, 0), (44100, 3), (44100, -1), (44100, 1.0), (44100, "2"), (44100, True),
])
def test_bad_constructor_arguments(sample_rate, channels):
    with pytest.raises(ValueError):
        sorvane.Shifter(sample_rate, channels)


BAD_PROCESS_CALLS = {
    # (channels, block, keyword arguments)
    "stereo block to a mono shifter": (1, np.zeros((N, 2)), {}),
    "1-D block to a stereo shifter": (2, np.zeros(N), {}),
    "three columns": (2, np.zeros((N, 3)), {}),
    "3-D block": (1, np.zeros((N, 1, 1)), {}),
    "0-D block": (1, np.float32(0.0), {}),
    "int16 samples": (1, np.zeros(N, np.int16), {}),
    "complex samples": (1, np.zeros(N, np.complex64), {}),
    "bool samples": (1, np.zeros(N, bool), {}),
    "strings": (1, ["a", "b"], {}),
    "ragged list": (2, [[0.0, 0.0], [0.0]], {}),
    "NaN pitch": (1, np.zeros(N), {"semitones": float("nan")}),
    "infinite pitch": (1, np.zeros(N), {"semitones": float("inf")}),
    "minus infinite pitch": (2, np.zeros((N, 2)), {"semitones": -np.inf}),
    "pitch as text": (1, np.zeros(N), {"semitones": "5"}),
    "complex pitch": (1, np.zeros(N), {"semitones": 1j}),
    "no pitch": (1, np.zeros(N), {"semitones": None}),
    "pitch too large for a float": (1, np.zeros(N), {"semitones": 10**400}),
    "pitch too small for a float": (2, np.zeros((N, 2)), {"semitones": -10**400}),
    "NaN level": (1, np.zeros(N), {"level": np.float32("nan")}),
    "infinite level": (2, np.zeros((N, 2)), {"level": float("inf")}),
    "level as text": (1, np.zeros(N), {"level": "1"}),
    "level too large for a float": (1, np.zeros(N), {"level": 10**400}),
    "bypass as text": (1, np.zeros(N), {"bypass": "yes"}),
}


@pytest.mark.parametrize("name", sorted(BAD_PROCESS_CALLS))
def test_bad_process_arguments_leave_the_stream_untouched(name):
    channels, block, kwargs = BAD_PROCESS_CALLS[name]
    shape = (N,) if channels == 1 else (N, 2)
    first, second = noise(shape, seed=7), noise(shape, seed=8)
    with sorvane.Shifter(RATE, channels) as shifter, sorvane.Shifter(RATE, channels) as ref:
        shifter.process(first, semitones=5.0)
        with pytest.raises(ValueError):
            shifter.process(block, **kwargs)
        # Had the bad call reached the engine (or changed pitch, level or
        # bypass state), this output would differ from the undisturbed one.
        after = shifter.process(second, semitones=5.0)
        ref.process(first, semitones=5.0)
        np.testing.assert_array_equal(after, ref.process(second, semitones=5.0))


@pytest.mark.parametrize("audio, sample_rate, semitones", [
    (np.zeros((N, 3)), RATE, 5.0),
    (np.zeros((N, 2, 1)), RATE, 5.0),
    (np.zeros(N, np.int32), RATE, 5.0),
    (np.zeros(N), 4000, 5.0),
    (np.zeros(N), 48000.0, 5.0),
    (np.zeros(N), RATE, float("nan")),
    (np.zeros(N), RATE, "up"),
    pytest.param(np.zeros(N), RATE, 10**400, id="pitch too large for a float"),
])
def test_bad_pitch_shift_arguments(audio, sample_rate, semitones):
    with pytest.raises(ValueError):
        sorvane.pitch_shift(audio, sample_rate, semitones)

