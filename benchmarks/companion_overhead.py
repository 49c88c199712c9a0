"""The cost of the companion layer kestrun_ta over the kestrun call it wraps
(a section of benchmarks/run.py: ``--only companion``).

For every indicator at n = 10^5, on NumPy input of the element type the core
needs: the layer's time over the core's, both timed back to back in the same
rounds. Target: overhead below 5 %. Then the memory the layer allocates beyond
the core on input that needs converting (float64 for a float32 function,
int64, a list, a pandas Series), in copies of the converted input
(tracemalloc peaks): target at most one.

``run(quick)`` returns the figures, the targets and a markdown section for
the benchmark report.
"""
from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

from timing import Settings, measure, traced_peak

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


def overhead(kestrun, kestrun_ta, settings, n=N):
    """Per indicator: the layer's time over the core's on the same arrays,
    both timed back to back in rotating rounds (timing.measure); the
    overhead is the median of the per-round ratios, minus one."""
    rows = []
    for name, args in _cases(kestrun, n):
        core_fn = getattr(kestrun, name)
        layer_fn = getattr(kestrun_ta, name)
        t = measure({"kestrun": lambda f=core_fn, a=args: f(*a),
                     "kestrun_ta": lambda f=layer_fn, a=args: f(*a)}, settings, {})
        core_s, layer_s = t["kestrun"].per_call, t["kestrun_ta"].per_call
        overhead_ = t["kestrun"].ratios["kestrun_ta"] - 1.0
        rows.append({"function": name, "core_s": core_s, "layer_s": layer_s,
                     "extra_s": layer_s - core_s, "overhead": overhead_,
                     "met": overhead_ < TARGET_OVERHEAD})
    return rows


def copies(kestrun, kestrun_ta, n=N):
    """Extra allocation of the layer over the core on input that must be converted."""
    import_pandas = True
    try:
        import pandas as pd
    except ImportError:
        import_pandas = False
    _, _, close = _inputs(n)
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
        core_peak = traced_peak(lambda: core_fn(conv, *scalars))
        layer_peak = traced_peak(lambda: layer_fn(obj, *scalars))
        # ema's alignment adds one result-sized array of its own.
        aligned = n * 8 if name == "ema" else 0
        extra = (layer_peak - core_peak - aligned) / conv.nbytes
        rows.append({"function": name, "input": kind, "copies": extra,
                     "met": extra <= TARGET_COPIES + 0.05})
    return rows


def markdown(n, over, mem):
    lines = [
        "## Companion layer (kestrun_ta) overhead",
        "",
        f"n = {n:,}, NumPy input of the core's element type; kestrun's call and kestrun_ta's timed back to back "
        "in rotating rounds of the same run, overhead = the median of the per-round ratios kestrun_ta ÷ kestrun, "
        "minus one. Target: below 5 %.",
        "",
        "| function | kestrun | kestrun_ta | layer adds | overhead | target met |",
        "|---|---|---|---|---|---|",
    ]
    for r in over:
        lines.append(f"| `{r['function']}` | {r['core_s'] * 1e6:,.0f} µs | "
                     f"{r['layer_s'] * 1e6:,.0f} µs | {r['extra_s'] * 1e6:+,.1f} µs | "
                     f"{r['overhead'] * 100:+.1f} % | {'yes' if r['met'] else '**no**'} |")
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
                     f"{'yes' if r['met'] else '**no**'} |")
    return "\n".join(lines) + "\n"


def targets(n, over, mem):
    worst = max(over, key=lambda r: r["overhead"], default=None)
    most = max(mem, key=lambda r: r["copies"], default=None)
    out = []
    if worst is not None:
        out.append((f"kestrun_ta's overhead below 5 % of the core call, n = {n:,}",
                    f"worst: `{worst['function']}` {worst['overhead'] * 100:+.1f} %",
                    "met" if all(r["met"] for r in over) else "**missed**"))
    if most is not None:
        out.append(("kestrun_ta copies converted input at most once",
                    f"most: `{most['function']}` on {most['input']}, {most['copies']:.2f} copies",
                    "met" if all(r["met"] for r in mem) else "**missed**"))
    return out


# Rounds of each mode; the smoke run only checks that the section works.
SETTINGS = {
    "full": Settings(rounds=31, min_sample=0.02, slow_call=1.0, slow_repeats=1, budget=60.0),
    "quick": Settings(rounds=9, min_sample=0.005, slow_call=1.0, slow_repeats=1, budget=60.0),
    "smoke": Settings(rounds=1, min_sample=0.0, slow_call=1.0, slow_repeats=1, budget=60.0),
}


def run(quick: bool, smoke: bool = False):
    """Figures, targets and a markdown section:
    ``{"n", "overhead": [...], "copies": [...], "markdown": str, "targets": [...], "met": bool}``."""
    import kestrun

    try:
        import kestrun_ta
    except ImportError:
        # kestrun from a development build: the layer from the source tree.
        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
        import kestrun_ta

    n = 1000 if smoke else N
    over = overhead(kestrun, kestrun_ta, SETTINGS["smoke" if smoke else "quick" if quick else "full"], n)
    mem = copies(kestrun, kestrun_ta, n)
    return {"n": n, "overhead": over, "copies": mem, "markdown": markdown(n, over, mem),
            "targets": targets(n, over, mem), "met": all(r["met"] for r in over + mem)}
