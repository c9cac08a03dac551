#!/usr/bin/env bash
# The Python wheel as a user gets it: installed with pip, offline, into a
# fresh virtual environment that sees Debian's numpy, it imports from there,
# loads the libsorvane.so.1 it carries, and shifts a tone by an octave.
#
#   wheel_install_test.sh SOURCE_DIR PACKAGES_DIR
#
# Exits 77 (skipped) when `make package` has not written the wheel or
# Debian's python3-venv or python3-numpy is missing.
set -euo pipefail
src="$1"
pkgs="$2"
skip=77
py=/usr/bin/python3
version="$(sed -n 's/^#define SORVANE_VERSION_STRING "\(.*\)"$/\1/p' "$src/include/sorvane.h")"
shopt -s nullglob
wheels=("$pkgs"/sorvane-"$version"-py3-none-*.whl)
[[ ${#wheels[@]} -eq 1 ]] || { echo "SKIPPED: no sorvane-$version-py3-none-*.whl in $pkgs (make package writes it)"; exit $skip; }
wheel="${wheels[0]}"
$py -c 'import venv, ensurepip' 2>/dev/null || { echo "SKIPPED: the test needs the Debian package python3-venv"; exit $skip; }
$py -c 'import numpy' 2>/dev/null || { echo "SKIPPED: the test needs the Debian package python3-numpy"; exit $skip; }

# The platform tag is the build machine's, and the wheel holds the library.
platform="$($py -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')"
[[ "$(basename "$wheel")" == "sorvane-$version-py3-none-$platform.whl" ]] ||
  { echo "FAIL: $(basename "$wheel") is not tagged py3-none-$platform"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/sorvane-wheel.XXXXXX")"
trap 'rm -rf "$work"' EXIT
$py -m venv --system-site-packages "$work/venv"
# No index and no network: everything comes from the wheel and the system.
env -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL "$work/venv/bin/pip" install --no-index --no-cache-dir \
  --disable-pip-version-check -q "$wheel"

cd "$work"
env -u SORVANE_LIBRARY -u PYTHONPATH -u LD_LIBRARY_PATH PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" - \
  "$work/venv" "$version" <<'PY'
import importlib.metadata, os, sys
import numpy as np
import sorvane

venv, version = sys.argv[1], sys.argv[2]
package = os.path.dirname(os.path.abspath(sorvane.__file__))
assert package.startswith(os.path.realpath(venv) + os.sep) or package.startswith(venv + os.sep), package
assert sorvane.__version__ == version, sorvane.__version__
loaded = sorvane.library_path()
assert os.path.dirname(os.path.abspath(loaded)) == package, "loaded %s, not the copy in %s" % (loaded, package)
meta = importlib.metadata.metadata("sorvane")
assert meta["Version"] == version and meta["License"] == "MIT", (meta["Version"], meta["License"])
files = [str(f) for f in importlib.metadata.files("sorvane")]
assert any(f.endswith(".dist-info/LICENSE") for f in files), files

rate = 44100
tone = (0.5 * np.sin(2 * np.pi * 440 * np.arange(rate) / rate)).astype(np.float32)
up = sorvane.pitch_shift(tone, rate, 12.0)
assert up.shape == tone.shape, up.shape
middle = up[rate // 4: 3 * rate // 4]
crossings = int(np.count_nonzero((middle[:-1] < 0) & (middle[1:] >= 0)))
# 880 Hz over half a second: 440 upward zero crossings, give or take one.
assert abs(crossings - 440) <= 1, crossings
print("wheel: %s %s, library %s, 440 Hz -> %d crossings in 0.5 s" % (meta["Name"], version, loaded, crossings))
PY
