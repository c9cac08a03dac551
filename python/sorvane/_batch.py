"""shift_batch(): many examples at once, spread over threads.

Every example goes through its own new instance in exactly the calls
pitch_shift() makes, so each output is bit for bit that of pitch_shift() on
the example alone, whatever the thread count and whichever thread took it. The
native calls release the GIL; the threads take the next example as they
finish one, so unequal lengths still keep every thread busy.
"""

import numbers
import os
import threading

import numpy as np

from . import _native
from ._shifter import _MAX_FRAMES_PER_CALL, _finite, _integer, _sample_rate


def usable_cpus():
    """The CPUs this process may run on (its affinity mask), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # no affinity call on this platform
        return max(1, os.cpu_count() or 1)


def _thread_count(threads, examples):
    if threads is None:
        threads = usable_cpus()
    else:
        threads = _integer("threads", threads)
        if threads < 1:
            raise ValueError("threads must be 1 or more, got %d" % threads)
    return max(1, min(threads, examples))


def _semitones_per_example(semitones, count):
    """One float per example, each finite; a number applies to all."""
    if isinstance(semitones, numbers.Real) and not isinstance(semitones, (bool, np.bool_)):
        return [_finite("semitones", semitones)] * count
    try:
        values = np.asarray(semitones)
    except Exception as exc:
        raise ValueError("semitones must be a number or one number per example: %s" % exc) from None
    if values.ndim != 1 or values.dtype.kind not in "iuf":
        raise ValueError("semitones must be a number or a 1-D sequence of numbers, got %s"
                         % ("shape %s" % (values.shape,) if values.ndim != 1 else "dtype %s" % values.dtype))
    if len(values) != count:
        raise ValueError("semitones has %d values for %d examples" % (len(values), count))
    result = []
    for i, value in enumerate(values.tolist()):
        try:
            result.append(_finite("semitones", value))
        except ValueError:
            raise ValueError("semitones[%d] must be finite, got %r" % (i, value)) from None
    return result


def _check_samples(name, array):
    """Float samples, every one finite: a NaN in training data is a fault to
    report, not something to turn into silence unseen."""
    if array.dtype.kind != "f":
        raise ValueError("%s must hold floating-point samples (-1 .. 1), got dtype %s"
                         % (name, array.dtype))
    if array.size and not np.isfinite(array).all():
        bad = np.argwhere(~np.isfinite(array))[0]
        raise ValueError("%s holds a non-finite sample at %s" % (name, tuple(int(i) for i in bad)))


def _example_layout(name, array):
    """(frames, channels) of one example shaped (frames,), (frames, 1) or (frames, 2)."""
    if array.ndim == 1:
        return array.shape[0], 1
    if array.ndim == 2 and array.shape[1] in (1, 2):
        return array.shape
    raise ValueError("%s must be shaped (frames,), (frames, 1) or (frames, 2), got shape %s"
                     % (name, array.shape))


class _Job:
    """One example: its samples in, the array its output goes to, its pitch."""
    __slots__ = ("source", "target", "channels", "semitones")

    def __init__(self, source, target, channels, semitones):
        self.source, self.target, self.channels, self.semitones = source, target, channels, semitones


def _shift_into(lib, rate, job, scratch):
    """Shifts job.source into job.target (both (frames, channels) views).

    Exactly pitch_shift()'s calls: the example followed by a latency of
    silence, in one float32 buffer processed in place in the same pieces,
    the first latency frames of output dropped. Other pieces would give the
    same sound but, after a digital silence of 0.32 s or more, not always
    the same samples. The buffer is the thread's own and reused, so the
    only copies are the example into it and the result out of it.
    """
    channels = job.channels
    shifter = lib.pc_create(rate, channels)
    if not shifter:
        raise MemoryError("pc_create failed for sample_rate=%d, channels=%d" % (rate, channels))
    try:
        latency = lib.pc_latency(shifter)
        source = job.source.reshape(-1, channels)
        frames = source.shape[0]
        total = frames + latency
        buffer = scratch.get("buffer")
        if buffer is None or buffer.size < total * channels:
            buffer = scratch["buffer"] = np.empty(total * channels, np.float32)
        padded = buffer[:total * channels].reshape(total, channels)
        padded[:frames] = source  # rounded to float32 as pitch_shift() rounds it
        padded[frames:] = 0.0
        for start in range(0, total, _MAX_FRAMES_PER_CALL):
            stop = min(total, start + _MAX_FRAMES_PER_CALL)
            pointer = padded[start:stop].ctypes.data_as(_native.FloatPtr)
            _native.check_process(lib.pc_process(shifter, pointer, pointer, stop - start, job.semitones, 0, 1.0))
        job.target.reshape(-1, channels)[:] = padded[latency:]
    finally:
        lib.pc_destroy(shifter)


def run_jobs(jobs, rate, threads):
    """Runs every job, on up to 'threads' threads; re-raises the first error."""
    lib = _native.library()
    threads = _thread_count(threads, len(jobs))
    if threads == 1:
        scratch = {}
        for job in jobs:
            _shift_into(lib, rate, job, scratch)
        return
    lock = threading.Lock()
    state = {"next": 0, "error": None}

    def worker():
        scratch = {}
        while True:
            with lock:
                i = state["next"]
                if i >= len(jobs) or state["error"] is not None:
                    return
                state["next"] = i + 1
            try:
                _shift_into(lib, rate, jobs[i], scratch)
            except BaseException as exc:  # handed to the caller below
                with lock:
                    if state["error"] is None:
                        state["error"] = exc
                return

    pool = [threading.Thread(target=worker, name="sorvane-batch-%d" % n, daemon=True)
            for n in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    if state["error"] is not None:
        raise state["error"]


def shift_batch(audio, sample_rate, semitones, *, threads=None):
    """Shifts the pitch of many examples at once; each result equals
    pitch_shift() of that example, bit for bit, for any thread count.

    audio:      an array shaped (batch, frames) for mono or
                (batch, frames, channels) with 1 or 2 channels; or a list of
                arrays of any lengths, each shaped as pitch_shift() takes it
                ((frames,), (frames, 1) or (frames, 2)). Float samples.
    semitones:  one number for all, or one per example (a sequence or a
                1-D array); clamped to -12 .. 12.
    threads:    how many threads to use; default all usable CPUs.

    Returns a float32 array of the input's shape, or a list of float32
    arrays of the examples' shapes, each aligned as pitch_shift() aligns it.
    Raises ValueError before any work for a bad shape, non-float or
    non-finite samples, a semitones list of the wrong length or a
    non-finite pitch, naming the example.
    """
    rate = _sample_rate(sample_rate)
    if isinstance(audio, (list, tuple)):
        arrays, channels = [], []
        for i, example in enumerate(audio):
            name = "audio[%d]" % i
            try:
                array = np.asarray(example)
            except Exception as exc:
                raise ValueError("%s must be an array of samples: %s" % (name, exc)) from None
            channels.append(_example_layout(name, array)[1])
            _check_samples(name, array)
            arrays.append(array)
        pitches = _semitones_per_example(semitones, len(arrays))
        threads = _thread_count(threads, len(arrays))
        outputs = [np.empty(a.shape, np.float32) for a in arrays]
        jobs = [_Job(a, o, c, p) for a, o, c, p in zip(arrays, outputs, channels, pitches)]
        run_jobs(jobs, rate, threads)
        return outputs

    try:
        batch = np.asarray(audio)
    except Exception as exc:
        raise ValueError("audio must be an array or a list of arrays: %s" % exc) from None
    if batch.ndim == 2:
        batch = batch[:, :, np.newaxis]
        out = np.empty(batch.shape[:2], np.float32)
        shift_array(batch, out[:, :, np.newaxis], rate, semitones, threads, "(batch, frames)")
        return out
    out = np.empty(batch.shape, np.float32) if batch.ndim == 3 else None
    shift_array(batch, out, rate, semitones, threads, "(batch, frames)")
    return out


def shift_array(batch, out, rate, semitones, threads, mono_shape):
    """Shifts batch (batch, frames, channels) into out, a float32 array of its
    shape. batch may have any float dtype and strides."""
    if not (batch.ndim == 3 and batch.shape[2] in (1, 2)):
        raise ValueError("audio must be shaped %s or (batch, frames, channels) with 1"
                         " or 2 channels, or be a list of examples; got shape %s" % (mono_shape, batch.shape,))
    channels = batch.shape[2]
    if batch.dtype.kind != "f":
        raise ValueError("audio must hold floating-point samples (-1 .. 1), got dtype %s" % batch.dtype)
    for i in range(batch.shape[0]):  # one example at a time: no mask as large as the batch
        if batch[i].size and not np.isfinite(batch[i]).all():
            _check_samples("audio[%d]" % i, batch[i])
    pitches = _semitones_per_example(semitones, batch.shape[0])
    threads = _thread_count(threads, batch.shape[0])
    assert out.shape == batch.shape and out.dtype == np.float32
    run_jobs([_Job(batch[i], out[i], channels, pitches[i]) for i in range(batch.shape[0])], rate, threads)
