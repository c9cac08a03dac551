#!/usr/bin/env python3
"""Turns the benchmark JSON files of one run into bench/results/latest.md.

Usage: report.py RESULTS_DIR OUTPUT.md

RESULTS_DIR holds fft.json and engine.json (Google Benchmark output),
small_blocks.json and streams.json (bench/small_blocks.cpp,
bench/streams.cpp; their sections come from report_speed.py) and
quality.json (bench/quality.cpp and bench/quality_voice.py; its section and
picture come from bench/quality_report.py) and web.json (bench/web_bench.mjs).
Missing files or peers leave their tables or columns out.
"""
import datetime
import json
import math
import os
import re
import subprocess
import sys
from collections import defaultdict

from machine import cpu_model
from report_speed import fmt, low_rate_section, small_blocks_section, streams_section


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def compiler_version():
    try:
        out = subprocess.run(["c++", "--version"], capture_output=True, text=True, check=False).stdout
        return out.splitlines()[0] if out else "unknown"
    except OSError:
        return "unknown"


def parse_args(name):
    """'Shift/Sorvane/kind:0/rate:48000/...' -> ('Shift/Sorvane', {'kind': 0, ...})."""
    parts = name.split("/")
    base = []
    args = {}
    for p in parts:
        m = re.fullmatch(r"([a-z_]+):([0-9.]+)", p)
        if m:
            args[m.group(1)] = float(m.group(2)) if "." in m.group(2) else int(m.group(2))
        elif p != "real_time":
            base.append(p)
    return "/".join(base), args


def fft_rows(data):
    """(family, n) -> {implementation: ns per transform}, the fastest repetition."""
    rows = defaultdict(dict)
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or "items_per_second" not in b:
            continue
        base, args = parse_args(b.get("run_name", b["name"]))
        family, impl = base.split("/", 1)
        ns = 1e9 / b["items_per_second"]
        key = (family, args["n"])
        rows[key][impl] = min(ns, rows[key].get(impl, ns))
    return rows


def fft_section(data):
    rows = fft_rows(data)
    out = []
    out.append("### FFT\n")
    out.append("ns per transform (the mean of one forward and one inverse; the fastest of three runs), "
               "single precision, one core. "
               "GFLOP/s counts 5 N log2 N for a complex and 2.5 N log2 N for a real transform of N points. "
               "FFTW plans are made with FFTW_MEASURE outside the timed loop; *split* is FFTW's "
               "split-complex guru interface, the layout ComplexFft works in.\n")
    out.append("| Transform | N | Sorvane ns | GFLOP/s | FFTW split ns | FFTW interleaved ns | KissFFT ns | "
               "Sorvane / FFTW split | Sorvane / FFTW interleaved |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for (family, n) in sorted(k for k in rows if k[0] == "Complex"):
        r = rows[(family, n)]
        s = r.get("Sorvane")
        gflops = 5 * n * math.log2(n) / s if s else None
        split = r.get("FFTW split")
        inter = r.get("FFTW interleaved")
        out.append(f"| complex | {n} | {fmt(s, 0)} | {fmt(gflops, 2)} | {fmt(split, 0)} | {fmt(inter, 0)} | "
                   f"{fmt(r.get('KissFFT'), 0)} | {fmt(s / split if s and split else None, 2)} | "
                   f"{fmt(s / inter if s and inter else None, 2)} |")
    out.append("")
    out.append("| Transform | N | Sorvane half-bin ns | GFLOP/s | FFTW r2c/c2r ns | KissFFT ns | Sorvane / FFTW |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for (family, n) in sorted(k for k in rows if k[0] == "Real"):
        r = rows[(family, n)]
        s = r.get("Sorvane half-bin")
        gflops = 2.5 * n * math.log2(n) / s if s else None
        fftw = r.get("FFTW r2c+c2r")
        out.append(f"| real | {n} | {fmt(s, 0)} | {fmt(gflops, 2)} | {fmt(fftw, 0)} | {fmt(r.get('KissFFT'), 0)} | "
                   f"{fmt(s / fftw if s and fftw else None, 2)} |")
    out.append("")
    return out


def fastest_runs(data):
    """(shifter, rate, channels, block) -> that configuration's fastest
    repetition (the one least disturbed by the rest of the machine), with
    that repetition's worst and 99.9th-percentile call; and the Create run."""
    runs = {}
    create = None
    best = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        key = b.get("run_name", b["name"])
        if key not in best or b.get("x_realtime", 0.0) > best[key].get("x_realtime", 0.0):
            best[key] = b
    for key, b in best.items():
        base, args = parse_args(key)
        if base.startswith("Shift/"):
            runs[(base[len("Shift/"):], args["rate"], args["channels"], args["block"])] = b
        elif base.startswith("Create/"):
            create = b
    return runs, create


def engine_section(data):
    runs, create = fastest_runs(data)
    out = []
    configs = sorted({k[1:] for k in runs})
    shifters = []
    for k in runs:
        if k[0] not in shifters:
            shifters.append(k[0])
    shifters.sort(key=lambda s: s != "Sorvane")  # stable: then in the order measured
    peers = [s for s in shifters if s != "Sorvane"]

    out.append("### Engine: times real time\n")
    out.append("`pc_process` on a music-like signal, +5 semitones, one core, after one second of warm-up. "
               "*x RT* is seconds of audio per second of processing; *worst call* is the slowest single "
               "call as a share of the block's duration (p99.9: the 99.9th percentile call). Each "
               "configuration runs every shifter back to back, five times; shown is each shifter's fastest "
               "run with that run's calls (the worst call also catches the machine's own interruptions). "
               "Peers run "
               "in the same binary on the same input and blocks: Rubber Band in real-time mode "
               "(one thread) with its R3 (finer) and R2 (faster) engines, and SoundTouch with its "
               "defaults. *cost ratio* is the peer's cost over Sorvane's (how many times cheaper Sorvane is).\n")
    header = "| Rate | Ch | Block | Sorvane x RT | worst call | p99.9 call |"
    sep = "|---:|---:|---:|---:|---:|---:|"
    for p in peers:
        header += f" {p} x RT | cost ratio |"
        sep += "---:|---:|"
    out.append(header)
    out.append(sep)
    for (rate, ch, block) in configs:
        s = runs.get(("Sorvane", rate, ch, block))
        if not s:
            continue
        line = (f"| {rate} | {ch} | {block} | {fmt(s['x_realtime'], 0)} | {fmt(100 * s['worst_call_frac'], 1)} % | "
                f"{fmt(100 * s.get('p999_call_frac', float('nan')), 1)} % |")
        for p in peers:
            r = runs.get((p, rate, ch, block))
            if r:
                line += f" {fmt(r['x_realtime'], 1)} | {fmt(s['x_realtime'] / r['x_realtime'], 1)} |"
            else:
                line += " – | – |"
        out.append(line)
    out.append("")
    if peers:
        out.append("Worst single call of the peers, as a share of the block's duration:\n")
        header = "| Rate | Ch | Block | Sorvane |" + "".join(f" {p} |" for p in peers)
        out.append(header)
        out.append("|---:|---:|---:|---:|" + "---:|" * len(peers))
        for (rate, ch, block) in configs:
            s = runs.get(("Sorvane", rate, ch, block))
            if not s:
                continue
            line = f"| {rate} | {ch} | {block} | {fmt(100 * s['worst_call_frac'], 1)} % |"
            for p in peers:
                r = runs.get((p, rate, ch, block))
                line += f" {fmt(100 * r['worst_call_frac'], 1)} % |" if r else " – |"
            out.append(line)
        out.append("")
    if create:
        unit = create.get("time_unit", "ms")
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
        out.append("### Creation\n")
        out.append("| | pc_create at 48000 Hz stereo |")
        out.append("|---|---:|")
        out.append(f"| time | {fmt(create['real_time'] * scale, 2)} ms |")
        out.append(f"| heap kept by the instance | {fmt(create['bytes'], 0)} bytes ({fmt(create['bytes'] / 1024, 0)} KiB) |")
        out.append(f"| allocations | {fmt(create['allocations'], 0)} |")
        out.append("")
    return out


def summary_section(fft, engine):
    """The figures the project's goals name, in one place."""
    out = ["### Summary\n", "| Figure | Value |", "|---|---:|"]
    if engine:
        runs, _ = fastest_runs(engine)
        for block in (512, 1024):
            s = runs.get(("Sorvane", 48000, 2, block))
            if not s:
                continue
            out.append(f"| 48 kHz stereo, {block}-frame blocks: Sorvane x RT | {fmt(s['x_realtime'], 1)} |")
            for peer in ("Rubber Band R3", "Rubber Band R2", "SoundTouch"):
                p = runs.get((peer, 48000, 2, block))
                if p:
                    out.append(f"| … times cheaper than {peer} | {fmt(s['x_realtime'] / p['x_realtime'], 2)} |")
        s = runs.get(("Sorvane", 48000, 2, 64))
        if s:
            out.append(f"| 48 kHz stereo, 64-frame blocks: worst call / p99.9 call, share of the block | "
                       f"{fmt(100 * s['worst_call_frac'], 1)} % / {fmt(100 * s.get('p999_call_frac', float('nan')), 1)} % |")
        for b in engine.get("benchmarks", []):
            if b["name"].startswith("Create/") and b.get("run_type") != "aggregate":
                scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ms")]
                out.append(f"| pc_create at 48 kHz stereo | {fmt(b['real_time'] * scale, 2)} ms, "
                           f"{fmt(b['bytes'], 0)} bytes |")
    if fft:
        rows = fft_rows(fft)
        c = rows.get(("Complex", 4096), {})
        if "Sorvane" in c and "FFTW split" in c:
            out.append(f"| ComplexFft 4096 / FFTW split 4096 | {fmt(c['Sorvane'] / c['FFTW split'], 2)} |")
        r = rows.get(("Real", 8192), {})
        if "Sorvane half-bin" in r and "FFTW r2c+c2r" in r:
            out.append(f"| HalfBinRealFft 8192 / FFTW r2c+c2r 8192 | "
                       f"{fmt(r['Sorvane half-bin'] / r['FFTW r2c+c2r'], 2)} |")
    out.append("")
    return out


def web_section(data, written):
    out = ["### WebAssembly in Node", "",
           f"Run of {written}. Both builds of the module, web/sorvane-simd.wasm (the lane vocabulary's WebAssembly "
           "SIMD dialect, which the package loads where the host runs SIMD) and web/sorvane.wasm (scalar), through "
           f"the package's Shifter.process in Node {data.get('node', '?')}, beside the native library in the same loop "
           "(bench/web_bench.mjs, bench/web_native_blocks.cpp): 10 s of 48 kHz stereo music-like material, "
           "+5 semitones, the fastest of five passes after a warm-up pass. Both clocks timed a 100 ms wait as "
           f"{data['clock_check_100ms']['wasm']:.1f} ms (Node) and {data['clock_check_100ms']['native']:.1f} ms (native).",
           "",
           "| Block | SIMD x RT | Scalar x RT | Native x RT | SIMD / native | Scalar / native | SIMD mean time per block "
           "| SIMD p99.9 / worst call | Block duration |",
           "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in data["results"]:
        # Reports written before the SIMD build have no scalar columns.
        scalar = r.get("wasm_scalar")
        scalar_rt = fmt(scalar["x_realtime"]) if scalar else "-"
        scalar_share = f"{r['scalar_over_native']:.2f}" if scalar else "-"
        out.append(f"| {r['block']} | {fmt(r['wasm']['x_realtime'])} | {scalar_rt} | {fmt(r['native']['x_realtime'])} | "
                   f"{r['wasm_over_native']:.2f} | {scalar_share} | {r['wasm']['us_per_block'] / 1000:.3f} ms | "
                   f"{r['wasm']['p999_call_ms']:.3f} / {r['wasm']['worst_call_ms']:.3f} ms | "
                   f"{1000 * r['block'] / 48000:.2f} ms |")
    out.append("")
    return out


def web_quanta_section(data, written):
    out = ["### Render quanta of SorvaneNodes", "",
           f"Run of {written}. What one 128-frame render quantum costs the AudioWorklet thread with several stereo "
           "nodes started together, or one node at a high rate: the shifters run one after another, as the "
           f"processor calls them, on web/sorvane-simd.wasm in Node {data.get('node', '?')} (bench/web_quanta.mjs), "
           f"{data['seconds']} s of music-like material at +5 semitones after 1 s of warm-up. Shares are of the "
           "quantum's duration; the buffer is the smallest lead over the device that no run of late quanta "
           "exhausts (the longest backlog).",
           "",
           "| Rate | Nodes | Quantum | Mean | p99 | p99.9 | Worst | Quanta over budget | Buffer that absorbs it |",
           "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in data["results"]:
        b = r["budget_ms"]
        nodes = f"{r['nodes']}, a quantum apart" if r.get("staggered") else f"{r['nodes']}"
        out.append(f"| {r['rate']} | {nodes} | {b:.2f} ms | {100 * r['mean_ms'] / b:.0f} % | "
                   f"{100 * r['p99_ms'] / b:.0f} % | {100 * r['p999_ms'] / b:.0f} % | {100 * r['worst_ms'] / b:.0f} % | "
                   f"{r['over_budget_quanta']} of {r['quanta']} | {r['buffer_ms']:.2f} ms |")
    out.append("")
    return out


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    results, output = sys.argv[1], sys.argv[2]
    fft = load(os.path.join(results, "fft.json"))
    engine = load(os.path.join(results, "engine.json"))
    quality = load(os.path.join(results, "quality.json"))
    context = (engine or fft or {}).get("context", {})
    lines = ["# Benchmark results", "",
             f"- CPU: {cpu_model()} ({context.get('num_cpus', os.cpu_count())} logical CPUs, "
             f"{context.get('mhz_per_cpu', '?')} MHz as reported)",
             f"- Date: {context.get('date', 'unknown')}",
             f"- Compiler: {compiler_version()}; library built Release (-O3, -ffp-contract=off, x86-64 baseline: "
             "SSE2, with the FFT's passes dispatched at run time to AVX where the processor has it)",
             "- Produced by `make bench` (bench/run.sh, bench/report.py). The speed figures are from "
             "this one run; the sound quality and WebAssembly sections name the runs they come from "
             "(`bench/run.sh BUILD quality` redoes the first alone, `node bench/web_bench.mjs` the second).",
             ""]
    if fft or engine:
        lines += summary_section(fft, engine)
    if fft:
        lines += fft_section(fft)
    if engine:
        lines += engine_section(engine)
        lines += low_rate_section({k[1:]: b for k, b in fastest_runs(engine)[0].items() if k[0] == "Sorvane"})
    small_blocks = load(os.path.join(results, "small_blocks.json"))
    if small_blocks:
        lines += small_blocks_section(small_blocks)
    streams = load(os.path.join(results, "streams.json"))
    if streams:
        lines += streams_section(streams)
    if quality:
        # The sound quality part has its own module, which can also rewrite
        # just that part of an existing report (bench/quality_report.py).
        import quality_report
        picture = os.path.join(os.path.dirname(os.path.abspath(output)), "quality.png")
        drawn = quality_report.draw(quality, picture)
        lines += quality_report.markdown(quality, "quality.png" if drawn else None)
    web = load(os.path.join(results, "web.json"))
    if web:
        # Named by when it was written: the part can be rerun on its own.
        written = datetime.datetime.fromtimestamp(
            os.path.getmtime(os.path.join(results, "web.json")), datetime.timezone.utc)
        lines += web_section(web, written.strftime("%Y-%m-%dT%H:%MZ"))
    quanta = load(os.path.join(results, "web_quanta.json"))
    if quanta:
        written = datetime.datetime.fromtimestamp(
            os.path.getmtime(os.path.join(results, "web_quanta.json")), datetime.timezone.utc)
        lines += web_quanta_section(quanta, written.strftime("%Y-%m-%dT%H:%MZ"))
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(output, "w") as f:
        f.write("\n".join(lines).rstrip() + "\n")
    print(f"wrote {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
