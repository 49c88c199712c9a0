"""The many-symbols table: one function over a universe of short series.

Per function and universe (symbols x bars), against the plain loop of
kestrun calls over the symbols:
- a ThreadPoolExecutor mapping the same calls over the symbols;
- the batch engine `kestrun_many` (one call for the whole universe), when it
  is importable;
- a numba `prange` loop over the rows, written by us (numba_peers.py), and
  for dalvorex_swing a second one with kestrun's per-window dot products in
  place of running sums (the same work as kestrun's);
each on 1, 2, 4 and all usable cores (at most 8). np.sort over the same
universe on the same thread pools is the reference figure: NumPy's own
lock-releasing loop, on calls as short as these.
"""
from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import helpers
import numba_peers
from timing import measure

PERIOD = 20
MULT = 3.5
LENGTH = 19.0
AMPLITUDE = 2
DEVIATION = 2.0

FUNCTIONS = ["halftrend", "tema3", "dalvorex_swing", "range_filter"]


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def thread_counts(mode):
    top = min(8, usable_cores())
    if mode == "smoke":
        return sorted({1, min(2, top)})
    if mode == "quick":
        return sorted({1, top})
    return sorted({c for c in (1, 2, 4, top) if c <= top})


def universes(mode):
    """(symbols, bars, what runs): "all" runs every contender, "pool" only
    the plain loop and the thread pool."""
    if mode == "smoke":
        return [(8, 300, "all"), (4, 2000, "pool")]
    if mode == "quick":
        return [(400, 5000, "all")]
    return [(400, 5000, "all"), (3000, 5000, "all"), (100, 10**5, "pool")]


def import_many():
    try:
        import kestrun_many
    except ImportError:
        return None
    return kestrun_many


def _walks(m, n, seed):
    return np.stack([helpers.walk(n, seed + i) for i in range(m)])


def _bars(m, n, seed=11):
    rng = np.random.default_rng(seed)
    close = _walks(m, n, seed)
    high = close + np.abs(rng.normal(0.0, 0.6, (m, n)))
    low = close - np.abs(rng.normal(0.0, 0.6, (m, n)))
    prev = np.concatenate((close[:, :1], close[:, :-1]), axis=1)
    tr = np.maximum(high, prev) - np.minimum(low, prev)
    return tuple(np.ascontiguousarray(a, dtype=np.float32) for a in (high, low, close, tr))


def inputs(k, name, m, n):
    """(positional arrays, one per argument, each (m, n); the scalar
    arguments) of one universe."""
    if name == "halftrend":
        return _bars(m, n), (AMPLITUDE, DEVIATION)
    if name == "tema3":
        return (_walks(m, n, 3).astype(np.float32),), (LENGTH,)
    if name == "dalvorex_swing":
        return (_walks(m, n, 5),), (PERIOD, MULT)
    if name == "range_filter":
        x = _walks(m, n, 9)
        r = np.stack([k.range_size(row, PERIOD, MULT) for row in x])
        return (x, r), ()
    raise LookupError(name)


def stacked(results):
    """A list of per-row results as one block (dicts key by key)."""
    if isinstance(results[0], dict):
        return {key: np.stack([r[key] for r in results]) for key in results[0]}
    return np.stack([np.asarray(r) for r in results])


def same(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() <= b.keys() and all(same(a[key], b[key]) for key in a)
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def run(k, mode, settings, names=FUNCTIONS, log=print, pools=None):
    """Rows of the many-symbols table, and the disagreements found."""
    many = import_many()
    counts = thread_counts(mode)
    own_pools = pools is None
    pools = pools or {t: ThreadPoolExecutor(t) for t in counts}
    rows, failures = [], []
    try:
        for m, n, what in universes(mode):
            for name in names:
                arrays, scalars = inputs(k, name, m, n)
                fn = getattr(k, name)
                per_row = [tuple(a[i] for a in arrays) for i in range(m)]

                def plain(fn=fn, per_row=per_row, scalars=scalars):
                    return [fn(*row, *scalars) for row in per_row]

                contenders = {"plain loop": plain}
                for t in counts:
                    def pooled(ex=pools[t], fn=fn, per_row=per_row, scalars=scalars):
                        return list(ex.map(lambda row: fn(*row, *scalars), per_row))

                    contenders[f"pool {t}"] = pooled
                    if what != "all":
                        continue
                    if many is not None and hasattr(many, name):
                        def batch(t=t, g=getattr(many, name), arrays=arrays, scalars=scalars):
                            return g(*arrays, *scalars, threads=t)

                        contenders[f"kestrun_many {t}"] = batch
                    peer = numba_peers.rows(name, t)
                    if peer is not None:
                        def numba_rows(peer=peer, arrays=arrays, scalars=scalars):
                            return peer(*arrays, *scalars)

                        contenders[f"numba {t}"] = numba_rows
                    dot = numba_peers.rows(f"{name} dot", t)
                    if dot is not None:
                        def numba_dot(dot=dot, arrays=arrays, scalars=scalars):
                            return dot(*arrays, *scalars)

                        contenders[f"numba dot {t}"] = numba_dot
                expected = stacked(plain())
                agreement = {}
                for label, c in contenders.items():
                    if label == "plain loop":
                        continue
                    out = c()
                    got = stacked(out) if isinstance(out, list) else out
                    agreement[label] = "identical" if same(expected, got) else "differs"
                    if agreement[label] != "identical" and not label.startswith("numba"):
                        failures.append(f"many symbols {name} {m}x{n}: {label} differs from the plain loop")
                timings = measure(contenders, settings, {})
                rows.append(dict(name=name, m=m, n=n, what=what, counts=counts, timings=timings,
                                 agreement=agreement))
                plain_t = timings["plain loop"].per_call
                log(f"{name:<15} {m:>5} x {n:<7} plain {plain_t * 1e3:8.1f} ms  " + "  ".join(
                    f"{lb} {timings[lb].ratios['plain loop']:.2f}x" for lb in contenders if lb != "plain loop"))
                del arrays, per_row, contenders, timings, expected
        rows.append(sort_reference(mode, settings, pools, counts, log))
    finally:
        if own_pools:
            for ex in pools.values():
                ex.shutdown()
    return dict(rows=rows, counts=counts, usable=usable_cores(), many=many is not None,
                numba=numba_peers.version(), numba_halftrend=numba_peers.rows("halftrend", 1) is not None), failures


def sort_reference(mode, settings, pools, counts, log):
    m, n = (8, 300) if mode == "smoke" else (400, 5000)
    x = _walks(m, n, 13)
    rows = list(x)

    def plain():
        return [np.sort(r) for r in rows]

    contenders = {"plain loop": plain}
    for t in counts:
        contenders[f"pool {t}"] = lambda ex=pools[t]: list(ex.map(np.sort, rows))
    timings = measure(contenders, settings, {})
    log(f"{'np.sort':<15} {m:>5} x {n:<7} plain {timings['plain loop'].per_call * 1e3:8.1f} ms  " + "  ".join(
        f"{lb} {timings[lb].ratios['plain loop']:.2f}x" for lb in contenders if lb != "plain loop"))
    return dict(name="np.sort", m=m, n=n, counts=counts, timings=timings, agreement={})


# ---------------------------------------------------------------- lock release

# Series lengths of the lock-release table, and the elements of each universe
# (the number of series is elements / length, at least MIN_SERIES).
LOCK_LENGTHS = {"full": [1000, 3000, 10000, 30000, 100000], "quick": [1000, 10000, 100000], "smoke": [300, 3000]}
LOCK_ELEMENTS = {"full": 4_000_000, "quick": 1_000_000, "smoke": 24_000}
MIN_SERIES = {"full": 64, "quick": 32, "smoke": 8}


def lock_release(k, mode, settings, log=print, pools=None):
    """Where releasing the interpreter lock starts to pay: a thread pool of
    every usable core (at most 8) over many series of one length, against
    the plain loop, per length. kestrun releases the lock only for calls of
    enough work (kReleaseMinWork in src/binding/gil.hpp, elements times the
    cost of one); this table is where that threshold comes from: below it
    the hand-off of the lock costs more than the threads win."""
    top = thread_counts(mode)[-1]
    own_pool = pools is None or top not in pools
    ex = ThreadPoolExecutor(top) if own_pool else pools[top]
    rng = np.random.default_rng(0)
    rows = []
    try:
        for n in LOCK_LENGTHS[mode]:
            count = max(MIN_SERIES[mode], LOCK_ELEMENTS[mode] // n)
            f32 = [rng.random(n).astype(np.float32) for _ in range(count)]
            f64 = [s.astype(np.float64) for s in f32]
            r64 = [s * 0.01 for s in f64]
            for name, fn, data in (("tema3", lambda s: k.tema3(s, 9.0), f32),
                                   ("range_filter", lambda a: k.range_filter(*a), list(zip(f64, r64)))):
                contenders = {
                    "plain loop": lambda fn=fn, data=data: [fn(s) for s in data],
                    f"pool {top}": lambda fn=fn, data=data: list(ex.map(fn, data)),
                }
                timings = measure(contenders, settings, {})
                rows.append(dict(name=name, n=n, count=count, threads=top, timings=timings))
                log(f"lock release    {name:<13} n={n:<7} {count:>5} series  plain "
                    f"{timings['plain loop'].per_call * 1e3:8.2f} ms  pool {top} "
                    f"{timings[f'pool {top}'].ratios['plain loop']:.2f}x")
            del f32, f64, r64
    finally:
        if own_pool:
            ex.shutdown()
    return dict(rows=rows, threads=top, usable=usable_cores())


def lock_release_markdown(d):
    top = d["threads"]
    lines = [
        "## Lock release: where threads start to pay", "",
        f"A ThreadPoolExecutor of {top} threads ({d['usable']} cores usable) mapping one function over many series of",
        "one length, against the plain loop of the same calls; above 1×: the pool is faster. kestrun releases the",
        "interpreter lock only for calls of enough work (`kReleaseMinWork` in `src/binding/gil.hpp`): a shorter call",
        "keeps it, as the hand-off would cost more than the threads win. This table is where that threshold comes",
        "from; `tema3` on float32, `range_filter` on float64 (its range a fixed 1 % of the series).", "",
        "| function | bars per series | series | plain loop | thread pool | plain ÷ pool |",
        "|---|---|---|---|---|---|"]
    for r in d["rows"]:
        t = r["timings"]
        pool = t[f"pool {top}"]
        lines.append(f"| `{r['name']}` | {r['n']:,} | {r['count']:,} | {_ms(t['plain loop'].per_call)} | "
                     f"{_ms(pool.per_call)} | {pool.ratios['plain loop']:.2f}× |")
    return "\n".join(lines)


def _ms(s):
    return f"{s * 1e3:.3g} ms"
