"""Live updates (kestrun_live) against recomputing with the batch functions.

- "tick": one new bar for each of 3000 symbols (update of shape (3000,)), on
  one thread, against recomputing 5000 bars of every symbol with
  kestrun_many (all usable cores) in the same run;
- "single-symbol tick": one bar of one symbol, the Python call included,
  against recomputing its 5000 bars with kestrun;
- "whole history": a fresh object fed 5000 bars in one update, against the
  batch call on the same bars (kestrun for one symbol; for 100 symbols
  kestrun_many and the update both on one thread, and both on every usable
  CPU, their default); the target asks for no more than 10 % slower.

extra_info carries the state bytes per symbol."""
import os

import kestrun
import kestrun_live
import kestrun_many
import numpy as np
import pytest

QUICK = os.environ.get("KESTRUN_BENCH_QUICK") == "1"
SYMBOLS = 300 if QUICK else 3000
BARS = 1000 if QUICK else 5000
ROWS = 20 if QUICK else 100


def walk(shape, seed, dtype):
    rng = np.random.default_rng(seed)
    return (100.0 + np.cumsum(rng.standard_normal(shape), axis=-1)).astype(dtype)


def arrays(fn, shape, seed=0):
    """The function's array arguments for `shape` (bars on the last axis)."""
    if fn == "halftrend":
        close = walk(shape, seed, np.float32)
        high = (close + np.float32(1.0)).astype(np.float32)
        low = (close - np.float32(1.0)).astype(np.float32)
        return (high, low, close, (high - low).astype(np.float32))
    if fn in ("ewma", "ema2", "tema3"):
        return (walk(shape, seed, np.float32),)
    x = walk(shape, seed, np.float64)
    if fn == "range_filter":
        return (x, np.abs(x) * 0.01)
    return (x,)


SCALARS = {"ewma": (0.2,), "ema2": (20.0,), "tema3": (19.0,), "halftrend": (2, 2.0), "ema": (20,),
           "range_size": (20, 3.5), "range_filter": (), "dalvorex_swing": (20, 3.5)}


def info(benchmark, group, contender, **extra):
    """contender "kestrun": the live update; "baseline": the batch call it is measured against."""
    benchmark.group = f"live: {group}"
    benchmark.extra_info["contender"] = contender
    benchmark.extra_info.update(extra)


@pytest.mark.parametrize("fn", ["halftrend", "ewma", "tema3"])
def test_tick_recompute(benchmark, fn):
    history = arrays(fn, (SYMBOLS, BARS))
    info(benchmark, f"tick {SYMBOLS} symbols {fn}", "baseline", baseline=True)
    benchmark(getattr(kestrun_many, fn), *history, *SCALARS[fn])


@pytest.mark.parametrize("fn", ["halftrend", "ewma", "tema3"])
def test_tick_live(benchmark, fn):
    history = arrays(fn, (SYMBOLS, 200))
    obj = getattr(kestrun_live, fn)(*SCALARS[fn], symbols=SYMBOLS)
    obj.update(*history)
    tick = [a[:, -1].copy() for a in history]
    info(benchmark, f"tick {SYMBOLS} symbols {fn}", "kestrun", target=500.0, state_bytes=obj.state_bytes)
    benchmark(obj.update, *tick)


def test_single_tick_recompute(benchmark):
    (x,) = arrays("ema2", BARS)
    info(benchmark, "single-symbol tick ema2", "baseline", baseline=True)
    benchmark(kestrun.ema2, x, 20.0)


def test_single_tick_live(benchmark):
    (x,) = arrays("ema2", BARS)
    obj = kestrun_live.ema2(20.0)
    obj.update(x[None])
    tick = x[-1:].copy()
    info(benchmark, "single-symbol tick ema2", "kestrun", target=5.0, state_bytes=obj.state_bytes)
    benchmark(obj.update, tick)


FUNCTIONS = list(SCALARS)


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_history_batch(benchmark, fn):
    data = arrays(fn, BARS)
    info(benchmark, f"whole history {fn}", "baseline", baseline=True)
    benchmark(getattr(kestrun, fn), *data, *SCALARS[fn])


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_history_live(benchmark, fn):
    data = [a[None] for a in arrays(fn, BARS)]
    ctor = getattr(kestrun_live, fn)
    info(benchmark, f"whole history {fn}", "kestrun", target=1 / 1.1,
         state_bytes=ctor(*SCALARS[fn]).state_bytes)
    benchmark(lambda: ctor(*SCALARS[fn]).update(*data))


# threads: 1 for one thread each, None for both on every usable CPU.
ROW_CASES = [(fn, threads) for threads in (1, None) for fn in ("halftrend", "tema3", "dalvorex_swing")]


def rows_group(fn, threads):
    return f"whole history {ROWS} rows {fn}" + ("" if threads == 1 else ", all threads")


def same_rounds(benchmark, fn):
    """`fn` timed for a fixed number of rounds after a call outside the
    timing. Left to calibration, the rounds would be a time budget over the
    first call, whose first touch of fresh result blocks costs several later
    calls: the side with the slower first call would get fewer rounds, and on
    a loaded machine the minimum of fewer rounds is a worse one."""
    fn()
    benchmark.pedantic(fn, rounds=3 if QUICK else 80, iterations=1, warmup_rounds=1)


@pytest.mark.parametrize("fn, threads", ROW_CASES)
def test_history_rows_batch(benchmark, fn, threads):
    data = arrays(fn, (ROWS, BARS))
    info(benchmark, rows_group(fn, threads), "baseline", baseline=True)
    batch = getattr(kestrun_many, fn)
    same_rounds(benchmark, lambda: batch(*data, *SCALARS[fn], threads=threads))


@pytest.mark.parametrize("fn, threads", ROW_CASES)
def test_history_rows_live(benchmark, fn, threads):
    data = arrays(fn, (ROWS, BARS))
    ctor = getattr(kestrun_live, fn)
    info(benchmark, rows_group(fn, threads), "kestrun", target=1 / 1.1)
    same_rounds(benchmark, lambda: ctor(*SCALARS[fn], symbols=ROWS).update(*data, threads=threads))
