"""sorvane.torch: torchaudio's layout in, pitch_shift()'s bits out."""

import pickle

import numpy as np
import pytest

torch = pytest.importorskip("torch", reason="needs torch (Debian package python3-torch)")

import sorvane  # noqa: E402
import sorvane.torch as storch  # noqa: E402
from audio_checks import noise  # noqa: E402

RATE = 16000


def _single(example, semitones):
    """pitch_shift() of one (channels, time) example, as (channels, time)."""
    return sorvane.pitch_shift(np.asarray(example, np.float64).T, RATE, float(semitones)).T


@pytest.mark.parametrize("shape", [(1, 5000), (2, 5000), (3, 1, 4000), (2, 3, 2, 3000)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_each_example_equals_pitch_shift(shape, dtype):
    waveform = torch.from_numpy(noise(shape, seed=1)).to(dtype)
    leading = shape[:-2]
    semitones = torch.linspace(-4.0, 4.0, int(np.prod(leading))).reshape(leading) if leading else 2.5
    out = storch.pitch_shift(waveform, RATE, semitones)
    assert out.shape == waveform.shape and out.dtype == torch.float32
    flat_in = waveform.reshape(-1, *shape[-2:])
    flat_pitch = np.broadcast_to(np.asarray(semitones), leading).reshape(-1) if leading else [2.5]
    for x, y, s in zip(flat_in, out.reshape(-1, *shape[-2:]), flat_pitch):
        np.testing.assert_array_equal(y.numpy(), _single(x, s))


def test_mono_and_interleaved_stereo_are_read_and_written_where_they_lie(monkeypatch):
    seen = []
    original = storch.shift_array

    def spy(source, out, *args):
        seen.append((source, out))
        original(source, out, *args)

    monkeypatch.setattr(storch, "shift_array", spy)
    mono = torch.from_numpy(noise((4, 1, 3000), seed=2).astype(np.float32))
    stereo = torch.from_numpy(noise((4, 3000, 2), seed=3).astype(np.float32)).transpose(1, 2)
    for waveform in (mono, stereo):
        out = storch.pitch_shift(waveform, RATE, 1.0)
        source, written = seen[-1]
        # The library read the tensor's own memory and wrote the result's.
        assert np.shares_memory(source, waveform.numpy())
        assert np.shares_memory(written, out.numpy())
        assert out.stride() == waveform.stride()


def test_channels_first_stereo_comes_back_contiguous():
    waveform = torch.from_numpy(noise((3, 2, 2000), seed=4).astype(np.float32))
    out = storch.pitch_shift(waveform, RATE, -3.0)
    assert out.is_contiguous()
    for x, y in zip(waveform, out):
        np.testing.assert_array_equal(y.numpy(), _single(x, -3.0))


def test_half_precision_and_gradients():
    waveform = torch.from_numpy(noise((2, 1, 2000), seed=5)).to(torch.bfloat16).requires_grad_()
    out = storch.pitch_shift(waveform, RATE, 1.0)
    assert out.dtype == torch.float32 and not out.requires_grad
    np.testing.assert_array_equal(out[1].numpy(), _single(waveform[1].detach().float(), 1.0))


@pytest.mark.parametrize("waveform, semitones, words", [
    (np.zeros((1, 100), np.float32), 1.0, "torch.Tensor"),
    (torch.zeros(100), 1.0, "channels, time"),
    (torch.zeros(2, 3, 100), 1.0, "channels, time"),
    (torch.zeros(1, 100, dtype=torch.int16), 1.0, "floating-point"),
    (torch.zeros(3, 1, 100), torch.zeros(2), "2 values for 3"),
    (torch.zeros(3, 1, 100), float("nan"), "finite"),
    (torch.tensor([[0.0, float("nan")]]).reshape(1, 1, 2).repeat(2, 1, 1), 1.0, "non-finite"),
])
def test_bad_arguments(waveform, semitones, words):
    with pytest.raises(ValueError, match=words):
        storch.pitch_shift(waveform, RATE, semitones)


def test_random_shift_is_reproducible_and_per_example():
    waveform = torch.from_numpy(noise((6, 2, 3000), seed=6).astype(np.float32))
    first = storch.RandomPitchShift(RATE, (-4.0, 4.0), generator=torch.Generator().manual_seed(7))
    again = storch.RandomPitchShift(RATE, (-4.0, 4.0), generator=torch.Generator().manual_seed(7))
    shifts, _ = storch.RandomPitchShift(RATE, generator=torch.Generator().manual_seed(7)).draw(6)
    assert len(set(shifts.tolist())) == 6 and all(-4.0 <= s <= 4.0 for s in shifts.tolist())
    out = first(waveform)
    torch.testing.assert_close(out, again(waveform), rtol=0, atol=0)
    for x, y, s in zip(waveform, out, shifts):
        np.testing.assert_array_equal(y.numpy(), _single(x, s))
    # The generator moved on: the next call draws other shifts.
    assert not torch.equal(first(waveform), out)


def test_p_leaves_the_other_examples_as_they_were():
    waveform = torch.from_numpy(noise((40, 1, 600), seed=8, amp=1.5))  # beyond full scale
    augment = storch.RandomPitchShift(RATE, (2.0, 3.0), p=0.5, generator=torch.Generator().manual_seed(9))
    shifts, applied = storch.RandomPitchShift(RATE, (2.0, 3.0), p=0.5,
                                              generator=torch.Generator().manual_seed(9)).draw(40)
    assert 5 < int(applied.sum()) < 35
    out = augment(waveform)
    for x, y, s, shifted in zip(waveform, out, shifts.tolist(), applied.tolist()):
        want = _single(x, s) if shifted else x.numpy().astype(np.float32)
        np.testing.assert_array_equal(y.numpy(), want)


def test_module_pickles_with_its_generator_state():
    augment = storch.RandomPitchShift(RATE, (-2.0, 2.0), p=0.8, generator=torch.Generator().manual_seed(11))
    augment.draw(3)
    copy = pickle.loads(pickle.dumps(augment))
    torch.testing.assert_close(copy.draw(5), augment.draw(5), rtol=0, atol=0)
    plain = pickle.loads(pickle.dumps(storch.RandomPitchShift(RATE)))
    assert plain.generator is None and plain.semitones == (-4.0, 4.0)


@pytest.mark.parametrize("kwargs", [
    {"semitones": (3.0, 1.0)}, {"semitones": (-13.0, 0.0)}, {"semitones": 4.0},
    {"p": 1.5}, {"p": float("nan")}, {"generator": 7}, {"sample_rate": 4000},
])
def test_bad_module_arguments(kwargs):
    with pytest.raises(ValueError):
        storch.RandomPitchShift(**{"sample_rate": RATE, **kwargs})


class _Augmented(torch.utils.data.Dataset):
    """Clips shifted in the workers by a module they got pickled."""

    def __init__(self, clips, augment):
        self.clips, self.augment = clips, augment

    def __len__(self):
        return len(self.clips)

    def __getitem__(self, i):
        return self.augment(self.clips[i:i + 1])[0]


def test_works_in_spawned_dataloader_workers():
    clips = torch.from_numpy(noise((6, 1, 2000), seed=12).astype(np.float32))
    dataset = _Augmented(clips, storch.RandomPitchShift(RATE, (1.0, 1.0)))
    loader = torch.utils.data.DataLoader(dataset, batch_size=3, num_workers=2,
                                         multiprocessing_context="spawn")
    out = torch.cat(list(loader))
    for x, y in zip(clips, out):
        np.testing.assert_array_equal(y.numpy(), _single(x, 1.0))
