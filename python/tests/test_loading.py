"""Finding the shared library: SORVANE_LIBRARY, next to the package, system."""

import os
import shutil
import subprocess
import sys

import pytest

import sorvane
from sorvane import _native


@pytest.fixture(scope="module")
def built_library():
    # The library this test session runs against, wherever it was found.
    path = sorvane.library_path()
    assert os.path.isfile(path), "tests need a library file, found %r" % path
    return path


@pytest.mark.parametrize("name", ["libsorvane.so.1", "libsorvane.so", "libsorvane.so.1.0.0"])
def test_a_copy_next_to_the_package_is_found(tmp_path, built_library, name):
    shutil.copy(built_library, tmp_path / name)
    lib, where = _native.load(environ={}, package_dir=str(tmp_path), use_system=False)
    assert where == str(tmp_path / name)
    handle = lib.pc_create(44100, 1)  # usable, with its signatures declared
    try:
        assert lib.pc_latency(handle) == 7056
    finally:
        lib.pc_destroy(handle)


def test_the_environment_variable_wins_over_a_package_copy(tmp_path, built_library):
    (tmp_path / "libsorvane.so.1").write_bytes(b"not a library")
    _, where = _native.load(environ={_native.ENV_VAR: built_library},
                            package_dir=str(tmp_path), use_system=False)
    assert where == built_library


def test_a_bad_environment_variable_is_an_error_not_a_fallback(tmp_path, built_library):
    shutil.copy(built_library, tmp_path / "libsorvane.so.1")
    missing = str(tmp_path / "nowhere" / "libsorvane.so")
    with pytest.raises(sorvane.LibraryNotFoundError, match="nowhere"):
        _native.load(environ={_native.ENV_VAR: missing}, package_dir=str(tmp_path))


def test_not_found_names_all_three_places(tmp_path):
    (tmp_path / "libsorvane.so.1").write_bytes(b"not a library")
    with pytest.raises(sorvane.LibraryNotFoundError) as info:
        _native.load(environ={}, package_dir=str(tmp_path), use_system=False)
    message = str(info.value)
    assert _native.ENV_VAR in message
    assert str(tmp_path) in message
    assert "system library path" in message
    assert "libsorvane.so.1" in message  # the broken candidate is reported


def test_a_library_without_the_entry_points_is_rejected(tmp_path):
    # Any other shared object will do; ctypes' own extension is at hand.
    import _ctypes
    shutil.copy(_ctypes.__file__, tmp_path / "libsorvane.so.1")
    with pytest.raises(sorvane.LibraryNotFoundError, match="not a Sorvane library"):
        _native.load(environ={}, package_dir=str(tmp_path), use_system=False)


def test_the_package_imports_without_its_optional_extras():
    # sorvane.torch and sorvane.dask load torch and distributed on first
    # use only; importing sorvane must not.
    code = ("import sys, sorvane; sorvane.shift_batch([[0.0]], 16000, 0.0);"
            " loaded = [m for m in ('torch', 'dask', 'distributed') if m in sys.modules];"
            " print(loaded); sys.exit(1 if loaded else 0)")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(sorvane.__file__))))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
