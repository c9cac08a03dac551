"""Locating and loading the Sorvane shared library.

The library is looked up, in this order:

1. the file named by the ``SORVANE_LIBRARY`` environment variable (an explicit
   choice always wins, so a freshly built library can be tested without
   removing an installed or bundled copy);
2. a copy next to this package (``sorvane/libsorvane.so.1`` and friends),
   which is how a self-contained install carries the library;
3. the system's library search path (``ctypes.util.find_library`` and the
   dynamic loader's own search, which honours ``LD_LIBRARY_PATH``).

When ``SORVANE_LIBRARY`` is set but cannot be loaded, that is an error; the
other places are not tried, so a typo never silently picks another build.
"""

import ctypes
import ctypes.util
import glob
import os
import sys
import threading

ENV_VAR = "SORVANE_LIBRARY"
ABI_MAJOR = 1

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

if sys.platform == "win32":
    _LOCAL_PATTERNS = ("sorvane.dll", "libsorvane.dll")
    _SYSTEM_NAMES = ("sorvane.dll", "libsorvane.dll")
elif sys.platform == "darwin":
    _LOCAL_PATTERNS = ("libsorvane.%d.dylib" % ABI_MAJOR, "libsorvane.dylib")
    _SYSTEM_NAMES = ("libsorvane.%d.dylib" % ABI_MAJOR,)
else:
    # The versioned soname first; the unversioned development symlink and the
    # fully versioned file only when the soname link was not copied along.
    _LOCAL_PATTERNS = ("libsorvane.so.%d" % ABI_MAJOR, "libsorvane.so",
                       "libsorvane.so.%d.*" % ABI_MAJOR)
    _SYSTEM_NAMES = ("libsorvane.so.%d" % ABI_MAJOR,)


class LibraryNotFoundError(OSError):
    """The Sorvane shared library could not be found or loaded."""


class PcInstance(ctypes.Structure):
    """Opaque instance handle; only pointers to it are ever used."""


PcInstancePtr = ctypes.POINTER(PcInstance)

# The results of pc_process (SORVANE_OK, SORVANE_ERROR_ARGUMENT and
# SORVANE_ERROR_ENGINE of include/sorvane.h); tests/test_limits.py keeps these
# copies equal to the header's.
OK = 0
ERROR_ARGUMENT = -1
ERROR_ENGINE = -2
FloatPtr = ctypes.POINTER(ctypes.c_float)


def check_process(rc):
    """Raises RuntimeError for a pc_process result other than OK."""
    if rc != OK:
        raise RuntimeError("pc_process failed with code %d%s" % (
            rc, " (engine failure)" if rc == ERROR_ENGINE else ""))


def _declare(lib):
    """Declares the exact C signatures of the four entry points."""
    lib.pc_create.argtypes = [ctypes.c_int32, ctypes.c_int32]
    lib.pc_create.restype = PcInstancePtr
    lib.pc_destroy.argtypes = [PcInstancePtr]
    lib.pc_destroy.restype = None
    lib.pc_latency.argtypes = [PcInstancePtr]
    lib.pc_latency.restype = ctypes.c_int32
    lib.pc_process.argtypes = [PcInstancePtr, FloatPtr, FloatPtr, ctypes.c_int32,
                               ctypes.c_double, ctypes.c_int32, ctypes.c_float]
    lib.pc_process.restype = ctypes.c_int32
    return lib


def _open(path):
    try:
        lib = ctypes.CDLL(path)
    except OSError as exc:
        return None, str(exc)
    try:
        _declare(lib)
    except AttributeError as exc:
        return None, "%s is not a Sorvane library (%s)" % (path, exc)
    return lib, None


def _local_candidates(package_dir):
    found = []
    for pattern in _LOCAL_PATTERNS:
        for path in sorted(glob.glob(os.path.join(package_dir, pattern))):
            if os.path.isfile(path) and path not in found:
                found.append(path)
    return found


def _system_candidates():
    names = []
    located = ctypes.util.find_library("sorvane")
    # find_library answers with whatever version is installed; only the ABI
    # this binding was written for is acceptable.
    if located and any(os.path.basename(located) == n for n in _SYSTEM_NAMES):
        names.append(located)
    names.extend(n for n in _SYSTEM_NAMES if n not in names)
    return names


def load(environ=None, package_dir=PACKAGE_DIR, use_system=True):
    """Loads the library and returns ``(ctypes.CDLL, description of where)``.

    Raises LibraryNotFoundError, naming every place that was searched.
    """
    environ = os.environ if environ is None else environ
    explicit = environ.get(ENV_VAR)
    if explicit:
        lib, error = _open(explicit)
        if lib is None:
            raise LibraryNotFoundError(
                "%s=%s could not be loaded: %s" % (ENV_VAR, explicit, error))
        return lib, explicit

    failures = []
    for path in _local_candidates(package_dir):
        lib, error = _open(path)
        if lib is not None:
            return lib, path
        failures.append(error)
    if use_system:
        for name in _system_candidates():
            lib, error = _open(name)
            if lib is not None:
                return lib, name
            failures.append(error)

    message = [
        "The Sorvane shared library was not found. Looked in:",
        "  1. the %s environment variable (not set)" % ENV_VAR,
        "  2. next to the package, in %s (%s)" % (package_dir, ", ".join(_LOCAL_PATTERNS)),
        "  3. the system library path (%s)" % (
            ", ".join(_SYSTEM_NAMES) if use_system else "not searched"),
        "Build it with 'cmake --build <dir> --target sorvane' and set %s to the"
        " built libsorvane file, copy it into the package directory, or install"
        " it with 'cmake --install <dir>'." % ENV_VAR,
    ]
    if failures:
        message.append("Candidates that failed to load: " + "; ".join(failures))
    raise LibraryNotFoundError("\n".join(message))


_lock = threading.Lock()
_loaded = None


def library():
    """Returns the process-wide library, loading it on first use."""
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = load()
        return _loaded[0]


def library_path():
    """Returns the path or name the library was loaded from (loading it)."""
    library()
    return _loaded[1]
