"""sorvane.dask: the file tool's many-file mode, spread over a cluster.

The tests marked 'cluster' start a LocalCluster of two worker processes and
kill one of them mid-run; CTest runs them on their own (python_dask_cluster,
label heavy).
"""

import hashlib
import json
import os
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed", reason="needs distributed (Debian package python3-distributed)")

import sorvane.dask  # noqa: E402
from audio_checks import noise  # noqa: E402

# distributed 2022.12 starts its event loop in a way tornado 6.2 deprecates;
# that warning is theirs, not ours.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning",
                                        "ignore:clear_current is deprecated:DeprecationWarning")

TOOL = os.environ.get("SORVANE_SHIFT_TOOL", "")
if not (TOOL and os.access(TOOL, os.X_OK)):
    pytest.skip("needs the built sorvane-shift (SORVANE_SHIFT_TOOL; Debian package libsndfile1-dev to build it)",
                allow_module_level=True)


# Nothing listens beyond this machine or on a fixed port. distributed
# 2022.12 starts an HTTP server in the scheduler and in every worker whatever
# the dashboard settings; given dashboard_address=None, the scheduler's goes
# to port 8787 on every address (and, that port taken, leaks a socket while
# it moves on). So both get the loopback address and a port the system picks.
# (The threaded cluster's scheduler and workers talk in-process.)
QUIET = dict(dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0")
LOOPBACK = dict(QUIET, host="127.0.0.1", scheduler_port=0)


def write_wav(path, audio, rate):
    """32-bit float WAV of (frames,) or (frames, 2) samples."""
    audio = np.asarray(audio, "<f4")
    channels = 1 if audio.ndim == 1 else audio.shape[1]
    data = audio.tobytes()
    header = b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
    header += (3).to_bytes(2, "little") + channels.to_bytes(2, "little") + rate.to_bytes(4, "little")
    header += (4 * channels * rate).to_bytes(4, "little") + (4 * channels).to_bytes(2, "little")
    header += (32).to_bytes(2, "little") + b"data" + len(data).to_bytes(4, "little")
    with open(path, "wb") as f:
        f.write(header + data)


def make_tree(root, count, seconds, rate=16000):
    """count WAV files in root and root/sub, alternately mono and stereo."""
    os.makedirs(os.path.join(root, "sub"), exist_ok=True)
    for i in range(count):
        frames = int(seconds * rate)
        shape = (frames,) if i % 2 else (frames, 2)
        write_wav(os.path.join(root, "sub" if i % 3 == 0 else "", "clip%02d.wav" % i), noise(shape, seed=i), rate)


def local_run(tree, out_dir, *args):
    """The tool's own many-file run; returns its manifest rows by output."""
    manifest = out_dir + ".jsonl"
    subprocess.run([TOOL, "-q", "--recursive", tree, "--out-dir", out_dir, "--manifest", manifest] + list(args),
                   check=True)
    with open(manifest) as f:
        return {row["output"]: row for row in map(json.loads, f)}


def tree_bytes(folder):
    found = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


@pytest.fixture
def threaded_client():
    with distributed.LocalCluster(n_workers=1, threads_per_worker=3, processes=False, **QUIET) as cluster, \
            distributed.Client(cluster) as client:
        yield client


def test_outputs_and_rows_equal_the_tools_own_run(tmp_path, threaded_client):
    tree = str(tmp_path / "in")
    make_tree(tree, 7, 0.4)
    expected = local_run(tree, str(tmp_path / "local"), "--semitones-range", "-4:4", "--seed", "3")
    rows = sorvane.dask.shift_files(threaded_client, tree, str(tmp_path / "dask"), semitones=(-4, 4), seed=3,
                                    tool=TOOL)
    assert len(rows) == 7 and all(row["status"] == "ok" for row in rows)
    local, remote = tree_bytes(str(tmp_path / "local")), tree_bytes(str(tmp_path / "dask"))
    assert sorted(remote) == sorted(local) and len(local) == 7
    assert all(remote[name] == local[name] for name in local)
    for row in rows:
        twin = expected[row["output"].replace(str(tmp_path / "dask"), str(tmp_path / "local"), 1)]
        assert {k: v for k, v in row.items() if k != "output"} == {k: v for k, v in twin.items() if k != "output"}
        with open(row["output"], "rb") as f:
            assert hashlib.sha256(f.read()).hexdigest() == row["sha256"]


def test_the_plan_draws_by_the_documented_formula(tmp_path):
    files = [str(tmp_path / name) for name in ("a.wav", "b.flac")]
    for i, path in enumerate(files):
        write_wav(path, noise(100, seed=i), 16000)  # the plan reads no file
    rows = sorvane.dask.plan(files, str(tmp_path / "out"), semitones=(-2.5, 6.0), seed=12, tool=TOOL)
    for path, row in zip(files, rows):
        key = os.path.basename(path)
        bits = int.from_bytes(hashlib.sha256(("12:" + key).encode()).digest()[:8], "big") >> 11
        assert row == {"input": path, "output": str(tmp_path / "out" / key), "status": "planned",
                       "semitones": -2.5 + (6.0 - -2.5) * (bits * 2.0 ** -53)}


def test_a_failing_file_gives_a_failed_row_and_the_others_go_on(tmp_path, threaded_client):
    good = str(tmp_path / "good.wav")
    bad = str(tmp_path / "bad.wav")
    write_wav(good, noise(8000, seed=1), 16000)
    with open(bad, "w") as f:
        f.write("RIFF, but not a WAV file")
    rows = sorvane.dask.shift_files(threaded_client, [bad, good], str(tmp_path / "out"), semitones=2.0, tool=TOOL)
    assert [row["status"] for row in rows] == ["failed", "ok"]
    assert "cannot read" in rows[0]["error"] and bad in rows[0]["error"]
    assert os.listdir(tmp_path / "out") == ["good.wav"]


@pytest.mark.parametrize("kwargs, words", [
    ({"semitones": 2.0, "seed": 4}, "seed applies to a"),
    ({"semitones": (1.0, 2.0, 3.0)}, "pair"),
    ({"semitones": 20.0}, "outside the range"),
])
def test_bad_arguments(tmp_path, threaded_client, kwargs, words):
    write_wav(str(tmp_path / "a.wav"), noise(100, seed=1), 16000)
    with pytest.raises(ValueError, match=words):
        sorvane.dask.shift_files(threaded_client, [str(tmp_path / "a.wav")], str(tmp_path / "out"), tool=TOOL,
                                 **kwargs)


@pytest.mark.cluster
def test_cluster_of_processes_survives_a_killed_worker(tmp_path):
    tree = str(tmp_path / "in")
    make_tree(tree, 12, 20.0, rate=48000)  # a good fraction of a second per file
    local_run(tree, str(tmp_path / "local"), "-p", "3")
    local = tree_bytes(str(tmp_path / "local"))
    out_dir = str(tmp_path / "dask")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, **LOOPBACK) as cluster, \
            distributed.Client(cluster) as client:
        pids = client.run(os.getpid)
        result, errors = [], []

        def run():
            try:
                result.append(sorvane.dask.shift_files(client, tree, out_dir, semitones=3.0, tool=TOOL))
            except BaseException as exc:  # reported below
                errors.append(exc)

        thread = threading.Thread(target=run)
        thread.start()
        # Once a temporary file shows that a tool is writing, kill a worker
        # that is running a task: it dies in the middle of a file.
        victim = None
        deadline = time.monotonic() + 60
        while victim is None and time.monotonic() < deadline and thread.is_alive():
            writing = any(".sorvane-" in name for _, _, names in os.walk(out_dir) for name in names) \
                if os.path.isdir(out_dir) else False
            busy = [address for address, keys in client.processing().items() if keys]
            if writing and busy:
                victim = busy[0]
                os.kill(pids[victim], signal.SIGKILL)
            time.sleep(0.01)
        thread.join(120)
        assert victim is not None, "no worker was ever caught writing"
        assert not errors, errors
        # The killed worker's task went back from processing to be run again.
        moves = client.run_on_scheduler(
            lambda dask_scheduler: [(entry[1], entry[2]) for entry in dask_scheduler.transition_log])
        assert ("processing", "released") in moves
    rows = result[0]
    assert len(rows) == 12 and all(row["status"] == "ok" for row in rows)
    assert tree_bytes(out_dir) == local  # every file, each whole, no temporary left
