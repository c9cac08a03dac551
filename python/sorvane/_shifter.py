"""The Shifter class and the offline pitch_shift() helper."""

import math
import numbers
import threading
import weakref

import numpy as np

from . import _native

# The limits of include/sorvane.h (SORVANE_MIN_SAMPLE_RATE and the others),
# checked here before a call so that errors name the argument;
# tests/test_limits.py keeps this copy equal to the header's.
MIN_SAMPLE_RATE = 8000
MAX_SAMPLE_RATE = 192000
MIN_CHANNELS = 1
MAX_CHANNELS = 2
MAX_SEMITONES = 12.0

# pc_process takes an int32 frame count; longer arrays go through in pieces,
# which gives the same output because the instance is a stream.
_MAX_FRAMES_PER_CALL = 1 << 20


def _integer(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ValueError("%s must be an integer, got %r" % (name, value))
    return int(value)


def _finite(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError("%s must be a real number, got %r" % (name, value))
    try:
        value = float(value)
    except OverflowError:  # an int or Fraction beyond the float range
        raise ValueError("%s must be finite, got a number too large for a float" % name) from None
    if not math.isfinite(value):
        raise ValueError("%s must be finite, got %r" % (name, value))
    return value


def _sample_rate(value):
    rate = _integer("sample_rate", value)
    if not MIN_SAMPLE_RATE <= rate <= MAX_SAMPLE_RATE:
        raise ValueError("sample_rate must be %d to %d Hz, got %d"
                         % (MIN_SAMPLE_RATE, MAX_SAMPLE_RATE, rate))
    return rate


def _channels(value):
    channels = _integer("channels", value)
    if not MIN_CHANNELS <= channels <= MAX_CHANNELS:
        raise ValueError("channels must be 1 (mono) or 2 (stereo), got %d" % channels)
    return channels


def _audio_array(name, value):
    """Returns value as a numpy array of floating-point samples."""
    try:
        array = np.asarray(value)
    except Exception as exc:  # ragged lists and other non-arrays
        raise ValueError("%s must be an array of samples: %s" % (name, exc)) from None
    if array.dtype.kind != "f":
        raise ValueError("%s must hold floating-point samples (-1 .. 1), got dtype %s"
                         % (name, array.dtype))
    return array


def _check_layout(name, array, channels):
    if channels == 1 and array.ndim == 1:
        return
    if array.ndim == 2 and array.shape[1] == channels:
        return
    expected = "(frames,) or (frames, 1)" if channels == 1 else "(frames, 2)"
    raise ValueError("%s must be shaped %s for %d channel(s), got shape %s"
                     % (name, expected, channels, array.shape))


class Shifter:
    """One real-time pitch shifter for one mono or stereo stream.

    Blocks of any length go in and blocks of the same length come out, the
    pitch moved by up to 12 semitones while the duration stays the same. The
    output lags the input by ``latency`` frames on both the processed and the
    bypassed path. A new instance fades in from silence over its first 25 ms;
    switching the effect on or off cross-fades over 25 ms, and a new level is
    reached by a ramp of at most 25 ms.

    The shifter owns native memory: release it with ``close()`` or a ``with``
    block; otherwise it is released when the object is garbage-collected.
    Calls on one Shifter are serialised by a lock, so sharing one between
    threads is safe (if rarely useful); different Shifters run in parallel,
    since the native call releases the GIL.
    """

    def __init__(self, sample_rate, channels=1):
        self._handle = None
        self._finalizer = None
        self.sample_rate = _sample_rate(sample_rate)
        self.channels = _channels(channels)
        lib = _native.library()
        handle = lib.pc_create(self.sample_rate, self.channels)
        if not handle:
            raise MemoryError("pc_create failed for sample_rate=%d, channels=%d"
                              % (self.sample_rate, self.channels))
        self._lib = lib
        self._handle = handle
        self._lock = threading.Lock()
        self._finalizer = weakref.finalize(self, lib.pc_destroy, handle)
        self._latency = int(lib.pc_latency(handle))

    @property
    def latency(self):
        """Delay from an input frame to the output frame carrying it, in frames.

        Raises ``ValueError`` once the shifter is closed, like every other use.
        """
        if self._handle is None:
            raise ValueError("the Shifter is closed")
        return self._latency

    @property
    def closed(self):
        return self._handle is None

    def close(self):
        """Frees the native instance. Calling it again does nothing."""
        if self._finalizer is None:
            return
        with self._lock:
            self._handle = None
            self._finalizer()

    def __enter__(self):
        if self._handle is None:
            raise ValueError("the Shifter is closed")
        return self

    def __exit__(self, *exc):
        self.close()

    def __reduce__(self):
        # A copy would share the native instance and free it twice.
        raise TypeError("a Shifter holds a native instance and cannot be copied or pickled")

    def __repr__(self):
        state = "closed" if self.closed else "latency=%d" % self._latency
        return "Shifter(sample_rate=%d, channels=%d, %s)" % (
            self.sample_rate, self.channels, state)

    def process(self, block, semitones=0.0, bypass=False, level=1.0):
        """Processes one block and returns the output block.

        block:     float samples shaped (frames,) or (frames, 1) for mono and
                   (frames, 2) for stereo; any float dtype and memory layout
                   (converted to contiguous float32 when needed). Infinite and
                   NaN samples count as silence.
        semitones: pitch change, positive is up; clamped to -12 .. 12. Below
                   1e-5 in magnitude the effect is off, as with bypass.
        bypass:    True passes the input through, delayed by ``latency``.
        level:     output gain, clamped to 0 .. 1.

        Returns a new float32 array of the block's shape, every sample finite
        and within -1 .. 1. Raises ValueError for a bad argument before
        anything reaches the library, so the stream state is unchanged then.
        """
        semitones = _finite("semitones", semitones)
        # Clamped here as the library would, so that a huge finite level
        # does not overflow the library's float argument to infinity.
        level = min(max(_finite("level", level), 0.0), 1.0)
        if not isinstance(bypass, (bool, np.bool_, numbers.Integral)):
            raise ValueError("bypass must be True or False, got %r" % (bypass,))
        array = _audio_array("block", block)
        _check_layout("block", array, self.channels)
        data = np.ascontiguousarray(array, dtype=np.float32)
        out = np.empty(data.shape, dtype=np.float32)
        self._run(data, out, semitones, bool(bypass), level)
        return out

    def _run(self, data, out, semitones, bypass, level):
        """Runs pc_process over C-contiguous float32 arrays (out may be data)."""
        with self._lock:
            if self._handle is None:
                raise ValueError("the Shifter is closed")
            frames = data.shape[0]
            for start in range(0, frames, _MAX_FRAMES_PER_CALL):
                stop = min(frames, start + _MAX_FRAMES_PER_CALL)
                rc = self._lib.pc_process(
                    self._handle,
                    data[start:stop].ctypes.data_as(_native.FloatPtr),
                    out[start:stop].ctypes.data_as(_native.FloatPtr),
                    stop - start, semitones, int(bypass), level)
                _native.check_process(rc)


def pitch_shift(audio, sample_rate, semitones):
    """Shifts the pitch of a whole recording; returns a new float32 array.

    audio is shaped (frames,) or (frames, 1) for mono and (frames, 2) for
    stereo, any float dtype and layout. The result has the same shape and is
    aligned with the input: the shifter's latency is removed at the start and
    the end is flushed with silence, so nothing is cut off and every event
    stays at its time. semitones is clamped to -12 .. 12.

    With semitones=0 the result is the input as float32 samples, clipped to
    -1 .. 1: equal to the input only where it lies within -1 .. 1, and only
    to float32 precision.
    """
    semitones = _finite("semitones", semitones)
    array = _audio_array("audio", audio)
    if array.ndim == 1:
        channels = 1
    elif array.ndim == 2 and array.shape[1] in (1, 2):
        channels = array.shape[1]
    else:
        raise ValueError("audio must be shaped (frames,), (frames, 1) or (frames, 2),"
                         " got shape %s" % (array.shape,))
    rate = _sample_rate(sample_rate)
    frames = array.shape[0]
    with Shifter(rate, channels) as shifter:
        latency = shifter.latency
        padded = np.zeros((frames + latency,) + array.shape[1:], dtype=np.float32)
        padded[:frames] = array
        shifter._run(padded, padded, semitones, False, 1.0)
    return padded[latency:]
