"""The package's copies of the interface limits and of pc_process's result
codes equal the public header's."""

import os
import re

from sorvane import _native, _shifter

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                      "include", "sorvane.h")


def header_text():
    with open(HEADER, encoding="utf-8") as f:
        return f.read()


def header_limits():
    text = header_text()
    found = dict(re.findall(r"^#define SORVANE_((?:MIN|MAX)_\w+)\s+(\S+)\s*$", text, re.MULTILINE))
    return {name: float(value) for name, value in found.items()}


def test_every_limit_of_the_header_has_an_equal_copy():
    limits = header_limits()
    assert set(limits) == {"MIN_SAMPLE_RATE", "MAX_SAMPLE_RATE", "MIN_CHANNELS", "MAX_CHANNELS",
                           "MAX_SEMITONES"}
    for name, value in limits.items():
        assert getattr(_shifter, name) == value, name


def test_every_result_code_of_the_header_has_an_equal_copy():
    codes = dict(re.findall(r"^#define SORVANE_(OK|ERROR_\w+)\s+\(?(-?\d+)\)?\s*$", header_text(), re.MULTILINE))
    assert set(codes) == {"OK", "ERROR_ARGUMENT", "ERROR_ENGINE"}
    for name, value in codes.items():
        assert getattr(_native, name) == int(value), name
