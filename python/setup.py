"""Wheel tags for a package that may carry the native library.

pyproject.toml holds the package's metadata. This file only decides the
wheel's tag: with a copy of libsorvane inside sorvane/ (as `make package`
puts it there) the wheel holds machine code, so it is tagged for this
platform (py3-none-linux_x86_64 and the like: any Python 3, no Python ABI,
because the library is loaded through ctypes); without one it is the plain
py3-none-any package that finds the library elsewhere.
SORVANE_WHEEL_PLATFORM names another platform tag, for a library built for
another machine.
"""

import glob
import os

from setuptools import Distribution, setup

_here = os.path.dirname(os.path.abspath(__file__))
_bundled = glob.glob(os.path.join(_here, "sorvane", "libsorvane.so*")) + \
    glob.glob(os.path.join(_here, "sorvane", "libsorvane*.dylib")) + \
    glob.glob(os.path.join(_here, "sorvane", "sorvane.dll"))

options = {}
if _bundled:
    from wheel.bdist_wheel import bdist_wheel

    class NativeDistribution(Distribution):
        """Holds machine code, like a package with extension modules."""

        def has_ext_modules(self):
            return True

    class PlatformWheel(bdist_wheel):
        def get_tag(self):
            platform = os.environ.get("SORVANE_WHEEL_PLATFORM") or super().get_tag()[2]
            return "py3", "none", platform

    options = {"distclass": NativeDistribution, "cmdclass": {"bdist_wheel": PlatformWheel}}

setup(**options)
