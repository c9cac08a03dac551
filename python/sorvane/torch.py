"""Pitch shifting for torch tensors in torchaudio's layout.

    import sorvane.torch
    shifted = sorvane.torch.pitch_shift(waveform, 16000, 3.0)   # (..., channels, time)
    augment = sorvane.torch.RandomPitchShift(16000, semitones=(-4.0, 4.0), p=0.5)

CPU tensors only; needs torch (Debian package python3-torch). Every example
along the leading dimensions is shifted as sorvane.pitch_shift() shifts it,
bit for bit, on all usable CPUs (sorvane.shift_batch()).
"""

import math
import numbers

import numpy as np
import torch

from ._batch import shift_array
from ._shifter import MAX_SEMITONES, _finite, _sample_rate

__all__ = ["pitch_shift", "RandomPitchShift"]


def _examples(waveform):
    """(tensor shaped (n, channels, time), leading shape) of a waveform."""
    if not isinstance(waveform, torch.Tensor):
        raise ValueError("waveform must be a torch.Tensor, got %s" % type(waveform).__name__)
    if waveform.device.type != "cpu":
        raise ValueError("waveform must be on the CPU, got device %s" % waveform.device)
    if waveform.dim() < 2 or waveform.shape[-2] not in (1, 2):
        raise ValueError("waveform must be shaped (..., channels, time) with 1 or 2 channels,"
                         " got shape %s" % (tuple(waveform.shape),))
    if not waveform.is_floating_point():
        raise ValueError("waveform must hold floating-point samples (-1 .. 1), got dtype %s"
                         % waveform.dtype)
    leading = tuple(waveform.shape[:-2])
    count = math.prod(leading)
    return waveform.detach().reshape((count,) + tuple(waveform.shape[-2:])), leading


def _pitches(semitones, leading):
    """A number, or one value per example as an array."""
    if isinstance(semitones, numbers.Real) and not isinstance(semitones, bool):
        return semitones
    if isinstance(semitones, torch.Tensor):
        semitones = semitones.detach().cpu().numpy()
    values = np.asarray(semitones)
    if values.ndim == 0:
        return values.item()
    if values.shape == leading:
        return values.reshape(-1)
    return values  # shift_array names what is wrong with it


def pitch_shift(waveform, sample_rate, semitones):
    """Shifts every example of a CPU tensor shaped (..., channels, time).

    channels is 1 or 2; any float dtype; semitones one number, or one per
    example (shaped like the leading dimensions, or flat). Returns a float32
    tensor of the same shape, each example aligned with its input. No copy
    of the tensor is made (except of float16 and bfloat16 ones, which numpy
    cannot view): each example is read where it lies into its thread's
    working buffer, and its result written straight into the returned
    tensor, which keeps the input's memory layout where the channels are
    interleaved (channel stride 1) and is contiguous otherwise (one more
    copy, for channels-first stereo). Raises ValueError for a bad argument
    before any work.
    """
    rate = _sample_rate(sample_rate)
    examples, leading = _examples(waveform)
    count, channels, frames = examples.shape
    if examples.dtype in (torch.float16, torch.bfloat16):  # numpy has no bfloat16
        examples = examples.to(torch.float32)
    source = examples.numpy().transpose(0, 2, 1)  # (n, time, channels), a view
    interleaved = channels == 1 or examples.stride(1) == 1
    out = torch.empty((count, frames, channels), dtype=torch.float32)
    shift_array(source, out.numpy(), rate, _pitches(semitones, leading), None, "(..., channels, time)")
    result = out.transpose(1, 2)
    if not interleaved:
        result = result.contiguous()
    return result.reshape(waveform.shape)


class RandomPitchShift(torch.nn.Module):
    """Shifts each example by its own random amount, for augmentation.

    semitones: the (low, high) range the shift is drawn from uniformly, within
    -12 .. 12. p: the chance that an example is shifted at all; the others
    come out as float32 copies of their input. generator: a torch.Generator
    for reproducible draws; without one, torch's global generator is used.

    Per call, n values are drawn for the shifts and then n for p (n examples
    along the leading dimensions), whatever p is, so a seeded generator gives
    the same shifts for any p. The module holds no native instance between
    calls and pickles with its generator's state, so it can be sent to
    DataLoader workers. Every worker then gets the same generator state and
    makes the same draws: in workers, leave generator out (the DataLoader
    seeds each worker's global generator differently) or seed one per
    worker in worker_init_fn.
    """

    def __init__(self, sample_rate, semitones=(-4.0, 4.0), p=1.0, generator=None):
        super().__init__()
        self.sample_rate = _sample_rate(sample_rate)
        try:
            low, high = semitones
        except (TypeError, ValueError):
            raise ValueError("semitones must be a (low, high) pair, got %r" % (semitones,)) from None
        low, high = _finite("semitones low", low), _finite("semitones high", high)
        if not -MAX_SEMITONES <= low <= high <= MAX_SEMITONES:
            raise ValueError("semitones must satisfy -12 <= low <= high <= 12, got (%r, %r)" % (low, high))
        self.semitones = (low, high)
        self.p = _finite("p", p)
        if not 0.0 <= self.p <= 1.0:
            raise ValueError("p must be within 0 .. 1, got %r" % self.p)
        if generator is not None and not isinstance(generator, torch.Generator):
            raise ValueError("generator must be a torch.Generator or None, got %r" % (generator,))
        self.generator = generator

    def draw(self, count):
        """The shifts of the next call with 'count' examples (0 where not
        applied), as float64; advances the generator as forward() does."""
        low, high = self.semitones
        u = torch.rand(count, generator=self.generator, dtype=torch.float64)
        applied = torch.rand(count, generator=self.generator, dtype=torch.float64) < self.p
        return torch.where(applied, low + (high - low) * u, torch.zeros_like(u)), applied

    def forward(self, waveform):
        examples, leading = _examples(waveform)
        shifts, applied = self.draw(examples.shape[0])
        out = examples.to(torch.float32, copy=True)
        chosen = torch.nonzero(applied).flatten()
        if len(chosen):
            out[chosen] = pitch_shift(examples[chosen], self.sample_rate, shifts[chosen])
        return out.reshape(waveform.shape)

    def extra_repr(self):
        return "sample_rate=%d, semitones=(%g, %g), p=%g" % ((self.sample_rate,) + self.semitones + (self.p,))

    def __getstate__(self):
        state = super().__getstate__() if hasattr(super(), "__getstate__") else self.__dict__.copy()
        state = dict(state)
        generator = state.pop("generator", None)
        state["_generator_state"] = None if generator is None else generator.get_state()
        return state

    def __setstate__(self, state):
        state = dict(state)
        saved = state.pop("_generator_state", None)
        super().__setstate__(state)
        self.generator = None
        if saved is not None:
            self.generator = torch.Generator()
            self.generator.set_state(saved)
