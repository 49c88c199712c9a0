"""ema's per-window dot product against the running sum a numba user (or
TA-Lib, or pandas) writes: where the running sum is faster, and why the dot
product's rounding is the one kestrun keeps.

A running sum does constant work per element, the dot product work
proportional to the window, so the running sum wins more the longer the
window. But each step of a running sum adds one sample and subtracts another,
and its rounding errors accumulate along the whole series: the error of a
window's mean grows with the position of the window. A fresh dot product per
window carries only the rounding of that window's own sum, wherever the window
is, and it is the rounding np.dot gives, which is what kestrun's ema is
defined to return (its literal version calls np.dot once per window).
"""
from __future__ import annotations

import math

import numpy as np

import helpers
import numba_peers
import peers
from timing import measure


def speed(k, mode, settings, log=print):
    n = {"full": 10**6, "quick": 10**5, "smoke": 1000}[mode]
    periods = [5, 20] if mode == "smoke" else [5, 20, 100, 500]
    x = helpers.walk(n, 7)
    rows = []
    for p in periods:
        fns = {"kestrun": lambda p=p: k.ema(x, p)}
        if numba_peers.available():
            fns["numba running sum"] = lambda p=p: numba_peers.ema_running(x, p)
        for label, fn in peers.ema(x, p).items():
            if label in ("TA-Lib SMA", "np.convolve"):
                fns[label] = fn
        timings = measure(fns, settings, {})
        rows.append(dict(n=n, period=p, timings=timings))
        log(f"ema windows     n={n:<8} period {p:<4} kestrun {timings['kestrun'].per_call * 1e3:7.2f} ms  " + "  ".join(
            f"{lb} {t.ratios['kestrun']:.2f}x" for lb, t in timings.items() if lb != "kestrun" and t.per_call))
    return rows


def _ulps(got, exact):
    return np.abs(got - exact) / np.spacing(np.abs(exact))


def rounding(k, mode):
    """Errors, in units in the last place of the exact mean, of kestrun's
    windows and of a running sum's, over the first and the last windows of a
    long series of prices around 10^4."""
    n = {"full": 10**7, "quick": 10**6, "smoke": 2000}[mode]
    period = 20
    sample = 200 if mode == "smoke" else 2000
    x = helpers.walk(n, 21, start=1e4, step=5.0)
    ours = np.asarray(k.ema(x, period))
    running = numba_peers.ema_running(x, period) if numba_peers.available() else None
    out = dict(n=n, period=period, sample=sample, blocks=[])
    m = n - period + 1
    for where, start in (("first", 0), ("last", m - sample)):
        idx = np.arange(start, start + sample)
        exact = np.array([math.fsum(x[i:i + period]) / period for i in idx])
        block = dict(where=where, kestrun=float(_ulps(ours[idx], exact).max()))
        if running is not None:
            block["running"] = float(_ulps(running[idx], exact).max())
            block["running_differs"] = float(np.mean(running[idx] != ours[idx]))
        out["blocks"].append(block)
    return out


def markdown(speed_rows, rounding_data):
    lines = ["## `ema`: running sum against the per-window dot product", "",
             "Time per call of `ema(x, period)` on a random walk; the other columns are their time ÷ kestrun's",
             "(below 1×: faster than kestrun). The running sums do constant work per element, kestrun and",
             "`np.convolve` a dot product of each window (work proportional to the period).", ""]
    if speed_rows:
        labels = [lb for lb in speed_rows[0]["timings"] if lb != "kestrun"]
        lines += ["| n | period | kestrun | " + " | ".join(labels) + " |", "|---|---|---|" + "---|" * len(labels)]
        for r in speed_rows:
            t = r["timings"]
            cells = [f"{r['n']:,}", str(r["period"]), _fmt(t["kestrun"].per_call)]
            for lb in labels:
                cells.append(f"{_fmt(t[lb].per_call)} · {t['kestrun'].ratios[lb]:.2f}×" if t[lb].per_call else "—")
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
    d = rounding_data
    if d:
        lines += [
            f"Why the dot product's rounding is the contract: the largest error, in units in the last place (ulp)",
            f"of the exact window mean (`math.fsum` of the window ÷ period), over the first and the last "
            f"{d['sample']:,} windows of a random walk of {d['n']:,} prices around 10^4, period {d['period']}:", "",
            "| windows | kestrun (np.dot per window) | numba running sum | running sum ≠ kestrun |",
            "|---|---|---|---|"]
        for b in d["blocks"]:
            run = f"{b['running']:.3g} ulp" if "running" in b else "—"
            diff = f"{b['running_differs'] * 100:.0f} % of windows" if "running_differs" in b else "—"
            lines.append(f"| {b['where']} {d['sample']:,} | {b['kestrun']:.3g} ulp | {run} | {diff} |")
        lines += ["", "The dot product's error stays that of one window's sum wherever the window is; the running",
                  "sum's grows along the series, and its numbers are not kestrun's. A faster `ema` with a running",
                  "sum would change the result, so kestrun keeps one dot product per window.", ""]
    return "\n".join(lines)


def _fmt(s):
    if s is None:
        return "—"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"
