"""The package's copy of the interface limits equals the public header's."""

import os
import re

from sorvane import _shifter

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                      "include", "sorvane.h")


def header_limits():
    with open(HEADER, encoding="utf-8") as f:
        text = f.read()
    found = dict(re.findall(r"^#define SORVANE_((?:MIN|MAX)_\w+)\s+(\S+)\s*$", text, re.MULTILINE))
    return {name: float(value) for name, value in found.items()}


def test_every_limit_of_the_header_has_an_equal_copy():
    limits = header_limits()
    assert set(limits) == {"MIN_SAMPLE_RATE", "MAX_SAMPLE_RATE", "MIN_CHANNELS", "MAX_CHANNELS",
                           "MAX_SEMITONES"}
    for name, value in limits.items():
        assert getattr(_shifter, name) == value, name
