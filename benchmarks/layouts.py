"""Every fast path on a strided and on a reversed view, against the same
values in a contiguous array: the time on each layout ÷ the time on the
contiguous one, with the three timed back to back in the same rounds.

The strided view is every other element of an array twice as long, the
reversed one a negative-stride view; the contiguous array holds the same
values, so that only the layout differs. run_nwe's estimate (its search
replaced by a fixed alpha) is timed on a column-major matrix and on
reversed rows instead.
"""
from __future__ import annotations

import numpy as np

from timing import measure

TARGET = 1.2  # each layout within 1.2x of contiguous

SIZES = {"full": 10**6, "quick": 10**6, "smoke": 1000}
NWE_SIZES = {"full": 3000, "quick": 1500, "smoke": 50}


def _views(contiguous):
    """(strided, reversed) views holding the values of `contiguous`."""
    doubled = np.empty(2 * contiguous.shape[0], dtype=contiguous.dtype)
    doubled[::2] = contiguous
    doubled[1::2] = contiguous
    backwards = np.ascontiguousarray(contiguous[::-1])
    return doubled[::2], backwards[::-1]


def run(k, mode, settings, log=print, estimate=None):
    """Rows {name, n, timings} for the contenders contiguous, strided and
    reversed. `estimate(indata)` returns a call of run_nwe's estimate alone."""
    n = SIZES[mode]
    rng = np.random.default_rng(0)
    x64 = np.cumsum(rng.normal(size=n)) + 100
    x32 = x64.astype(np.float32)
    r64 = np.abs(x64) * 0.01
    spread = np.abs(rng.normal(0.0, 0.6, (2, n)))
    bars = ((x64 + spread[0]).astype(np.float32), (x64 - spread[1]).astype(np.float32), x32,
            (spread[0] + spread[1]).astype(np.float32))
    cases = [
        ("ewma", (x32,), lambda v: k.ewma(v, 0.2)),
        ("ema2", (x32,), lambda v: k.ema2(v, 9.0)),
        ("tema3", (x32,), lambda v: k.tema3(v, 9.0)),
        ("halftrend", bars, lambda *v: k.halftrend(*v, 2, 2.0)),
        ("ema p=5", (x64,), lambda v: k.ema(v, 5)),
        ("ema p=50", (x64,), lambda v: k.ema(v, 50)),
        ("range_size p=20", (x64,), lambda v: k.range_size(v, 20, 2.0)),
        ("range_filter", (x64, r64), lambda *v: k.range_filter(*v)),
        ("dalvorex_swing p=20", (x64,), lambda v: k.dalvorex_swing(v, 20, 2.0)),
    ]
    rows = []
    for name, arrays, fn in cases:
        if not hasattr(k, name.split()[0]):
            continue
        views = [_views(a) for a in arrays]
        strided = tuple(v[0] for v in views)
        backwards = tuple(v[1] for v in views)
        contenders = {
            "contiguous": lambda fn=fn, a=arrays: fn(*a),
            "strided": lambda fn=fn, a=strided: fn(*a),
            "reversed": lambda fn=fn, a=backwards: fn(*a),
        }
        rows.append(_row(name, n, contenders, settings, log))
    if estimate is not None and hasattr(k, "run_nwe"):
        m = NWE_SIZES[mode]
        indata = np.stack([np.cumsum(rng.normal(size=m)) + 100, np.arange(m) / m], axis=1).astype(np.float32)
        contenders = {
            "contiguous": estimate(indata),
            "column-major": estimate(np.asfortranarray(indata)),
            "reversed rows": estimate(np.ascontiguousarray(indata[::-1])[::-1]),
        }
        rows.append(_row("run_nwe estimate", m, contenders, settings, log))
    return dict(rows=rows, target=TARGET)


def _row(name, n, contenders, settings, log):
    timings = measure(contenders, settings, {})
    base = timings["contiguous"]
    ratios = {lb: base.ratios[lb] for lb in contenders if lb != "contiguous"}
    log(f"layouts         {name:<20} n={n:<8} contiguous {base.per_call * 1e3:8.3f} ms  "
        + "  ".join(f"{lb} {x:.2f}x" for lb, x in ratios.items()))
    return dict(name=name, n=n, timings=timings, ratios=ratios)


def worst(d):
    """(row name, layout, ratio) of the slowest layout against contiguous."""
    return max(((r["name"], lb, x) for r in d["rows"] for lb, x in r["ratios"].items()), key=lambda t: t[2],
               default=None)


def targets(d):
    w = worst(d)
    text = f"every fast path within {d['target']}× of contiguous on strided and reversed input"
    if w is None:
        return [(text, "—", "not measured in this run")]
    name, layout, x = w
    return [(text, f"worst: `{name}` {layout} {x:.2f}×", "met" if x <= d["target"] else "**missed**")]


def markdown(d):
    lines = [
        "## Layouts: strided and reversed input", "",
        "Each function on a strided view (every other element of an array twice as long) and on a reversed view",
        "(negative stride), as its time ÷ its time on a contiguous array of the same values, the three timed back to",
        "back in the same rounds. `run_nwe estimate` (the search replaced by a fixed alpha) is timed on a",
        f"column-major matrix and on reversed rows. Target: every layout within {d['target']}× of contiguous.", "",
        "| function | n | contiguous | other layouts ÷ contiguous | within target |",
        "|---|---|---|---|---|"]
    for r in d["rows"]:
        t = r["timings"]["contiguous"].per_call
        cells = ", ".join(f"{lb} {x:.2f}×" for lb, x in r["ratios"].items())
        ok = max(r["ratios"].values()) <= d["target"]
        lines.append(f"| `{r['name']}` | {r['n']:,} | {t * 1e3:.3g} ms | {cells} | {'yes' if ok else '**no**'} |")
    return "\n".join(lines)
