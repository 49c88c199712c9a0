#!/usr/bin/env python
"""The cost of the companion layer kestrun_ta over the kestrun call it wraps.

    python benchmarks/companion_overhead.py [--quick]

For every indicator at n = 10^5, on NumPy input of the element type the core
needs: the layer's time over the core's, measured in alternating rounds in one
process, each timed by its best round (a busy machine only adds time). Target: overhead below 5 %. Then the memory the layer
allocates beyond the core on input that needs converting (float64 for a float32
function, int64, a list, a pandas Series), in copies of the converted input
(tracemalloc peaks): target at most one.

``run(quick)`` returns the figures and a markdown section for the benchmark
report.
"""
from __future__ import annotations

import argparse
import statistics
import sys
import time
import tracemalloc
from pathlib import Path

import numpy as np

N = 100_000
TARGET_OVERHEAD = 0.05
TARGET_COPIES = 1.0


def _inputs(n, seed=5):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    high = close + rng.uniform(0.1, 2, n)
    low = close - rng.uniform(0.1, 2, n)
    return high, low, close


def _cases(kestrun, n):
    """(name, core args, layer args): the same arrays, already of the core's element type."""
    high, low, close = _inputs(n)
    h32, l32, c32 = (a.astype(np.float32) for a in (high, low, close))
    tr32 = (high - low).astype(np.float32)
    r = kestrun.range_size(close, 20, 3.5)
    return [
        ("ewma", (c32, 0.1)), ("ema2", (c32, 20)), ("tema3", (c32, 20)), ("ema", (close, 20)),
        ("halftrend", (h32, l32, c32, tr32, 2, 2.0)), ("range_size", (close, 20, 3.5)),
        ("range_filter", (close, r)), ("dalvorex_swing", (close, 20, 3.5)),
    ]


def _time(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number


def _number(fn, min_sample):
    number = 1
    while _time(fn, number) * number < min_sample:
        number *= 2
    return number


def overhead(kestrun, kestrun_ta, rounds, min_sample):
    rows = []
    for name, args in _cases(kestrun, N):
        core_fn = getattr(kestrun, name)
        layer_fn = getattr(kestrun_ta, name)
        core = lambda: core_fn(*args)  # noqa: E731
        layer = lambda: layer_fn(*args)  # noqa: E731
        layer()
        number = _number(core, min_sample)
        core_t, layer_t, diffs = [], [], []
        for k in range(rounds):
            # Alternate which goes first so neither always meets a warm cache.
            if k % 2:
                lt = _time(layer, number)
                ct = _time(core, number)
            else:
                ct = _time(core, number)
                lt = _time(layer, number)
            core_t.append(ct)
            layer_t.append(lt)
            diffs.append(lt - ct)
        # A busy machine only ever adds time, so the best round of each is the
        # estimate of its own cost (as timeit advises); the median of the
        # paired per-round differences is shown beside it.
        core_s, layer_s = min(core_t), min(layer_t)
        overhead_ = layer_s / core_s - 1.0
        rows.append({"function": name, "core_s": core_s, "layer_s": layer_s,
                     "extra_s": layer_s - core_s, "overhead": overhead_,
                     "median_extra_s": statistics.median(diffs),
                     "met": overhead_ < TARGET_OVERHEAD})
    return rows


def _peak(fn):
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        fn()
        return tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()


def copies(kestrun, kestrun_ta):
    """Extra allocation of the layer over the core on input that must be converted."""
    import_pandas = True
    try:
        import pandas as pd
    except ImportError:
        import_pandas = False
    _, _, close = _inputs(N)
    ints = np.round(close).astype(np.int64)
    rows = []
    cases = [
        ("ewma", "float64 array", close, np.float32, (0.1,)),
        ("ewma", "int64 array", ints, np.float32, (0.1,)),
        ("ewma", "list", close.tolist(), np.float32, (0.1,)),
        ("ema", "int64 array", ints, np.float64, (20,)),
        ("range_size", "float32 array", close.astype(np.float32), np.float64, (20, 3.5)),
    ]
    if import_pandas:
        cases += [("ewma", "pandas float64 Series", pd.Series(close), np.float32, (0.1,)),
                  ("ema", "pandas float64 Series", pd.Series(close), np.float64, (20,))]
    for name, kind, obj, dtype, scalars in cases:
        conv = np.asarray(obj, dtype=dtype)
        core_fn, layer_fn = getattr(kestrun, name), getattr(kestrun_ta, name)
        layer_fn(obj, *scalars)
        core_peak = _peak(lambda: core_fn(conv, *scalars))
        layer_peak = _peak(lambda: layer_fn(obj, *scalars))
        # ema's alignment adds one result-sized array of its own.
        aligned = N * 8 if name == "ema" else 0
        extra = (layer_peak - core_peak - aligned) / conv.nbytes
        rows.append({"function": name, "input": kind, "copies": extra,
                     "met": extra <= TARGET_COPIES + 0.05})
    return rows


def markdown(over, mem):
    lines = [
        "## Companion layer (kestrun_ta) overhead",
        "",
        f"n = {N:,}, NumPy input of the core's element type, the two calls alternating in "
        "rounds of the same run; times are the best round of each (a loaded machine only adds "
        "time), overhead = kestrun_ta's time over kestrun's, minus one. Target: below 5 %. "
        "The last column is the median of the per-round differences, for comparison.",
        "",
        "| function | kestrun | kestrun_ta | layer adds | overhead | target met | median difference |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in over:
        lines.append(f"| `{r['function']}` | {r['core_s'] * 1e6:,.0f} µs | "
                     f"{r['layer_s'] * 1e6:,.0f} µs | {r['extra_s'] * 1e6:+,.1f} µs | "
                     f"{r['overhead'] * 100:+.1f} % | {'yes' if r['met'] else 'no'} | "
                     f"{r['median_extra_s'] * 1e6:+,.1f} µs |")
    lines += [
        "",
        "Input that must be converted: memory the layer allocates beyond the core call, in "
        "copies of the converted input (tracemalloc peaks; `ema`'s aligned result excluded). "
        "Target: at most one.",
        "",
        "| function | input | copies | target met |",
        "|---|---|---|---|",
    ]
    for r in mem:
        lines.append(f"| `{r['function']}` | {r['input']} | {r['copies']:.2f} | "
                     f"{'yes' if r['met'] else 'no'} |")
    return "\n".join(lines) + "\n"


def run(quick: bool):
    """Figures and a markdown section: ``{"overhead": [...], "copies": [...], "markdown": str}``."""
    import kestrun

    try:
        import kestrun_ta
    except ImportError:
        # kestrun from a development build: the layer from the source tree.
        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
        import kestrun_ta

    rounds, min_sample = (9, 0.02) if quick else (31, 0.05)
    over = overhead(kestrun, kestrun_ta, rounds, min_sample)
    mem = copies(kestrun, kestrun_ta)
    return {"n": N, "overhead": over, "copies": mem, "markdown": markdown(over, mem),
            "met": all(r["met"] for r in over + mem)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer, shorter rounds")
    args = parser.parse_args(argv)
    print(run(args.quick)["markdown"])


if __name__ == "__main__":
    main()
