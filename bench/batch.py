#!/usr/bin/env python3
"""Batches of short clips, as an augmentation pipeline shifts them.

Usage: batch.py [--quick] [--tool SORVANE_SHIFT] [--json OUT.json] [--markdown OUT.md]

The material: 80 clips of 2 s at 16 kHz (noise and tones from a fixed seed),
each with its own shift drawn uniformly from -4 .. 4 semitones (rounded to
whole steps for torchaudio, which takes only those). Measured in one run:

- sorvane.shift_batch at 1 thread and at every usable CPU: clips per second
  and the scaling efficiency (the speed-up over 1 thread divided by the
  thread count);
- the per-clip overhead at 1 thread: shift_batch's time less the time of
  the pc_process calls alone (instances made beforehand, outside the
  timing), as a share of the latter, the two taken in turn five times and
  each the fastest of its runs (shift_batch's with the three of the
  1-thread figure); pc_create + pc_destroy is timed on its own as well;
- torchaudio.functional.pitch_shift at 1 thread (torch.set_num_threads(1))
  on a subset of the clips, which it takes seconds each for;
- sorvane-shift's many-file mode (-j every usable CPU) on the clips written
  as 32-bit float WAV files, when --tool names the program.

Each Sorvane figure is the fastest of three runs, the machine being shared.
--quick shrinks everything (8 clips, one short torchaudio clip) to check
that the benchmark runs; its figures mean nothing.

SORVANE_LIBRARY names the library to measure (bench/run.sh sets it to the
Release build's).
"""
import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from machine import cpu_model
from report_speed import fmt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import sorvane  # noqa: E402
from sorvane import _native  # noqa: E402

RATE = 16000
SECONDS = 2.0
SHIFT_RANGE = 4.0
RUNS = 3


def material(count, seed=2027):
    """count clips: noise shaped by a random low-pass plus two tones."""
    rng = np.random.default_rng(seed)
    frames = int(SECONDS * RATE)
    t = np.arange(frames) / RATE
    clips = []
    for _ in range(count):
        noise = np.convolve(rng.standard_normal(frames), np.ones(rng.integers(1, 8)), "same")
        tones = sum(np.sin(2 * np.pi * rng.uniform(100, 1000) * t + rng.uniform(0, 6.3)) for _ in range(2))
        clip = 0.05 * noise / np.abs(noise).max() + 0.2 * tones
        clips.append(clip.astype(np.float32))
    semitones = rng.uniform(-SHIFT_RANGE, SHIFT_RANGE, count)
    return np.stack(clips), semitones


def best_of(runs, work):
    return timed(runs, work)[0]


def timed(runs, work):
    """(wall seconds, CPU seconds of this process) of the fastest of 'runs' runs."""
    best = (float("inf"), 0.0)
    for _ in range(runs):
        cpu = time.process_time()
        start = time.perf_counter()
        work()
        wall = time.perf_counter() - start
        best = min(best, (wall, time.process_time() - cpu))
    return best


def process_only_seconds(clips, semitones):
    """The pc_process calls of shift_batch at 1 thread, without the rest."""
    lib = _native.library()
    total = 0.0
    for clip, pitch in zip(clips, semitones):
        handle = lib.pc_create(RATE, 1)
        latency = lib.pc_latency(handle)
        stream = np.concatenate([clip, np.zeros(latency, np.float32)])
        out = np.empty_like(stream)
        src, dst = stream.ctypes.data_as(_native.FloatPtr), out.ctypes.data_as(_native.FloatPtr)
        start = time.perf_counter()
        lib.pc_process(handle, src, dst, len(stream), float(pitch), 0, 1.0)
        total += time.perf_counter() - start
        lib.pc_destroy(handle)
    return total


def create_seconds(repeats):
    lib = _native.library()
    start = time.perf_counter()
    for _ in range(repeats):
        lib.pc_destroy(lib.pc_create(RATE, 1))
    return (time.perf_counter() - start) / repeats


def torchaudio_seconds(clips, semitones, count, quick):
    """Seconds per clip for torchaudio at 1 thread, or the reason it is missing."""
    try:
        import torch
        import torchaudio.functional
    except ImportError as exc:
        return None, "torchaudio not importable (Debian packages python3-torch, python3-torchaudio): %s" % exc
    torch.set_num_threads(1)
    total = 0.0
    for clip, pitch in zip(clips[:count], semitones[:count]):
        # The quick run takes the octave, which torchaudio resamples fastest.
        waveform = torch.from_numpy(clip[: RATE // 5] if quick else clip)
        steps = 12 if quick else int(round(pitch))
        start = time.perf_counter()
        torchaudio.functional.pitch_shift(waveform, RATE, steps)
        total += time.perf_counter() - start
    return total / count, "torch %s, torchaudio %s" % (torch.__version__, torchaudio.__version__)


def write_wav(path, clip):
    """32-bit float WAV: the stdlib's wave module writes PCM only."""
    data = clip.astype("<f4").tobytes()
    header = b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt "
    header += (16).to_bytes(4, "little") + (3).to_bytes(2, "little") + (1).to_bytes(2, "little")
    header += RATE.to_bytes(4, "little") + (4 * RATE).to_bytes(4, "little")
    header += (4).to_bytes(2, "little") + (32).to_bytes(2, "little")
    with open(path, "wb") as f:
        f.write(header + b"data" + len(data).to_bytes(4, "little") + data)


def tool_seconds(tool, clips, threads):
    """Wall time of one many-file run of sorvane-shift over the clips as WAV files."""
    folder = tempfile.mkdtemp(prefix="sorvane-batch-")
    try:
        inputs = []
        for i, clip in enumerate(clips):
            inputs.append(os.path.join(folder, "clip%03d.wav" % i))
            write_wav(inputs[-1], clip)
        out_dir = os.path.join(folder, "out")
        command = [tool, "-q", "-j", str(threads), "--semitones-range", "%g:%g" % (-SHIFT_RANGE, SHIFT_RANGE),
                   "--seed", "1", "--out-dir", out_dir] + inputs

        def run():
            shutil.rmtree(out_dir, ignore_errors=True)
            subprocess.run(command, check=True)
        return best_of(RUNS, run)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def measure(args):
    count = 8 if args.quick else 80
    runs = 1 if args.quick else RUNS
    clips, semitones = material(count)
    cpus = sorvane.usable_cpus()
    sorvane.shift_batch(clips[:2], RATE, semitones[:2], threads=2)  # load and warm up

    one, one_cpu = timed(runs, lambda: sorvane.shift_batch(clips, RATE, semitones, threads=1))
    every, every_cpu = timed(runs, lambda: sorvane.shift_batch(clips, RATE, semitones, threads=cpus))
    # The curve between, for where the scaling goes.
    between = {n: best_of(runs, lambda n=n: sorvane.shift_batch(clips, RATE, semitones, threads=n))
               for n in (2, 4, 8) if n < cpus}
    # The same clips ten times over: the threads' last round, in which some
    # of them have no clip left, weighs a tenth as much.
    many_clips, many_semitones = np.tile(clips, (10, 1)), np.tile(semitones, 10)
    many = best_of(runs, lambda: sorvane.shift_batch(many_clips, RATE, many_semitones, threads=cpus))
    # The overhead is a small difference of two totals: both are taken
    # in turn, five times, and the fastest of each kept, so that a slow
    # minute of the machine weighs on both alike.
    pairs = [(best_of(1, lambda: sorvane.shift_batch(clips, RATE, semitones, threads=1)),
              process_only_seconds(clips, semitones)) for _ in range(1 if args.quick else 5)]
    one = min(one, min(p[0] for p in pairs))
    process = min(p[1] for p in pairs)
    create = create_seconds(20 if args.quick else 500)
    torch_count = 1 if args.quick else 8
    torch_per_clip, torch_note = torchaudio_seconds(clips, semitones, torch_count, args.quick)
    tool = tool_seconds(args.tool, clips, cpus) if args.tool else None

    result = {
        "clips": count, "seconds_per_clip": SECONDS, "rate": RATE, "shift_range": SHIFT_RANGE,
        "usable_cpus": cpus, "load_average": os.getloadavg(), "quick": args.quick,
        "shift_batch_1_thread_s": one, "shift_batch_all_cpus_s": every,
        "cpu_s_1_thread": one_cpu, "cpu_s_all_cpus": every_cpu, "shift_batch_all_cpus_10x_s": many,
        "shift_batch_threads_s": between,
        "process_only_s": process, "create_destroy_s": create,
        "torchaudio_clips": torch_count, "torchaudio_s_per_clip": torch_per_clip, "torchaudio_note": torch_note,
        "tool_s": tool,
    }
    same = np.array_equal(sorvane.shift_batch(clips, RATE, semitones, threads=1),
                          sorvane.shift_batch(clips, RATE, semitones, threads=cpus))
    result["bit_identical_across_threads"] = bool(same)
    return result


def markdown(r):
    count, cpus = r["clips"], r["usable_cpus"]
    rate1 = count / r["shift_batch_1_thread_s"]
    rate_all = count / r["shift_batch_all_cpus_s"]
    efficiency = rate_all / rate1 / cpus
    rate_many = 10 * count / r["shift_batch_all_cpus_10x_s"]
    rounds = -(-count // cpus)
    overhead = (r["shift_batch_1_thread_s"] - r["process_only_s"]) / count
    per_clip = r["process_only_s"] / count
    lines = [
        "# Batches of clips",
        "",
        "- Produced by `make bench` (bench/batch.py) on %s, %s; %d usable CPUs; load average %.1f"
        " when it started (other work on the machine slows the many-thread figures)."
        % (datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), cpu_model(), cpus,
           r["load_average"][0]),
        "- Material: %d clips of %g s at %d Hz mono, shifts drawn uniformly from -%g .. %g semitones"
        " (rounded to whole steps for torchaudio). Sorvane figures are the fastest of three runs."
        % (count, r["seconds_per_clip"], r["rate"], r["shift_range"], r["shift_range"]),
        "- Outputs of 1 and %d threads bit-identical: %s." % (cpus, "yes" if r["bit_identical_across_threads"]
                                                           else "**no**"),
        "",
        "| Run | Clips per second | Time for %d clips | Note |" % count,
        "|---|---:|---:|---|",
        "| `sorvane.shift_batch`, 1 thread | %s | %.3f s | |" % (fmt(rate1), r["shift_batch_1_thread_s"]),
    ]
    for n, seconds in sorted((int(k), v) for k, v in r["shift_batch_threads_s"].items()):
        lines.append("| `sorvane.shift_batch`, %d threads | %s | %.3f s | scaling efficiency %.0f %% |"
                     % (n, fmt(count / seconds), seconds, 100 * (count / seconds) / rate1 / n))
    lines += [
        "| `sorvane.shift_batch`, %d threads (all usable CPUs) | %s | %.3f s | scaling efficiency %.0f %% |"
        % (cpus, fmt(rate_all), r["shift_batch_all_cpus_s"], 100 * efficiency),
        "| `sorvane.shift_batch`, %d threads, the clips ten times over | %s | %.3f s per %d | scaling efficiency"
        " %.0f %% |" % (cpus, fmt(rate_many), r["shift_batch_all_cpus_10x_s"] / 10, count, 100 * rate_many / rate1 / cpus),
    ]
    if r["tool_s"] is not None:
        lines.append("| `sorvane-shift -j %d` on WAV files | %s | %.3f s | reading, shifting, writing and renaming"
                     " each file, one process |" % (cpus, fmt(count / r["tool_s"]), r["tool_s"]))
    if r["torchaudio_s_per_clip"] is not None:
        lines.append("| `torchaudio.functional.pitch_shift`, 1 thread | %s | %.0f s (estimated from %d clips timed) | %s;"
                     " %s times slower than Sorvane at 1 thread |"
                     % (fmt(1 / r["torchaudio_s_per_clip"], 3), count * r["torchaudio_s_per_clip"],
                        r["torchaudio_clips"], r["torchaudio_note"],
                        fmt(r["torchaudio_s_per_clip"] * rate1, 0)))
    else:
        lines.append("| `torchaudio.functional.pitch_shift` | – | – | %s |" % r["torchaudio_note"])
    lines += [
        "",
        "CPU time for the %d clips: %.3f s at 1 thread, %.3f s at %d threads (%+.0f %% per clip); at %d"
        " threads the process kept %.1f of the %d CPUs busy on average over the run."
        % (count, r["cpu_s_1_thread"], r["cpu_s_all_cpus"], cpus,
           100 * (r["cpu_s_all_cpus"] / r["cpu_s_1_thread"] - 1), cpus,
           r["cpu_s_all_cpus"] / r["shift_batch_all_cpus_s"], cpus),
        "",
        "One clip runs on one thread from start to end (an instance is a stream), so %d clips on %d threads"
        " take %d rounds where %.2f would share the work evenly: at most %.0f %% efficiency from that alone."
        % (count, cpus, rounds, count / cpus, 100 * count / cpus / rounds),
        "",
        "Per clip at 1 thread: %.2f ms in `pc_process`, %.3f ms more in all (%.1f %% overhead: the instance's"
        " creation and destruction, %.3f ms of it, the Python around the calls and the thread)."
        % (1e3 * per_clip, 1e3 * overhead, 100 * overhead / per_clip, 1e3 * r["create_destroy_s"]),
        "",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--tool")
    parser.add_argument("--json")
    parser.add_argument("--markdown")
    args = parser.parse_args()
    result = measure(args)
    text = markdown(result)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    if not result["bit_identical_across_threads"]:
        print("batch.py: outputs differ between thread counts", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
