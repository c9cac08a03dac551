#!/usr/bin/env python3
"""torchaudio.functional.pitch_shift as a peer of the sound quality benchmark.

Usage: torchaudio_shift.py --check    compare with torchaudio on cases that fit
       torchaudio_shift.py --serve    the same check, then shift on request

pitch_shift(waveform, rate, n_steps) here returns what
torchaudio.functional.pitch_shift(waveform, rate, n_steps) returns with its
defaults (n_fft 512, hop 128, a 512-point Hann window): it calls
torchaudio's own phase-vocoder stretch (_stretch_waveform) and length fix
(_fix_waveform_shape), and only the resampling step between them is done
differently. torchaudio builds that step's whole polyphase kernel, one row
of (orig/gcd + 2 width) taps for each of new/gcd output phases; at 48 kHz a
-5 semitone shift resamples from 35959 Hz, 48000 rows of 35973 taps, and the
tensors it computes them through need far more memory than a workstation
has. Each row is zero except for the few taps within the filter's 6 zero
crossings: outside them torchaudio clamps the sinc's argument to +-6, so
every tap there holds the one value the formula gives at exactly +-6 (about
1e-22, not quite 0 in float arithmetic). banded_resample() computes the taps
inside that band with torchaudio's own formula, the same torch operations
in the same order and dtype, so they are the same numbers; it checks that
every tap outside the band is clamped and counts those at their clamped
value; and it applies the rows to the same padded input at the same stride.
What may differ is the order of the sums (float64 here, torch's conv1d sums
in the waveform's dtype), hence the tolerance of the check.

The check (check()) shifts noise and a tone with both functions at rates
and steps whose kernels fit in memory, up and down, with one phase and with
thousands, and fails when any sample differs by more than TOLERANCE times
the output's peak. --serve runs it first and refuses to shift when it
fails; a client sees the helper exit instead of the 4 bytes READY.

--serve protocol, little-endian, on stdin and stdout: a request is int32
n_steps, int32 sample_rate, int64 frames, then that many float32 samples
(mono); the answer is as many float32 samples. End of input ends the helper.
torch runs on one thread (torch.set_num_threads(1)), so that a run pinned to
one CPU does not share it between threads.
"""
import math
import struct
import sys

READY = b"RDY1"
# Largest difference from torchaudio allowed, relative to the output's peak:
# a few float32 roundings (2^-24 is 6e-8) of its conv1d sums.
TOLERANCE = 1e-6
WIDTH = 6  # torchaudio's resample defaults: lowpass_filter_width 6,
ROLLOFF = 0.99  # rolloff 0.99, sinc_interpolation (a squared-cosine window)
# Output blocks of banded_resample() gathered at once (bounds its memory).
BLOCK_ELEMENTS = 1 << 22


def banded_resample(waveform, orig_freq, new_freq):
    """torchaudio.functional.resample(waveform, orig_freq, new_freq) with its
    defaults, for a float waveform of shape (..., time), in memory that grows
    with the band of each kernel row instead of the whole row."""
    import torch

    if orig_freq == new_freq:
        return waveform
    gcd = math.gcd(int(orig_freq), int(new_freq))
    orig = int(orig_freq) // gcd
    new = int(new_freq) // gcd
    dtype = waveform.dtype
    base_freq = min(orig, new) * ROLLOFF
    width = math.ceil(WIDTH * orig / base_freq)
    taps = 2 * width + orig

    # Row j's tap k sits at t = (k - width) / orig - j / new, times base_freq;
    # it is clamped unless |t| < WIDTH. The band: every such tap, two more on
    # each side, the same length for every row.
    centre = [width + orig * j / new for j in range(new)]
    reach = WIDTH * orig / base_freq
    band = min(taps, math.ceil(2 * reach) + 6)
    starts = torch.tensor([min(max(0, math.floor(c - reach) - 2), taps - band) for c in centre], dtype=torch.long)
    cols = starts[:, None] + torch.arange(band)[None, :]

    # torchaudio's formula on the band: the same tensors, sliced before the
    # elementwise steps instead of after.
    idx = torch.arange(-width, width + orig, dtype=dtype) / orig
    rows = torch.arange(0, -new, -1, dtype=dtype)[:, None] / new
    t = rows + idx[cols]
    t *= base_freq
    unclamped = t.abs() < WIDTH
    inner = unclamped[:, 1:-1].any(dim=1)
    t = t.clamp_(-WIDTH, WIDTH)
    edge_clamped = ~unclamped[:, 0] | (starts == 0)
    edge_clamped &= ~unclamped[:, -1] | (starts + band == taps)
    if not bool(edge_clamped.all()) or not bool(inner.all()):
        raise RuntimeError("resample band of %d taps misses part of a kernel row (%d/%d)" % (band, orig, new))
    kernel = _sinc_taps(t, base_freq / orig)
    low, high = _sinc_taps(torch.tensor([-WIDTH, WIDTH], dtype=dtype), base_freq / orig).tolist()

    shape = waveform.size()
    x = waveform.reshape(-1, shape[-1])
    length = x.shape[-1]
    padded = torch.nn.functional.pad(x, (width, width + orig)).to(torch.float64)
    blocks = (padded.shape[-1] - taps) // orig + 1
    # Prefix sums for the clamped taps left and right of each band.
    prefix = torch.nn.functional.pad(padded.cumsum(-1), (1, 0))
    kernel64 = kernel.to(torch.float64)
    out = torch.empty(x.shape[0], blocks, new, dtype=torch.float64)
    step = max(1, BLOCK_ELEMENTS // (new * band))
    for b0 in range(0, blocks, step):
        block = torch.arange(b0, min(blocks, b0 + step))[:, None] * orig
        at = block[:, :, None] + cols[None, :, :]  # (blocks, new, band)
        gathered = padded[:, at]
        acc = (gathered * kernel64).sum(-1)
        first = block + starts[None, :]
        acc += low * (prefix[:, first] - prefix[:, block])
        acc += high * (prefix[:, block + taps] - prefix[:, first + band])
        out[:, b0:b0 + block.shape[0]] = acc
    resampled = out.reshape(x.shape[0], -1).to(dtype)
    target_length = int(math.ceil(new * length / orig))
    resampled = resampled[..., :target_length]
    return resampled.view(shape[:-1] + resampled.shape[-1:])


def _sinc_taps(t, scale):
    """The taps of torchaudio's sinc_interpolation kernel at clamped
    positions t (in zero crossings), by its own steps."""
    import torch

    window = torch.cos(t * math.pi / WIDTH / 2) ** 2
    t = t * math.pi
    kernels = torch.where(t == 0, torch.tensor(1.0).to(t), t.sin() / t)
    kernels *= window * scale
    return kernels


def pitch_shift(waveform, sample_rate, n_steps):
    """torchaudio.functional.pitch_shift(waveform, sample_rate, n_steps) with
    its defaults, resampling through banded_resample()."""
    from torchaudio.functional.functional import _fix_waveform_shape, _stretch_waveform

    stretched = _stretch_waveform(waveform, n_steps, 12, 512, None, None, None)
    rate = 2.0 ** (-float(n_steps) / 12)
    shifted = banded_resample(stretched, int(sample_rate / rate), sample_rate)
    return _fix_waveform_shape(shifted, waveform.size())


# (sample rate, steps, seconds): the octaves, whose kernels have one or two
# phases, at 48 kHz as the benchmark runs them; and rates where the other
# steps' kernels have thousands of phases and still fit in torchaudio's
# memory, resampling up (negative steps) and down.
CASES = [(48000, -12, 1.0), (48000, 12, 1.0), (8000, -5, 1.0), (8000, 3, 1.0), (8000, 7, 1.0),
         (22050, -5, 1.0), (22050, 3, 1.0), (16000, 7, 1.0)]


def check(cases=CASES, out=sys.stderr):
    """Both functions on noise plus a tone for every case; returns the
    number of cases that differ by more than TOLERANCE of the peak."""
    import torch
    import torchaudio.functional

    failures = 0
    for rate, steps, seconds in cases:
        n = int(rate * seconds)
        g = torch.Generator().manual_seed(rate + steps)
        t = torch.arange(n, dtype=torch.float64) / rate
        x = (0.3 * torch.sin(2 * math.pi * 440.0 * t) + 0.2 * (2 * torch.rand(n, generator=g, dtype=torch.float64) - 1))
        x = x.to(torch.float32)
        want = torchaudio.functional.pitch_shift(x, rate, steps)
        got = pitch_shift(x, rate, steps)
        same_shape = got.shape == want.shape
        diff = float((got - want).abs().max() / want.abs().max()) if same_shape else math.inf
        ok = same_shape and diff <= TOLERANCE and float(want.abs().max()) > 0.1
        print("torchaudio check: %5d Hz %+3d steps: largest difference %.2e of the peak (%d of %d samples equal): %s"
              % (rate, steps, diff, int((got == want).sum()) if same_shape else 0, n, "ok" if ok else "FAILED"),
              file=out)
        failures += 0 if ok else 1
    return failures


def read_exact(stream, size):
    data = bytearray()
    while len(data) < size:
        chunk = stream.read(size - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def serve():
    import numpy as np
    import torch

    if check():
        print("torchaudio helper: the check against torchaudio failed, not shifting", file=sys.stderr)
        return 1
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    stdout.write(READY)
    stdout.flush()
    while True:
        head = read_exact(stdin, 16)
        if head is None:
            return 0
        steps, rate, frames = struct.unpack("<iiq", head)
        data = read_exact(stdin, 4 * frames)
        if data is None:
            print("torchaudio helper: input ended inside a request", file=sys.stderr)
            return 1
        x = torch.from_numpy(np.frombuffer(data, dtype="<f4").copy())
        y = pitch_shift(x, rate, steps)
        stdout.write(y.numpy().astype("<f4").tobytes())
        stdout.flush()


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("--check", "--serve"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        import numpy  # noqa: F401
        import torch
        import torchaudio  # noqa: F401
    except ImportError as exc:
        print("SKIPPED: needs numpy, torch and torchaudio (Debian packages python3-numpy, python3-torch, "
              "python3-torchaudio): %s" % exc)
        return 77
    torch.set_num_threads(1)
    if sys.argv[1] == "--check":
        return 1 if check(out=sys.stdout) else 0
    return serve()


if __name__ == "__main__":
    sys.exit(main())
