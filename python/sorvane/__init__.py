"""Sorvane: real-time pitch shifting for numpy audio.

    import sorvane
    shifted = sorvane.pitch_shift(audio, 44100, 5.0)      # a whole recording

    with sorvane.Shifter(48000, channels=2) as shifter:    # a stream
        out = shifter.process(block, semitones=-3.0)

Samples are floats in -1 .. 1, shaped (frames,) for mono or (frames, 2) for
stereo. The native library is found through SORVANE_LIBRARY, next to this
package, or on the system's library path.
"""

from ._native import LibraryNotFoundError, library_path
from ._shifter import MAX_SEMITONES, Shifter, pitch_shift

__version__ = "1.0.0"

__all__ = ["Shifter", "pitch_shift", "LibraryNotFoundError", "library_path",
           "MAX_SEMITONES", "__version__"]
