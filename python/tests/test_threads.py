"""Concurrency: shifters on different threads, and one shifter shared."""

import threading
import time

import numpy as np

import sorvane
from audio_checks import noise

# Two differently configured streams, so that any shared state shows.
JOBS = [
    # (sample rate, channels, semitones, block size, seed)
    (44100, 1, 5.0, 512, 10),
    (48000, 2, -7.0, 1000, 11),
]
SECONDS = 2.0


def _run(job, barrier=None, span=None):
    rate, channels, semitones, block, seed = job
    frames = int(SECONDS * rate)
    audio = noise((frames,) if channels == 1 else (frames, 2), seed=seed)
    with sorvane.Shifter(rate, channels) as shifter:
        if barrier is not None:
            barrier.wait()
        begin = time.perf_counter()
        out = [shifter.process(audio[i:i + block], semitones=semitones)
               for i in range(0, frames, block)]
        if span is not None:
            span.extend([begin, time.perf_counter()])
    return np.concatenate(out)


def test_two_shifters_in_two_threads_do_not_interfere():
    alone = [_run(job) for job in JOBS]
    barrier = threading.Barrier(len(JOBS))
    results, spans, errors = [None] * len(JOBS), [[] for _ in JOBS], []

    def worker(i):
        try:
            results[i] = _run(JOBS[i], barrier, spans[i])
        except BaseException as exc:  # reported below, not lost in the thread
            errors.append(exc)
            barrier.abort()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(JOBS))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    # The runs really overlapped in time (the native call releases the GIL).
    assert max(s[0] for s in spans) < min(s[1] for s in spans)
    for got, expected in zip(results, alone):
        np.testing.assert_array_equal(got, expected)


def test_close_from_another_thread_waits_for_a_running_block():
    rate = 44100
    audio = noise(8 * rate, seed=12)
    with sorvane.Shifter(rate, 1) as ref:
        expected = ref.process(audio, semitones=3.0)

    shifter = sorvane.Shifter(rate, 1)
    result = []
    thread = threading.Thread(target=lambda: result.append(shifter.process(audio, semitones=3.0)))
    thread.start()
    # The worker holds the shifter's lock for the whole native call (about
    # half a second here); close() then has to wait instead of freeing the
    # instance under it.
    deadline = time.monotonic() + 10.0
    while not shifter._lock.locked():
        assert time.monotonic() < deadline and thread.is_alive(), "worker never started"
        time.sleep(0.0005)
    shifter.close()
    thread.join()
    assert shifter.closed
    np.testing.assert_array_equal(result[0], expected)
