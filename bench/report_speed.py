"""The speed sections of bench/results/latest.md beyond the main engine table.

Used by report.py: low_rate_section (8 and 16 kHz mono against 48 kHz mono,
from the engine runs report.py picked), small_blocks_section (small_blocks.json from
bench/small_blocks.cpp) and streams_section (streams.json from
bench/streams.cpp). Each returns a list of Markdown lines. fmt, the numbers'
format, is batch.py's too.
"""
import math

# A block "keeps up with margin" when its 99.9th-percentile call stays below
# this share of the block's duration.
SMALL_BLOCK_LIMIT = 0.5
# A stream is within budget when its 99.9th-percentile call stays within this
# share of the block's duration.
STREAM_BUDGET = 0.5
# 8 and 16 kHz mono may cost at most this much more per second of audio than
# 48 kHz mono scaled by the rate ratio.
LOW_RATE_ALLOWANCE = 1.2


def fmt(x, digits=1):
    if x is None or (isinstance(x, float) and not math.isfinite(x)):
        return "–"
    return f"{x:,.{digits}f}"


def _rate_rows(rates, blocks, by, cell):
    """One table row per rate and channel count that has any block measured:
    cell(result or None) gives each block's cell."""
    rows = []
    for rate in rates:
        for ch in (1, 2):
            if any((rate, ch, b) in by for b in blocks):
                rows.append(f"| {rate} | {ch} |" + "".join(cell(by.get((rate, ch, b))) for b in blocks))
    return rows


def _pct(x, digits=1):
    return "–" if x is None else f"{fmt(100 * x, digits)} %"


def low_rate_section(runs):
    """runs: (rate, channels, block) -> Sorvane's fastest repetition."""
    low = sorted(k for k in runs if k[0] in (8000, 16000) and k[1] == 1)
    if not low:
        return []
    out = ["### Engine: 8 and 16 kHz mono against 48 kHz mono\n",
           "Per second of audio a stream at rate *r* should cost no more than 48 kHz mono scaled by "
           f"*r* / 48000, plus {round(100 * (LOW_RATE_ALLOWANCE - 1))} %. *cost* is milliseconds of processing "
           "per second of audio (1000 / x RT), from the engine table above (same run, same blocks); "
           "*ratio* is the cost over the scaled 48 kHz cost.\n",
           "| Rate | Block | x RT | cost ms/s | 48 kHz mono cost ms/s | scaled to the rate | ratio | "
           f"within {LOW_RATE_ALLOWANCE:.2f} |",
           "|---:|---:|---:|---:|---:|---:|---:|---|"]
    for (rate, ch, block) in low:
        s = runs[(rate, ch, block)]
        ref = runs.get((48000, 1, block))
        cost = 1000.0 / s["x_realtime"]
        if ref:
            ref_cost = 1000.0 / ref["x_realtime"]
            scaled = ref_cost * rate / 48000.0
            ratio = cost / scaled
            verdict = "yes" if ratio <= LOW_RATE_ALLOWANCE else "**no**"
            out.append(f"| {rate} | {block} | {fmt(s['x_realtime'], 0)} | {fmt(cost, 2)} | {fmt(ref_cost, 2)} | "
                       f"{fmt(scaled, 2)} | {fmt(ratio, 2)} | {verdict} |")
        else:
            out.append(f"| {rate} | {block} | {fmt(s['x_realtime'], 0)} | {fmt(cost, 2)} | – | – | – | – |")
    out.append("")
    return out


def smallest_blocks(data, limit=SMALL_BLOCK_LIMIT, key="p999_call_frac"):
    """(rate, channels) -> the smallest measured block from which on every
    larger measured block also stays below `limit` on `key`; None if even
    the largest does not."""
    by = {}
    for r in data.get("results", []):
        by.setdefault((r["rate"], r["channels"]), []).append(r)
    best = {}
    for cfg, rs in by.items():
        rs.sort(key=lambda r: r["block"])
        smallest = None
        for r in reversed(rs):
            if r[key] < limit:
                smallest = r["block"]
            else:
                break
        best[cfg] = smallest
    return best


def small_blocks_section(data):
    results = data.get("results", [])
    if not results:
        return []
    blocks = sorted({r["block"] for r in results})
    rates = sorted({r["rate"] for r in results})
    by = {(r["rate"], r["channels"], r["block"]): r for r in results}
    out = ["### Small blocks at every rate\n",
           "Single `pc_process` calls, one core, music-like material at +5 semitones after one second of "
           "warm-up, at least 6 s of audio and 2000 calls per configuration (bench/small_blocks.cpp). Each "
           "cell is the 99.9th-percentile call / the worst call, as a share of the block's duration. A whole "
           "10 ms step runs inside the call where it falls, so these, not the average, decide whether a host "
           "keeps up. The call timing passed its known-answer check (a workload of known duration timed by "
           "the same code) before the run.\n",
           "| Rate | Ch |" + "".join(f" {b} |" for b in blocks),
           "|---:|---:|" + "---:|" * len(blocks)]
    out += _rate_rows(rates, blocks, by,
                      lambda r: f" {fmt(100 * r['p999_call_frac'], 0)} / {fmt(100 * r['worst_call_frac'], 0)} % |"
                      if r else " – |")
    out.append("")
    firsts = [r for r in results if "first_call_frac" in r]
    if firsts:
        out.append("The first call of a new instance (median of fresh instances), as a share of the block's "
                   "duration:\n")
        out.append("| Rate | Ch |" + "".join(f" {b} |" for b in blocks))
        out.append("|---:|---:|" + "---:|" * len(blocks))
        out += _rate_rows(rates, blocks, by,
                          lambda r: f" {fmt(100 * r['first_call_frac'], 0)} % |"
                          if r and "first_call_frac" in r else " – |")
        out.append("")
    p999 = smallest_blocks(data)
    worst = smallest_blocks(data, key="worst_call_frac")
    limit = round(100 * SMALL_BLOCK_LIMIT)
    out.append(f"Smallest host block whose 99.9th-percentile call stays below {limit} % of the block's duration "
               f"(that block and every larger one measured); in brackets, the smallest whose worst call does:\n")
    out.append("| Rate | mono | stereo |")
    out.append("|---:|---:|---:|")

    def cell(cfg):
        a, w = p999.get(cfg), worst.get(cfg)
        if cfg not in p999:
            return "–"
        text = f"{a} frames" if a else f"none up to {blocks[-1]}"
        return text + (f" ({w})" if w else f" (none up to {blocks[-1]})")

    for rate in rates:
        out.append(f"| {rate} | {cell((rate, 1))} | {cell((rate, 2))} |")
    out.append("")
    return out


def _best_runs(data):
    """Per (workload, k), the repetition with the highest aggregate, with
    that repetition's calls."""
    best = {}
    for r in data.get("runs", []):
        key = (r["workload"], r["k"])
        if key not in best or r["aggregate_x_realtime"] > best[key]["aggregate_x_realtime"]:
            best[key] = r
    return list(best.values())


def _efficiencies(runs, workload):
    mine = {r["k"]: r for r in runs if r["workload"] == workload}
    one = mine.get(1)
    if not one:
        return {}
    return {k: r["aggregate_x_realtime"] / (k * one["aggregate_x_realtime"]) for k, r in mine.items()}


def largest_k_within_budget(data, budget=STREAM_BUDGET):
    ok = [r["k"] for r in _best_runs(data) if r["workload"] == "engine"
          and all(s["p999_call_frac"] <= budget for s in r["streams"])]
    return max(ok) if ok else None


def streams_section(data):
    runs = _best_runs(data)
    engine = sorted((r for r in runs if r["workload"] == "engine"), key=lambda r: r["k"])
    if not engine:
        return []
    cpus = data.get("cpus", [])
    block, rate = data.get("block", 256), data.get("rate", 48000)
    budget_ms = 1000.0 * block / rate
    eff = _efficiencies(runs, "engine")
    out = ["### Streams per machine\n",
           f"k instances at {rate} Hz stereo, {block}-frame blocks ({fmt(budget_ms, 2)} ms each), +5 semitones, "
           "each on its own music-like material, on k threads each pinned to its own CPU, all processing "
           "as fast as they can for the same 3 s of wall time (bench/streams.cpp), twice; shown is the "
           "repetition with the higher aggregate, with that repetition's calls. *aggregate* is the sum of "
           "the streams' times real time; *efficiency* is that over k times the single-stream figure. "
           f"Of the {len(cpus)} CPUs the run was given ({_cpu_list(cpus)}), stream *i* runs on the *i*-th. "
           "The threads, pinning and aggregate passed a known-answer check (streams that each busy-wait a "
           "known time per block) before the run.\n",
           "| k | aggregate x RT | per stream x RT (min – max) | efficiency | slowest p99.9 call | "
           "slowest worst call | every p99.9 within half the block |",
           "|---:|---:|---:|---:|---:|---:|---|"]
    for r in engine:
        st = r["streams"]
        xs = [s["x_realtime"] for s in st]
        within = all(s["p999_call_frac"] <= STREAM_BUDGET for s in st)
        out.append(f"| {r['k']} | {fmt(r['aggregate_x_realtime'], 0)} | {fmt(min(xs), 1)} – {fmt(max(xs), 1)} | "
                   f"{_pct(eff.get(r['k']), 0)} | {_pct(max(s['p999_call_frac'] for s in st))} | "
                   f"{_pct(max(s['worst_call_frac'] for s in st))} | {'yes' if within else '**no**'} |")
    out.append("")
    n = largest_k_within_budget(data)
    out.append(f"**Largest k at which every stream's 99.9th-percentile call stays within half its "
               f"{fmt(budget_ms, 2)} ms budget: {n if n else 'none'}** (of k up to {engine[-1]['k']}, one "
               "stream per CPU).\n")
    out.append("Each stream's calls (99.9th percentile / worst, as a share of the block's duration):\n")
    out.append("| k | stream | CPU | x RT | mean call µs | p99.9 call | worst call |")
    out.append("|---:|---:|---:|---:|---:|---:|---:|")
    for r in engine:
        for i, s in enumerate(r["streams"]):
            out.append(f"| {r['k']} | {i + 1} | {s['cpu']} | {fmt(s['x_realtime'], 1)} | {fmt(s['mean_call_us'], 0)} | "
                       f"{_pct(s['p999_call_frac'])} | {_pct(s['worst_call_frac'])} |")
    out.append("")
    compute, memory = _efficiencies(runs, "compute"), _efficiencies(runs, "memory")
    if compute or memory:
        mb = data.get("memory_bytes_per_call", 0) / 1e6
        buf = data.get("memory_buffer_bytes", 0) / 2 ** 20
        out.append("What limits the scaling: the same threads, pinning and timing driving two synthetic "
                   "workloads whose single call is calibrated to the engine's mean single-stream call. "
                   "*compute only* is a register-only arithmetic loop that shares nothing, so its efficiency "
                   "is what the machine itself gives (clock and the hypervisor's scheduling under load); "
                   f"*memory streaming* reads {fmt(mb, 1)} MB per call sequentially through a private "
                   f"{fmt(buf, 0)} MiB buffer per stream, more than one core's L2, so it leans on the shared L3 "
                   "and on memory bandwidth. The engine scaling like *compute only* means the machine limits "
                   "it; falling towards *memory streaming* means the shared cache and memory do.\n")
        out.append("| k | engine efficiency | compute only | memory streaming |")
        out.append("|---:|---:|---:|---:|")
        for r in engine:
            k = r["k"]
            out.append(f"| {k} | {_pct(eff.get(k), 0)} | {_pct(compute.get(k), 0)} | {_pct(memory.get(k), 0)} |")
        out.append("")
    return out


def _cpu_list(cpus):
    if not cpus:
        return "unknown"
    spans, start, prev = [], cpus[0], cpus[0]
    for c in cpus[1:] + [None]:
        if c is not None and c == prev + 1:
            prev = c
            continue
        spans.append(f"{start}" if start == prev else f"{start}-{prev}")
        if c is not None:
            start = prev = c
    return ", ".join(spans)
