"""kestrun_ta's cost over the calls it wraps: one series, and many symbols in a long frame.

Groups:
- companion overhead: ``kestrun_ta.<f>`` against the core call on clean NumPy
  input of the core's element type (the core call is the baseline; target:
  the companion within 5 %, i.e. a speed-up of at least 1 / 1.05);
- by_symbol: pandas and polars long frames against one ``kestrun_many`` call
  on the same universe (the baseline; target: within 3x);
- by_symbol polars against pandas on a long frame (pandas is the baseline;
  target: polars no slower);
- run starts of the long frame's grouped symbols: ``kestrun_many.run_starts``
  against the scan the companion runs without it (its NumPy reading of the
  Arrow buffers, NumPy's comparison of str objects or of codes; the
  baseline; target: twice as fast).
"""
import os

import numpy as np
import pytest

import kestrun
import kestrun_many
import kestrun_ta as ta

pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")

QUICK = os.environ.get("KESTRUN_BENCH_QUICK") == "1"
N = 10_000 if QUICK else 100_000
SYMBOLS, BARS = (40, 500) if QUICK else (400, 5000)
BIG_SYMBOLS, BIG_BARS = (50, 2000) if QUICK else (1000, 5000)
THREADS = 8


def _walk(n, seed=0):
    rng = np.random.default_rng(seed)
    return 100 + np.cumsum(rng.standard_normal(n))


X64 = _walk(N)
X32 = X64.astype(np.float32)

# companion function, its call, the core call on the same clean array
OVERHEAD = {
    "ema-float32": (lambda: ta.ema(X32, 20.0), lambda: kestrun.ema2(X32, 20.0)),
    "tema3-float32": (lambda: ta.tema3(X32, 20.0), lambda: kestrun.tema3(X32, 20.0)),
    "sma-float64": (lambda: ta.sma(X64, 20), lambda: kestrun.ema(X64, 20)),
    "range_size-float64": (lambda: ta.range_size(X64, 20, 3.5),
                           lambda: kestrun.range_size(X64, 20, 3.5)),
    "dalvorex_swing-float64": (lambda: ta.dalvorex_swing(X64, 20, 3.5),
                               lambda: kestrun.dalvorex_swing(X64, 20, 3.5)),
}


@pytest.mark.parametrize("case", list(OVERHEAD))
@pytest.mark.parametrize("contender", ["kestrun", "baseline"])
def test_companion_overhead(benchmark, case, contender):
    layer, core = OVERHEAD[case]
    benchmark.group = f"companion: overhead {case} n={N}"
    benchmark.extra_info["contender"] = contender
    if contender == "baseline":
        benchmark.extra_info["baseline"] = True
        benchmark(core)
    else:
        benchmark.extra_info["target"] = 1 / 1.05
        benchmark(layer)


def _tickers(symbols, seed=3):
    """Distinct ticker-like names of 1 to 5 letters, in alphabetical order."""
    rng = np.random.default_rng(seed)
    letters = np.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    names = set()
    while len(names) < symbols:
        names.add("".join(rng.choice(letters, rng.integers(1, 6))))
    return np.array(sorted(names))


def _long(symbols, bars, seed=1, names=None):
    """A long frame grouped by symbol (as a per-ticker download concatenated)."""
    close = _walk(symbols * bars, seed).reshape(symbols, bars)
    close += np.arange(symbols)[:, None]  # each symbol its own walk
    rng = np.random.default_rng(seed)
    spread = rng.uniform(0.1, 2.0, close.shape)
    if names is None:
        names = np.array([f"S{i:04d}" for i in range(symbols)])
    frame = pd.DataFrame({"symbol": np.repeat(names, bars),
                          "close": close.ravel(), "high": (close + spread).ravel(),
                          "low": (close - spread).ravel()})
    return frame, close, spread


FRAME, CLOSE, SPREAD = _long(SYMBOLS, BARS)
# The same bars under ticker names of several widths.
TICKERS = FRAME.assign(symbol=np.repeat(_tickers(SYMBOLS), BARS))
FRAMES = {
    ("pandas", "str"): FRAME,
    ("pandas", "category"): FRAME.astype({"symbol": "category"}),
    ("pandas", "str of several widths"): TICKERS,
    ("polars", "str"): pl.from_pandas(FRAME),
    ("polars", "category"): pl.from_pandas(FRAME).with_columns(pl.col("symbol").cast(
        pl.Categorical)),
    ("polars", "str of several widths"): pl.from_pandas(TICKERS),
    # pandas' object dtype (polars has no such column): one str object per
    # row, scattered over the heap (as astype(object) makes them), and one
    # object per symbol shared by its rows (as pandas' CSV reader makes them)
    ("pandas", "str objects"): FRAME.astype({"symbol": object}),
    ("pandas", "str objects shared per symbol"): FRAME.assign(symbol=pd.Series(
        np.repeat(np.unique(FRAME["symbol"].to_numpy()).astype(object), BARS), dtype=object)),
}
SYMBOLS_CASES = [(symbols, contender) for symbols in ("str", "category", "str of several widths", "str objects",
                                                      "str objects shared per symbol")
                 for contender in ("baseline", "pandas", "polars")
                 if contender == "baseline" or (contender, symbols) in FRAMES]

BATCH = {
    "tema3": (dict(length=20.0),
              lambda: kestrun_many.tema3(CLOSE.astype(np.float32), 20.0, threads=THREADS)),
    "dalvorex_swing": (dict(swing_period=20, swing_multiplier=3.5),
                       lambda: kestrun_many.dalvorex_swing(CLOSE, 20, 3.5, threads=THREADS)),
    "halftrend": (dict(amplitude=2, columns={"tr": "close"}),
                  lambda: kestrun_many.halftrend((CLOSE + SPREAD).astype(np.float32),
                                                 (CLOSE - SPREAD).astype(np.float32),
                                                 CLOSE.astype(np.float32),
                                                 CLOSE.astype(np.float32), 2, threads=THREADS)),
}


@pytest.mark.parametrize("symbols, contender", SYMBOLS_CASES)
@pytest.mark.parametrize("indicator", list(BATCH))
def test_by_symbol_against_one_batch_call(benchmark, indicator, contender, symbols):
    params, batch = BATCH[indicator]
    benchmark.group = f"companion: by_symbol {indicator} {SYMBOLS}x{BARS}, {symbols} symbols"
    benchmark.extra_info["contender"] = contender
    if contender == "baseline":
        benchmark.extra_info["baseline"] = True
        benchmark(batch)
        return
    benchmark.extra_info["target"] = 1 / 3
    frame = FRAMES[contender, symbols]
    benchmark(lambda: ta.by_symbol(frame, indicator, threads=THREADS, **params))


@pytest.fixture(scope="module")
def big():
    frame, _, _ = _long(BIG_SYMBOLS, BIG_BARS, seed=2)
    # Rows by date, as a stacked download gives them.
    frame = frame.iloc[np.argsort(np.tile(np.arange(BIG_BARS), BIG_SYMBOLS), kind="stable")]
    frame = frame.reset_index(drop=True)
    return frame, pl.from_pandas(frame)


@pytest.mark.parametrize("contender", ["pandas", "polars"])
def test_by_symbol_polars_against_pandas(benchmark, big, contender):
    frame = big[0] if contender == "pandas" else big[1]
    benchmark.group = f"companion: by_symbol polars vs pandas {BIG_SYMBOLS * BIG_BARS} rows"
    benchmark.extra_info["contender"] = contender
    if contender == "pandas":
        benchmark.extra_info["baseline"] = True
    else:
        benchmark.extra_info["target"] = 1.0
    benchmark.pedantic(lambda: ta.by_symbol(frame, "ema", length=20, threads=THREADS),
                       rounds=3, iterations=1)


def _scans():
    """(layout, the companion's own scan, kestrun_many.run_starts) over the long frame's symbols."""
    try:
        import pyarrow as pa
    except ImportError:
        return {}
    from kestrun_ta import _runs

    n = SYMBOLS * BARS
    out = {}
    for name, frame in (("large_string", FRAME), ("large_string of several widths", TICKERS)):
        if not hasattr(frame["symbol"].array, "__arrow_array__"):
            continue  # pandas before its Arrow strings
        arr = frame["symbol"].array.__arrow_array__()
        arr = arr.chunk(0) if isinstance(arr, pa.ChunkedArray) else arr
        off = np.frombuffer(arr.buffers()[1], np.int64)[arr.offset:arr.offset + n + 1]
        data = arr.buffers()[2]
        out[name] = (lambda arr=arr: _runs.offsets(arr, n // 4),
                     lambda off=off, data=data: kestrun_many.run_starts(off, data, limit=n // 4))
    s = FRAMES["polars", "str"]["symbol"]
    views = s.to_arrow(compat_level=pl.CompatLevel.newest())
    buffers = views.buffers()
    v = np.frombuffer(buffers[1], np.uint8)[16 * views.offset:16 * (views.offset + n)].reshape(n, 16)
    out["string_view"] = (
        lambda: _runs.views(views, n // 4, lambda r: (s.gather(r) != s.gather(r - 1)).to_numpy()),
        lambda: kestrun_many.run_starts(v, buffers[2:], limit=n // 4))
    obj = np.asarray(FRAMES["pandas", "str objects"]["symbol"])
    out["str objects"] = (lambda: np.flatnonzero(obj[1:] != obj[:-1]),
                          lambda: kestrun_many.run_starts(obj, limit=n // 4))
    codes = np.asarray(FRAMES["pandas", "category"]["symbol"].cat.codes)
    out["int16 codes"] = (lambda: np.flatnonzero(codes[1:] != codes[:-1]),
                          lambda: kestrun_many.run_starts(codes))
    return out


SCANS = _scans()


@pytest.mark.parametrize("layout", list(SCANS))
@pytest.mark.parametrize("contender", ["companion scan", "run_starts"])
def test_run_starts_against_the_companion_scan(benchmark, layout, contender):
    python_scan, native = SCANS[layout]
    benchmark.group = f"companion: run starts of {SYMBOLS * BARS} grouped symbols, {layout}"
    benchmark.extra_info["contender"] = contender
    if contender == "companion scan":
        benchmark.extra_info["baseline"] = True
        benchmark(python_scan)
    else:
        benchmark.extra_info["target"] = 2.0
        benchmark(native)
