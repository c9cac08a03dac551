"""shift_batch(): every example equals pitch_shift() of it, at any thread count."""

import threading

import numpy as np
import pytest

import sorvane
import sorvane._batch
import sorvane._shifter
from audio_checks import noise

RATE = 16000
# The latency at 16 kHz is 2560 frames: examples shorter than it, exactly
# that long and longer all take different pieces of the stream.
LATENCY = 2560
THREAD_COUNTS = [1, 2, sorvane.usable_cpus()]


def _expected(examples, semitones):
    return [sorvane.pitch_shift(x, RATE, s) for x, s in zip(examples, semitones)]


@pytest.mark.parametrize("threads", THREAD_COUNTS)
@pytest.mark.parametrize("channels", [None, 1, 2])
def test_array_batch_equals_single_calls(threads, channels):
    shape = (7, 9000) if channels is None else (7, 9000, channels)
    audio = noise(shape, seed=1)
    semitones = np.linspace(-4.0, 4.0, 7)
    out = sorvane.shift_batch(audio, RATE, semitones, threads=threads)
    assert out.shape == shape and out.dtype == np.float32
    for got, want in zip(out, _expected(audio, semitones)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("threads", THREAD_COUNTS)
def test_list_of_lengths_and_layouts_equals_single_calls(threads):
    lengths = [0, 1, LATENCY - 1, LATENCY, LATENCY + 1, 20000, 3 * LATENCY + 17]
    layouts = [(), (1,), (2,)]
    examples = [noise((n,) + layouts[i % 3], seed=10 + i).astype([np.float64, np.float32][i % 2])
                for i, n in enumerate(lengths)]
    semitones = [3.0, -12.0, 0.0, 7.5, -0.25, 12.0, -5.0]
    out = sorvane.shift_batch(examples, RATE, semitones, threads=threads)
    assert isinstance(out, list) and len(out) == len(examples)
    for x, got, want in zip(examples, out, _expected(examples, semitones)):
        assert got.shape == x.shape and got.dtype == np.float32
        np.testing.assert_array_equal(got, want)


def test_digital_silence_inside_examples_keeps_the_bits():
    # After 0.32 s or more of digital silence, feeding the stream in other
    # pieces than pitch_shift() does gives the same sound in other samples;
    # shift_batch must make the same calls.
    rng = np.random.default_rng(21)
    examples = []
    for i in range(8):
        x = noise((int(rng.integers(20000, 60000)),) + ((2,) if i % 2 else ()), seed=30 + i)
        gap = int(rng.integers(0, len(x) // 2))
        x[gap:gap + int(rng.integers(6000, 16000))] = 0.0
        examples.append(x)
    semitones = rng.uniform(-4.0, 4.0, len(examples))
    for got, want in zip(sorvane.shift_batch(examples, RATE, semitones, threads=3), _expected(examples, semitones)):
        np.testing.assert_array_equal(got, want)


def test_long_examples_are_split_without_seams(monkeypatch):
    examples = [noise((6000, 2), seed=3), noise(1500, seed=4)]
    want = _expected(examples, [4.0, -4.0])
    monkeypatch.setattr(sorvane._batch, "_MAX_FRAMES_PER_CALL", 1001)
    for got, expected in zip(sorvane.shift_batch(examples, RATE, [4.0, -4.0], threads=2), want):
        np.testing.assert_array_equal(got, expected)


def test_one_pitch_for_all_and_strided_input():
    audio = noise((4, 12000, 2), seed=5)[:, ::2, ::-1]  # not contiguous
    out = sorvane.shift_batch(audio, RATE, -2.0, threads=3)
    for got, want in zip(out, _expected(audio, [-2.0] * 4)):
        np.testing.assert_array_equal(got, want)


def test_the_work_really_runs_on_several_threads(monkeypatch):
    seen = set()
    original = sorvane._batch._shift_into

    def spy(*args):
        seen.add(threading.get_ident())
        original(*args)

    monkeypatch.setattr(sorvane._batch, "_shift_into", spy)
    sorvane.shift_batch(noise((12, 20000), seed=6), RATE, 1.0, threads=3)
    assert len(seen) == 3


def test_default_uses_the_usable_cpus(monkeypatch):
    counts = []
    monkeypatch.setattr(sorvane._batch, "run_jobs",
                        lambda jobs, rate, threads: counts.append(threads))
    sorvane.shift_batch(np.zeros((64, 10)), RATE, 0.0)
    sorvane.shift_batch(np.zeros((2, 10)), RATE, 0.0)
    assert counts == [min(64, sorvane.usable_cpus()), min(2, sorvane.usable_cpus())]


def test_empty_batch():
    assert sorvane.shift_batch(np.zeros((0, 100)), RATE, 1.0).shape == (0, 100)
    assert sorvane.shift_batch([], RATE, []) == []


NAN = float("nan")
BAD_BATCHES = {
    # name: (audio, semitones, words the message must hold)
    "1-D array": (np.zeros(100), 1.0, "shaped"),
    "three channels": (np.zeros((2, 100, 3)), 1.0, "shaped"),
    "4-D array": (np.zeros((2, 100, 1, 1)), 1.0, "shaped"),
    "int16 samples": (np.zeros((2, 100), np.int16), 1.0, "floating-point"),
    "int16 example in a list": ([np.zeros(100), np.zeros(100, np.int16)], 1.0, "audio[1]"),
    "3-D example in a list": ([np.zeros((100, 2, 1))], 1.0, "audio[0]"),
    "stereo example with three columns": ([np.zeros((10, 2)), np.zeros((10, 3))], 1.0, "audio[1]"),
    "NaN sample": (np.stack([np.zeros(100), np.r_[np.zeros(50), NAN, np.zeros(49)]]), 1.0, "audio[1]"),
    "infinite sample in a list": ([np.zeros(9), np.zeros(9), np.full(9, np.inf)], 1.0, "audio[2]"),
    "too few pitches": (np.zeros((3, 100)), [1.0, 2.0], "2 values for 3 examples"),
    "too many pitches": ([np.zeros(9)], [1.0, 2.0], "2 values for 1 examples"),
    "NaN pitch": (np.zeros((3, 100)), [1.0, NAN, 2.0], "semitones[1]"),
    "NaN pitch for all": (np.zeros((3, 100)), NAN, "finite"),
    "pitch as text": (np.zeros((3, 100)), "5", "semitones"),
    "2-D pitches": (np.zeros((2, 100)), [[1.0], [2.0]], "semitones"),
    "pitches as text": (np.zeros((2, 100)), ["1", "2"], "semitones"),
}


@pytest.mark.parametrize("name", sorted(BAD_BATCHES))
def test_bad_input_raises_before_any_work(name, monkeypatch):
    audio, semitones, words = BAD_BATCHES[name]
    calls = []
    monkeypatch.setattr(sorvane._batch, "run_jobs", lambda *args: calls.append(args))
    with pytest.raises(ValueError, match=words.replace("[", r"\[").replace("]", r"\]")):
        sorvane.shift_batch(audio, RATE, semitones)
    assert not calls


@pytest.mark.parametrize("kwargs", [{"threads": 0}, {"threads": -1}, {"threads": 1.5}, {"threads": True}])
def test_bad_thread_counts(kwargs):
    with pytest.raises(ValueError, match="threads"):
        sorvane.shift_batch(np.zeros((2, 100)), RATE, 1.0, **kwargs)


def test_bad_sample_rate():
    with pytest.raises(ValueError, match="sample_rate"):
        sorvane.shift_batch(np.zeros((2, 100)), 4000, 1.0)


def test_an_engine_failure_in_one_worker_reaches_the_caller(monkeypatch):
    original = sorvane._batch._shift_into

    def failing(lib, rate, job, scratch):
        if job.semitones == 3.0:
            raise RuntimeError("pc_process failed with code -2 (engine failure)")
        original(lib, rate, job, scratch)

    monkeypatch.setattr(sorvane._batch, "_shift_into", failing)
    with pytest.raises(RuntimeError, match="engine failure"):
        sorvane.shift_batch(np.zeros((6, 100)), RATE, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], threads=2)
