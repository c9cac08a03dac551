#!/usr/bin/env python3
"""Writes the seed corpus of the pc_ interface fuzz target into corpus/.

Each seed is a readable scenario in the target's input format (see
api_fuzzer.cpp): rate and channel selectors, a random seed, then one record
per pc_process call. The fuzzer mutates from these; the replay test runs
them in every test build.
"""
import os
import struct

# Indices into the target's tables.
RATE = {8000: 0, 11025: 2, 44100: 5, 48000: 6, 96000: 8, 192000: 9, 7999: 10, 192001: 11, 0: 12}
CHANNELS = {1: 0, 2: 1, 0: 4, 3: 5}
FRAMES = {0: 0, 1: 1, 2: 2, 17: 4, 480: 5, 1023: 6, 2047: 7, 2048: 8, 2049: 9, 4096: 11, 5000: 13,
          7680: 14, 12000: 15, 20000: 16, 65536: 17, -1: 19, -2048: 21, "min": 22}
SEMITONES = {0.0: 0, "-0": 1, 1e-5: 2, "below": 3, 0.5: 7, 3.0: 9, -7.0: 10, 12.0: 11, -12.0: 12,
             20.0: 14, -30.0: 15, 1e300: 16, "nan": 19, "inf": 21, "-inf": 22}
BYPASS = {0: 0, 1: 3, -1: 4, "min": 6}
LEVEL = {1.0: 0, 0.0: 2, 0.5: 4, -1.0: 6, 2.0: 7, 1e38: 8, 1e-40: 10, "nan": 12, "inf": 14}
# Content: mode in the low three bits, amplitude index above.
SILENCE, TONE, BITS, SPECIALS, QUIET_NOISE, CONSTANT, NYQUIST, PATTERN = range(8)
AMP = {1.0: 0, 0.5: 1, 1e-3: 2, 1e-7: 3, 1e-20: 4, 1e-30: 5, 1e-40: 6, 1e-45: 7, 100.0: 8, 1e38: 9}

NULL_INSTANCE, NULL_INPUT, NULL_OUTPUT, IN_PLACE = 0x1F, 0x1E, 0x1D, 0x20


def header(rate, channels, seed=1234):
    return bytes([RATE[rate], CHANNELS[channels]]) + struct.pack("<I", seed)


def call(frames, semitones, bypass=0, level=1.0, mode=TONE, amp=0.5, seed=7, flags=0, pattern=None):
    if semitones in SEMITONES:
        pitch = bytes([SEMITONES[semitones]])
    else:  # any multiple of 1/8 in -16 .. 16 through the short form
        pitch = bytes([0xC0, int(round(semitones * 8)) + 128])
    out = (bytes([flags, FRAMES[frames]]) + pitch + bytes([BYPASS[bypass], LEVEL[level], mode | (AMP[amp] << 3)])
           + struct.pack("<I", seed))
    if mode == PATTERN:
        out += struct.pack("<16f", *(pattern or [0.0] * 16))
    return out


SEEDS = {
    "chunk_boundaries_48k_stereo": header(48000, 2)
    + call(2047, 3.0) + call(1, 3.0) + call(2048, -7.0) + call(2049, 12.0) + call(0, 20.0)
    + call(5000, -30.0, level=0.5) + call(17, 0.5, bypass=1),
    "rejected_calls_between_good_ones": header(44100, 1)
    + call(480, 3.0) + call(480, "nan") + call(-1, 3.0) + call(480, 3.0, level="nan")
    + call(480, "inf") + call(480, 3.0, flags=NULL_INPUT) + call(480, 3.0, flags=NULL_OUTPUT)
    + call(480, 3.0, flags=NULL_INSTANCE) + call("min", 3.0) + call(2048, -7.0),
    "silence_bypass_8k": header(8000, 1)
    + call(1023, 3.0) + call(2048, 3.0, mode=SILENCE) + call(2048, 3.0, mode=SILENCE)
    + call(2048, 3.0, mode=SILENCE) + call(2048, 3.0, mode=SILENCE) + call(480, 3.0)
    + call(5000, -12.0, mode=SILENCE) + call(2049, -12.0),
    "silence_bypass_48k_in_place": header(48000, 1)
    + call(12000, 7.0, mode=SILENCE, flags=IN_PLACE) + call(4096, 7.0, mode=SILENCE, flags=IN_PLACE)
    + call(17, 7.0, mode=SILENCE, flags=IN_PLACE) + call(17, 7.0, flags=IN_PLACE) + call(2, 7.0),
    "special_samples_stereo": header(11025, 2)
    + call(4096, -7.0, mode=SPECIALS, seed=0x05000003) + call(4096, -7.0, mode=BITS, seed=99)
    + call(2048, -7.0, mode=CONSTANT, seed=0x02000000) + call(2048, -7.0),
    "absurd_then_recovery_96k": header(96000, 2)
    + call(4096, 12.0, mode=TONE, amp=1e38) + call(4096, 12.0, mode=NYQUIST, amp=100.0)
    + call(12000, 12.0),
    "quiet_and_subnormal_signals": header(44100, 2)
    + call(7680, 3.0, mode=QUIET_NOISE) + call(7680, 3.0, mode=TONE, amp=1e-20)
    + call(7680, 3.0, mode=TONE, amp=1e-40) + call(2048, 3.0, mode=TONE, amp=1e-45),
    "levels_and_bypass_values": header(8000, 2)
    + call(480, "-0", level=2.0) + call(480, 1e-5, level=-1.0) + call(480, "below", level=1e38)
    + call(480, 3.0, bypass=-1, level=1e-40) + call(480, 3.0, bypass="min", level=0.0)
    + call(480, 1e300, level=0.5) + call(480, 3.0, level="inf"),
    "pattern_bytes_192k": header(192000, 2)
    + call(2049, -12.0, mode=PATTERN, pattern=[0.9, -0.9, 1e-39, -1e-39, 3e38, 0.0, -0.0, 1.0,
                                                -1.0, 0.25, 1e-10, 5.0, -5.0, 0.5, 2e-38, 0.1])
    + call(65536, 0.5),
    "loud_dry_and_wet_paths_8k": header(8000, 2)
    + call(2048, 3.0, bypass=1, mode=CONSTANT, seed=0x0D000000) + call(480, 3.0, mode=NYQUIST, amp=100.0)
    + call(2048, -12.0, mode=TONE, amp=1.0, level=2.0),
    "invalid_rate": header(7999, 1) + call(480, 3.0) + call(-1, 3.0),
    "invalid_rate_high": header(192001, 2) + call(480, 3.0),
    "invalid_channels": header(48000, 3) + call(480, 3.0),
    "zero_channels": header(48000, 0) + call(0, 0.0),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = os.path.join(here, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
    print(f"{len(SEEDS)} seeds written to {corpus}")


if __name__ == "__main__":
    main()
