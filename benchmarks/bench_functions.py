"""Every single-series function against the libraries a user would otherwise
pick, numba loops we wrote, its bare C++ loop (the lower bound) and its
literal version. Groups "functions: <f> n=<n>" time kestrun (the baseline)
against the peers; "... bound", "... literal" and "... numba" hold the
targets, each against its own baseline."""
import os

import kestrun
import numpy as np
import pytest

import numba_halftrend
import numba_peers as nb
import peers
from helpers import walk
from sample_calls import bars

QUICK = os.environ.get("KESTRUN_BENCH_QUICK") == "1"
SIZES = [10**4] if QUICK else [10**3, 10**5, 10**6]
BOUND_N = 10**5 if QUICK else 10**6
LITERAL_N = 10**4 if QUICK else 10**5
NUMBA_SIZES = [10**5] if QUICK else [10**5, 10**6]
ALPHA, LENGTH, PERIOD, MULT, AMPLITUDE, DEVIATION = 0.1, 19.0, 20, 3.5, 2, 2.0
SCALARS = {"ewma": (ALPHA,), "ema2": (LENGTH,), "tema3": (LENGTH,), "halftrend": (AMPLITUDE, DEVIATION),
           "ema": (PERIOD,), "range_size": (PERIOD, MULT), "range_filter": (), "dalvorex_swing": (PERIOD, MULT)}
# kestrun's least speed-up over the bound (a bound within 1.1x: 1/1.1) and over the literal version.
BOUND_TARGETS = {"ewma": 1 / 1.1, "ema2": 1 / 1.1, "tema3": 1 / 1.3, "halftrend": 1 / 3, "range_filter": 1 / 1.1}
LITERAL_TARGETS = {"halftrend": 300.0, "ema": 50.0, "range_size": 50.0, "dalvorex_swing": 50.0}


def inputs(fn, n):
    if fn in ("ewma", "ema2", "tema3"):
        return (walk(n, 7).astype(np.float32),)
    if fn == "halftrend":
        return tuple(bars(n, 11))
    x = walk(n, 7)
    return (x, np.asarray(kestrun.range_size(x, PERIOD, MULT))) if fn == "range_filter" else (x,)


def kestrun_call(fn, args):
    f, scalars = getattr(kestrun, fn), SCALARS[fn]
    return lambda: f(*args, *scalars)


def generic_halftrend(args):
    """halftrend off its fused path: kestrun.tema3 rebound to a Python wrapper of itself."""
    def run():
        original = kestrun.tema3
        kestrun.tema3 = lambda source, length: original(source, length)
        try:
            return kestrun.halftrend(*args, AMPLITUDE, DEVIATION)
        finally:
            kestrun.tema3 = original
    return run


def peer_calls(fn, args):
    """label -> call of every peer of fn; kestrun first."""
    x = args[0]
    libs = {"ewma": lambda: peers.ewm(x, ALPHA), "ema2": lambda: peers.ewm(x, nb.ema2_weight(LENGTH)),
            "tema3": lambda: peers.tema(x, LENGTH), "ema": lambda: peers.window_mean(x, PERIOD),
            "range_size": lambda: peers.range_size(x, PERIOD, MULT)}.get(fn, dict)()
    numba = {"ewma": ("numba loop", lambda: nb.ewma(x, ALPHA)), "ema2": ("numba loop", lambda: nb.ema2(x, LENGTH)),
             "tema3": ("numba fused loop", lambda: nb.tema3(x, LENGTH)),
             "halftrend": ("kestrun generic path", generic_halftrend(args)),
             "ema": ("numba running sum", lambda: nb.ema_running(x, PERIOD)),
             "range_size": ("numba running sums", lambda: nb.range_size_running(x, PERIOD, MULT)),
             "range_filter": ("numba loop", lambda: nb.range_filter(*args)),
             "dalvorex_swing": ("numba loops", lambda: nb.dalvorex_swing(x, PERIOD, MULT))}[fn]
    out = {"kestrun": kestrun_call(fn, args), **libs, numba[0]: numba[1]}
    if fn == "tema3":
        lit = peers.literal("halftrend", "tema3")
        out["ema2 ×3 + NumPy"] = lambda: lit(x, LENGTH, ema2=kestrun.ema2)
    return out


def kind(label):
    first = label.split()[0].lower()
    return {"np.convolve": "numpy", "ta-lib": "talib", "ema2": "kestrun"}.get(first, first)


def timed(benchmark, group, label, call, baseline=False, target=None, contender=None):
    benchmark.group = group
    benchmark.extra_info.update(contender=contender or kind(label), label=label, baseline=baseline)
    if target is not None:
        benchmark.extra_info["target"] = round(target, 3)
    benchmark(call)


PEERS = [(fn, n, label) for fn in SCALARS for n in SIZES for label in peer_calls(fn, inputs(fn, 200))]


@pytest.mark.parametrize("fn, n, label", PEERS, ids=[f"{f}-{n}-{lb}" for f, n, lb in PEERS])
def test_peers(benchmark, fn, n, label):
    timed(benchmark, f"functions: {fn} n={n}", label, peer_calls(fn, inputs(fn, n))[label], label == "kestrun")


def bound_calls(fn, args):
    """label -> call of fn's bounds; the first is the baseline."""
    bare, x, n = peers.bare(), args[0], args[0].shape[0]

    def into(kernel, source, scalar, shape=(n,), dtype=np.float32):
        def run():
            out = np.empty(shape, dtype=dtype)
            kernel(source, out, scalar) if scalar is not None else kernel(*source, out)
            return out.T
        return run

    if fn == "range_filter":
        return {"bare loop": into(bare.range_filter, args, None, (3, n), np.float64)}
    if fn == "halftrend":
        return {"bare ewma loop": into(bare.ema2, args[2], 2.0 * AMPLITUDE)}
    if fn == "tema3":
        w = nb.ema2_weight(LENGTH)
        return {"bare ewma loop": into(bare.ema2, x, LENGTH), "bare tema3 kernel": into(bare.tema3, x, w),
                "bare tema3 loop": into(bare.tema3_plain, x, w)}
    return {"bare loop": into(getattr(bare, fn), x, SCALARS[fn][0])}


BOUNDS = [(fn, label) for fn in BOUND_TARGETS for label in ["kestrun", *bound_calls(fn, inputs(fn, 200))]]


@pytest.mark.parametrize("fn, label", BOUNDS, ids=[f"{f}-{lb}" for f, lb in BOUNDS])
def test_bound(benchmark, fn, label):
    args, group = inputs(fn, BOUND_N), f"functions: {fn} bound n={BOUND_N}"
    if label == "kestrun":
        timed(benchmark, group, label, kestrun_call(fn, args), target=BOUND_TARGETS[fn])
    else:
        bounds = bound_calls(fn, args)
        timed(benchmark, group, label, bounds[label], label == next(iter(bounds)), contender="bound")


def literal_call(fn, args):
    if fn == "halftrend":
        ref, tema3 = peers.literal("halftrend", "halftrend"), peers.literal("halftrend", "tema3")
        # With kestrun's ema2 inside its tema3: the literal version as fast as
        # it can be in Python, so that its ratio stays conservative.
        return lambda: ref(*args, AMPLITUDE, DEVIATION, tema3=lambda s, n: tema3(s, n, ema2=kestrun.ema2))
    if fn == "tema3":
        tema3, ema2 = peers.literal("halftrend", "tema3"), peers.literal("averages", "ema2")
        return lambda: tema3(*args, LENGTH, ema2=ema2)
    ref = peers.literal("averages" if fn in ("ewma", "ema2") else "range_filter", fn)
    return lambda: ref(*args, *SCALARS[fn])


@pytest.mark.parametrize("fn", SCALARS)
@pytest.mark.parametrize("label", ["literal", "kestrun"])
def test_literal(benchmark, label, fn):
    args, group = inputs(fn, LITERAL_N), f"functions: {fn} literal n={LITERAL_N}"
    if label == "kestrun":
        timed(benchmark, group, label, kestrun_call(fn, args), target=LITERAL_TARGETS.get(fn))
    else:
        benchmark.group = group
        benchmark.extra_info.update(contender="literal", baseline=True)
        benchmark.pedantic(literal_call(fn, args), rounds=1 if QUICK else 3)


@pytest.mark.parametrize("n", NUMBA_SIZES)
@pytest.mark.parametrize("label", ["numba fused loop", "kestrun"])
def test_halftrend_numba(benchmark, label, n):
    args, group = inputs("halftrend", n), f"functions: halftrend numba n={n}"
    if label == "kestrun":
        timed(benchmark, group, label, kestrun_call("halftrend", args), target=1.5)
    else:
        timed(benchmark, group, label, lambda: numba_halftrend.halftrend_numba(*args, AMPLITUDE, DEVIATION), True)
