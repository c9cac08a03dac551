"""Many files on a Dask cluster, as sorvane-shift's many-file mode does them.

    from distributed import Client
    import sorvane.dask

    client = Client("tcp://scheduler.example:8786")
    rows = sorvane.dask.shift_files(client, files, "/shared/out", semitones=(-4.0, 4.0), seed=1)

Every file is one task, run on a worker by sorvane-shift itself, so the
outputs have the names and the bytes of `sorvane-shift --out-dir ...` on one
machine, and the rows are its manifest lines. Needs distributed (Debian
package python3-distributed) where the client runs, sorvane-shift on every
worker, and the inputs and the output folder at the same paths on every
worker (a shared file system).
"""

import json
import os
import shutil
import subprocess
import tempfile

import distributed

__all__ = ["shift_files", "plan"]

_TOOL = "sorvane-shift"


def _pitch_arguments(semitones, seed):
    if isinstance(semitones, (tuple, list)):
        if len(semitones) != 2:
            raise ValueError("semitones must be a number or a (low, high) pair, got %r" % (semitones,))
        low, high = (float(v) for v in semitones)
        return ["--semitones-range", "%r:%r" % (low, high), "--seed", str(int(seed or 0))]
    if seed is not None:
        raise ValueError("seed applies to a (low, high) range of semitones, not to a fixed pitch")
    return ["-p", repr(float(semitones if semitones is not None else 0.0))]


def _run(command):
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode == 2:  # the command line: the same on every file
        raise ValueError(done.stderr.strip() or "sorvane-shift refused the command line")
    return done


def plan(inputs, out_dir, semitones=0.0, seed=None, *, tool=_TOOL, options=()):
    """The files of a run as sorvane-shift plans them (its --dry-run): one
    dict per file with input, output, semitones and status "planned".

    inputs is a list of files (each written under its name into out_dir) or
    one folder (every audio file below it, keeping the tree, as --recursive).
    """
    command = [tool, "--dry-run", "--out-dir", os.fspath(out_dir)] + list(options)
    command += _pitch_arguments(semitones, seed)
    if isinstance(inputs, (str, os.PathLike)):
        command += ["--recursive", os.fspath(inputs)]
    else:
        command += ["--"] + [os.fspath(p) for p in inputs]
    done = _run(command)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip())
    return [json.loads(line) for line in done.stdout.splitlines()]


def _keep_with_worker():
    """setpriv --pdeathsig TERM: a tool whose worker dies is stopped (and
    removes its temporary file) instead of running on unseen."""
    setpriv = shutil.which("setpriv")
    return [setpriv, "--pdeathsig", "TERM"] if setpriv else []


def shift_one(row, tool=_TOOL, options=()):
    """One file on a worker: sorvane-shift with the planned pitch into the
    planned output's folder. Returns its manifest line as a dict; a file that
    fails gives a row with status "failed" and its error."""
    folder = os.path.dirname(row["output"]) or "."
    scratch = tempfile.mkdtemp(prefix="sorvane-dask-")
    try:
        manifest = os.path.join(scratch, "manifest.jsonl")
        # The output keeps the input's name, which is also the name the
        # plan gave it; the pitch is passed as planned (repr reads back to
        # the same double), so the bytes are those of the local run.
        command = _keep_with_worker() + [tool, "-q", "-j", "1", "-p", repr(float(row["semitones"])),
                                         "--out-dir", folder, "--manifest", manifest] + list(options)
        done = _run(command + ["--", row["input"]])
        lines = []
        if os.path.exists(manifest):
            with open(manifest) as f:
                lines = f.read().splitlines()
        if not lines:
            raise RuntimeError("sorvane-shift wrote no manifest line for %r: %s"
                               % (row["input"], done.stderr.strip()))
        result = json.loads(lines[-1])
        if result["output"] != row["output"]:
            raise RuntimeError("sorvane-shift wrote %r where %r was planned" % (result["output"], row["output"]))
        return result
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def shift_files(client, inputs, out_dir, semitones=0.0, seed=None, *, tool=_TOOL, options=(), retries=1):
    """Shifts many files on a distributed.Client; returns their manifest rows.

    inputs:    a list of files, each written under its own name into out_dir,
               or one folder, whose audio files are written keeping the tree
               (as sorvane-shift --recursive).
    semitones: one pitch for every file, or a (low, high) range from which
               each file's pitch is drawn with 'seed' exactly as
               `sorvane-shift --semitones-range LOW:HIGH --seed SEED` draws
               it (by the file's output name, so the same on any worker).
    tool:      the sorvane-shift program on the workers.
    options:   further sorvane-shift options for every file, e.g. ["-l", "0.8"].
    retries:   how often a task that raised is tried again; a task whose
               worker died is rescheduled by Dask in any case.

    Each file is a task that runs sorvane-shift on a worker, which writes its
    output to a temporary file renamed into place when complete: a worker
    killed mid-file leaves no partial output, and the rescheduled task writes
    the same bytes. Returns one dict per file, in the plan's order, as
    sorvane-shift's --manifest writes them: input, output, semitones,
    frames, rate, channels, sha256, status ("ok" or "failed", with error).
    A failing file does not stop the others. The plan is made on a worker
    too, so the client needs no access to the files.
    """
    if not isinstance(client, distributed.Client):
        raise ValueError("client must be a distributed.Client, got %r" % (client,))
    rows = client.submit(plan, inputs, out_dir, semitones, seed, tool=tool, options=tuple(options),
                         pure=False).result()
    futures = client.map(shift_one, rows, tool=tool, options=tuple(options), retries=retries, pure=False)
    return client.gather(futures)
