#!/usr/bin/env python3
"""The sound quality part of the benchmark report, from quality.json alone.

Usage: quality_report.py QUALITY.json LATEST.md [PICTURE.png]

Rewrites the sound quality section of LATEST.md in place (between its two
marker lines; appended when the file has none), so that the quality figures
can be published without rerunning the speed benchmarks, and draws the
picture (default: quality.png beside LATEST.md) with matplotlib when it is
installed. bench/report.py calls markdown() and draw() for a whole report.
"""
import json
import math
import os
import sys

BEGIN = "<!-- sound quality: written by bench/quality_report.py from bench/results/quality.json -->"
END = "<!-- end of sound quality -->"
ORDER = ["Sorvane", "Rubber Band R3", "Rubber Band R2", "SoundTouch", "torchaudio"]

# (measure, field, title, digits)
TABLES = [
    ("sine", "purity_db", "Sine (440 Hz): purity at the output's own converged frequency, dB (higher is better)", 1),
    ("sine", "cents", "Sine: pitch error of the output, cents (0 is best)", 3),
    ("sine", "target_snr_db", "Sine: fit at exactly the target frequency, dB (mixes purity and pitch error)", 1),
    ("harmonic", "purity_db", "20-harmonic tone (196 Hz): purity, each partial at its own converged frequency, dB", 1),
    ("harmonic", "cents_max_abs", "20-harmonic tone: largest partial pitch error, cents", 3),
    ("harmonic", "target_snr_db", "20-harmonic tone: joint fit at exactly the target frequencies, dB", 1),
    ("music", "lsd_db", "Additive music against its exact shifted reference: log-spectral distance, dB (lower is better)", 2),
    ("music", "spectral_convergence", "Additive music: spectral convergence (lower is better)", 3),
    ("music", "lsd_own_db", "Additive music: log-spectral distance aligned by the output's own click, dB", 2),
    ("music", "fluidsynth_lsd_db", "FluidSynth piano phrase shifted, against the phrase rendered transposed: "
     "log-spectral distance, dB", 2),
    ("music", "fluidsynth_floor_lsd_db", "FluidSynth floor: the transposed render through the shifter at 0 semitones "
     "against itself, dB", 2),
    ("voice", "gross_pct", "Voice (espeak-ng, 4 voices): voiced frames whose output f0 is off by more than 50 cents, % "
     "(lower is better)", 1),
    ("voice", "median_cents", "Voice: median absolute f0 error, cents", 1),
    ("clicks", "share_pct", "Click train: energy within ±5 ms of each click at the declared latency, %", 1),
    ("clicks", "share_own_pct", "Click train: the same around the output's own click, %", 1),
    ("clicks", "preecho_db", "Click train: pre-echo, 60 to 5 ms before the output's click against ±60 ms, dB "
     "(lower is better)", 1),
    ("clicks", "offset_ms", "Click train: the output's own click position after the declared latency, ms", 2),
    ("transients", "pair10_gap_ms", "Click pair 10 ms apart: output gap, ms", 1),
    ("transients", "pair20_gap_ms", "Click pair 20 ms apart: output gap, ms", 1),
    ("transients", "pair30_gap_ms", "Click pair 30 ms apart: output gap, ms", 1),
    ("transients", "pair50_gap_ms", "Click pair 50 ms apart: output gap, ms", 1),
    ("transients", "pair80_gap_ms", "Click pair 80 ms apart: output gap, ms", 1),
    ("transients", "pair30_energy_kept_own_pct", "Click pair 30 ms: energy within -2..+5 ms of both input clicks "
     "(own alignment), %", 1),
    ("transients", "burst40_energy_kept_own_pct", "Bursts every 40 ms: energy within -2..+6 ms of each burst "
     "(own alignment), %", 1),
    ("transients", "burst62_energy_kept_own_pct", "Bursts every 62.5 ms: the same, %", 1),
    ("transients", "burst125_energy_kept_own_pct", "Bursts every 125 ms: the same, %", 1),
    ("transients", "burst62_energy_kept_pct", "Bursts every 62.5 ms: the same at the declared latency, %", 1),
    ("transients", "burst62_timing_rms_ms", "Bursts every 62.5 ms: spread (RMS) of the bursts' output positions, ms", 2),
    ("level", "speechlike_level_db", "Speech-like material: output RMS over input RMS, dB (0 is best)", 2),
]


def fmt(x, digits, field=""):
    if x is None or (isinstance(x, float) and not math.isfinite(x)):
        return "–"
    if field.endswith("_db") and x <= -100:
        return "< -100"  # (nearly) nothing at all before the click
    return f"{x:,.{digits}f}"


def shifters(data):
    names = list(data.get("shifters", {}))
    return sorted(names, key=lambda n: ORDER.index(n) if n in ORDER else len(ORDER))


def value(data, shifter, measure, key, field):
    return data["shifters"].get(shifter, {}).get(measure, {}).get(key, {}).get(field)


def markdown(data, picture=None):
    """The section's lines."""
    shifts = data.get("shifts", [])
    names = shifters(data)
    out = [BEGIN, "### Sound quality", "",
           f"Run of {data.get('date', '?')} on {data.get('machine', '?')}. Each shifter streams the same material "
           f"at {data.get('rate', 48000)} Hz mono in {data.get('block', 512)}-frame blocks, aligned by its own declared "
           "latency unless a row says otherwise, and is scored by the same code (bench/quality.cpp, "
           "bench/quality_voice.py)" +
           ("; torchaudio (torchaudio.functional.pitch_shift with its defaults, through bench/torchaudio_shift.py) "
            "works offline and takes each whole signal at once" if "torchaudio" in names else "") +
           ". Raw figures: bench/results/quality.json.", ""]
    if picture:
        out += [f"![Sound quality per shift]({picture})", ""]
    for measure, field, title, digits in TABLES:
        rows = [n for n in names if any(value(data, n, measure, k, field) is not None for k in shifts)]
        if not rows:
            continue
        out.append(f"**{title}**\n")
        out.append("| Shifter |" + "".join(f" {float(k):+g} st |" for k in shifts))
        out.append("|---|" + "---:|" * len(shifts))
        for n in rows:
            out.append(f"| {n} |" + "".join(f" {fmt(value(data, n, measure, k, field), digits, field)} |" for k in shifts))
        floor = data.get("reference", {}).get("voice_tracker_floor")
        if measure == "voice" and floor:
            out.append("| tracker floor: input resampled by the ratio |" +
                       "".join(f" {fmt(floor.get(k, {}).get(field), digits)} |" for k in shifts))
        out.append("")
    out.append(END)
    return out


def draw(data, path):
    """Four panels per shift, one line per shifter; returns False without matplotlib."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("quality report: python3-matplotlib missing, no picture", file=sys.stderr)
        return False
    shifts = data.get("shifts", [])
    x = [float(k) for k in shifts]
    panels = [("sine", "purity_db", "Sine purity, dB (higher is better)"),
              ("music", "lsd_db", "Music: log-spectral distance to the\nexact reference, dB (lower is better)"),
              ("voice", "gross_pct", "Voice: f0 off by > 50 cents, %\n(lower is better)"),
              ("transients", "pair30_gap_ms", "30 ms click pair: output gap, ms\n(30 is exact)")]
    fig, axes = plt.subplots(2, 2, figsize=(10, 7))
    for ax, (measure, field, title) in zip(axes.flat, panels):
        for n in shifters(data):
            y = [value(data, n, measure, k, field) for k in shifts]
            if all(v is None for v in y):
                continue
            ax.plot(x, [math.nan if v is None else v for v in y], marker="o", label=n)
        if measure == "voice" and data.get("reference", {}).get("voice_tracker_floor"):
            floor = data["reference"]["voice_tracker_floor"]
            ax.plot(x, [floor.get(k, {}).get(field, math.nan) for k in shifts], "k--", label="tracker floor")
        if field == "pair30_gap_ms":
            ax.axhline(30.0, color="grey", lw=0.8)
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("shift, semitones")
        ax.set_xticks(x)
        ax.grid(alpha=0.3)
    axes.flat[0].legend(fontsize=8)
    axes.flat[2].legend(fontsize=8)
    fig.suptitle("Sorvane and its peers, 48 kHz mono, 512-frame blocks"
                 + (" (torchaudio: whole signals)" if "torchaudio" in shifters(data) else "")
                 + " (bench/results/quality.json)", fontsize=11)
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return True


def update_latest(path, lines):
    """Replaces the section between the markers in `path`, or appends it."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        text = "# Benchmark results\n"
    block = "\n".join(lines)
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        tail = rest.split(END, 1)[1]
        text = head + block + tail
    else:
        text = text.rstrip() + "\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(text)


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        data = json.load(f)
    latest = sys.argv[2]
    picture = sys.argv[3] if len(sys.argv) == 4 else os.path.join(os.path.dirname(os.path.abspath(latest)), "quality.png")
    rel = os.path.relpath(picture, os.path.dirname(os.path.abspath(latest))) if draw(data, picture) else None
    update_latest(latest, markdown(data, rel))
    print(f"quality report: wrote {latest}" + (f" and {picture}" if rel else ""), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
