"""Sorvane: real-time pitch shifting for numpy audio.

    import sorvane
    shifted = sorvane.pitch_shift(audio, 44100, 5.0)      # a whole recording

    with sorvane.Shifter(48000, channels=2) as shifter:    # a stream
        out = shifter.process(block, semitones=-3.0)

    shifted = sorvane.shift_batch(clips, 16000, semitones)  # a batch, on every CPU

Samples are floats in -1 .. 1, shaped (frames,) for mono or (frames, 2) for
stereo. The native library is found through SORVANE_LIBRARY, next to this
package, or on the system's library path.
"""

from ._native import LibraryNotFoundError, library_path
from ._batch import shift_batch, usable_cpus
from ._shifter import MAX_SEMITONES, Shifter, pitch_shift

__version__ = "1.0.0"


def __getattr__(name):
    # sorvane.torch and sorvane.dask need packages the core does not; they
    # are imported on first use, so `import sorvane` works without them.
    if name in ("torch", "dask"):
        import importlib
        return importlib.import_module("." + name, __name__)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))

__all__ = ["Shifter", "pitch_shift", "shift_batch", "usable_cpus", "LibraryNotFoundError", "library_path",
           "MAX_SEMITONES", "__version__"]
