"""kestrun_ta: every input kind gives the core's numbers, aligned, with the input's index and names."""
import importlib.metadata
import inspect
import subprocess
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

import kestrun
import kestrun_live
import kestrun_ta as ta
from kestrun_ta._table import FUNCTIONS
from conftest import bits_equal
import sample_calls
from sample_calls import FUNCTION_NAMES, HALFTREND_KEYS

try:
    import pandas as pd
except ImportError:
    pd = None
try:
    import polars as pl
except ImportError:
    pl = None
needs_pandas = pytest.mark.skipif(pd is None, reason='needs the pandas extra: pip install ".[pandas]"')
needs_polars = pytest.mark.skipif(pl is None, reason='needs the polars extra: pip install ".[polars]"')
needs_frames = [needs_pandas, needs_polars]

GOOG = Path(__file__).resolve().parent.parent / "examples" / "data" / "GOOG.csv"
N = 300
F32, F64 = np.dtype(np.float32), np.dtype(np.float64)


def assert_bits(a, b):
    assert bits_equal(a, b)


@pytest.fixture(scope="module", name="bars")
def bars_as_float64():
    high, low, close, _ = sample_calls.bars(N, seed=7)
    return {"high": high.astype(F64), "low": low.astype(F64), "close": close.astype(F64)}


@pytest.fixture(scope="module")
def goog():
    return pd.read_csv(GOOG, parse_dates=["Date"], index_col="Date")


# Each indicator: its array inputs (taken from the bars), scalars, core
# element type, and the expected layer result from the core's on converted arrays.
def _no_bar0_marker(result):
    # Bar 0 has no previous bar: the companion drops the core's wrapped marker.
    result["buy"][0] = 0
    result["sell"][0] = 0
    return result


def _ema_aligned(x, p):
    out = np.full(len(x), np.nan)
    out[p - 1:] = kestrun.ema(x, p)
    return out


CASES = {
    "ewma": (("close",), (0.2,), F32, lambda c: kestrun.ewma(c, 0.2)),
    "ema2": (("close",), (9,), F32, lambda c: kestrun.ema2(c, 9.0)),
    "tema3": (("close",), (20,), F32, lambda c: kestrun.tema3(c, 20.0)),
    "sma": (("close",), (20,), F64, lambda c: _ema_aligned(c, 20)),
    "ema": (("close",), (9,), F32, lambda c: kestrun.ema2(c, 9.0)),
    "tema": (("close",), (20,), F32, lambda c: kestrun.tema3(c, 20.0)),
    "range_size": (("close",), (20, 3.5), F64, lambda c: kestrun.range_size(c, 20, 3.5)),
    "range_filter": (("close", "r"), (), F64, lambda c, r: kestrun.range_filter(c, r)),
    "dalvorex_swing": (("close",), (20, 3.5), F64, lambda c: kestrun.dalvorex_swing(c, 20, 3.5)),
    "halftrend": (("high", "low", "close", "tr"), (2, 2.0), F32,
                  lambda h, l, c, t: _no_bar0_marker(kestrun.halftrend(h, l, c, t, 2, 2.0))),
}
# The companion's name -> the core function it calls.
CORE = {"sma": "ema", "ema": "ema2", "tema": "tema3"}
NAMES = {"ewma": "ewma_0.2", "ema2": "ema2_9", "tema3": "tema3_20", "sma": "sma_20",
         "ema": "ema_9", "tema": "tema_20",
         "range_size": "range_size_20_3.5"}
MULTI = {"range_filter": ["upper", "lower", "filter"], "dalvorex_swing": ["upper", "lower", "filter"],
         "halftrend": HALFTREND_KEYS}


def inputs(bars, roles):
    d = dict(bars)
    d["r"] = kestrun.range_size(bars["close"], 10, 2.0)
    d["tr"] = np.abs(bars["high"] - bars["low"])
    return [d[r] for r in roles]


def as_kind(a, kind, index):
    if kind == "float32":
        return a.astype(np.float32)
    if kind == "float64":
        return a.astype(np.float64)
    if kind == "int":
        return np.nan_to_num(a).round().astype(np.int64)
    if kind == "list":
        return a.tolist()
    if kind == "pandas":
        return pd.Series(a, index=index, name="px")
    if kind == "polars":
        return pl.Series("px", a)
    raise AssertionError(kind)


KINDS = ["float32", "float64", "int", "list", pytest.param("pandas", marks=needs_pandas),
         pytest.param("polars", marks=needs_polars)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", list(CASES))
def test_round_trip_equals_core_on_converted_arrays(bars, name, kind):
    roles, scalars, dtype, expected_fn = CASES[name]
    index = pd.date_range("2020-01-01", periods=N, freq="D") if pd is not None else None
    raw = [as_kind(a, kind, index) for a in inputs(bars, roles)]
    got = getattr(ta, name)(*raw, *scalars)
    converted = [np.asarray(np.asarray(r), dtype=dtype) for r in raw]
    want = expected_fn(*converted)
    if name in MULTI:
        cols = MULTI[name]
        want_cols = ({k: want[k] for k in cols} if isinstance(want, dict)
                     else {k: want[:, j] for j, k in enumerate(cols)})
        if kind == "pandas":
            assert isinstance(got, pd.DataFrame) and list(got.columns) == cols
            assert got.index.equals(index)
            got_cols = {k: got[k].to_numpy() for k in cols}
        elif kind == "polars":
            assert isinstance(got, pl.DataFrame) and got.columns == cols
            got_cols = {k: got[k].to_numpy() for k in cols}
        elif isinstance(want, dict):
            assert isinstance(got, dict) and list(got) == cols
            got_cols = got
        else:
            assert isinstance(got, np.ndarray) and got.shape == (N, 3)
            assert_bits(got, want)
            got_cols = {k: got[:, j] for j, k in enumerate(cols)}
        for k in cols:
            assert_bits(got_cols[k], want_cols[k])
    else:
        if kind == "pandas":
            assert isinstance(got, pd.Series) and got.name == NAMES[name]
            assert got.index.equals(index)
            got = got.to_numpy()
        elif kind == "polars":
            assert isinstance(got, pl.Series) and got.name == NAMES[name]
            got = got.to_numpy()
        else:
            assert type(got) is np.ndarray
        assert_bits(got, want)


def spy_core(monkeypatch, name):
    """The arrays the companion's ``name`` hands to the engine it calls, recorded as it calls it.

    sma reads kestrun.ema's windows through kestrun_live's one-block update,
    which takes the series as a row of one symbol.
    """
    seen = []
    if name == "sma":
        ctor = kestrun_live.ema

        class Spy:
            def __init__(self, *args, **kwargs):
                self.live = ctor(*args, **kwargs)

            def update(self, x):
                seen.append(x[0])
                return self.live.update(x)

        monkeypatch.setattr(kestrun_live, "ema", Spy)
        return seen
    core = getattr(kestrun, CORE.get(name, name))

    def spy(*args):
        seen.extend(a for a in args if isinstance(a, np.ndarray))
        return core(*args)

    monkeypatch.setattr(kestrun, CORE.get(name, name), spy)
    return seen


def same_view(a, b):
    """Whether ``a`` reads exactly ``b``'s memory, in ``b``'s layout."""
    return (a.__array_interface__["data"] == b.__array_interface__["data"]
            and a.strides == b.strides and a.shape == b.shape and a.dtype == b.dtype)


def _raised(call):
    try:
        call()
    except FloatingPointError as exc:
        return str(exc)
    return None


def test_sma_reports_floating_point_conditions_as_the_core_does():
    # Infinities of both signs in one window: NaN, with the "invalid" report
    # that np.dot gives (NumPy 2 reports it, NumPy 1 does not).
    x = np.array([1.0, -np.inf, np.inf, 2.0, 3.0, 4.0, 5.0, 6.0])
    with np.errstate(invalid="raise"):
        want = _raised(lambda: kestrun.ema(x, 2))
        got = _raised(lambda: ta.sma(x, 2))
    assert got == want
    if np.lib.NumpyVersion(np.__version__) >= "2.0.0":
        assert want is not None


@pytest.mark.parametrize("name", list(CASES))
def test_fitting_numpy_input_goes_to_the_core_without_a_copy(bars, name, monkeypatch):
    roles, scalars, dtype, _ = CASES[name]
    # A strided view of the right dtype is already what the core reads.
    raw = [np.repeat(a.astype(dtype), 2)[::2] for a in inputs(bars, roles)]
    seen = spy_core(monkeypatch, name)
    getattr(ta, name)(*raw, *scalars)
    assert len(seen) == len(raw)
    for given, passed in zip(raw, seen):
        assert same_view(passed, given)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@needs_pandas
@needs_polars
def test_fitting_pandas_and_polars_columns_are_passed_as_views(bars, dtype, monkeypatch):
    name = "ewma" if dtype is np.float32 else "sma"
    s = pd.Series(bars["close"].astype(dtype))
    p = pl.Series("c", bars["close"].astype(dtype))
    seen = spy_core(monkeypatch, name)
    for obj in (s, p):
        getattr(ta, name)(obj, 0.5 if name == "ewma" else 5)
    assert np.shares_memory(seen[0], s.to_numpy())
    assert np.shares_memory(seen[1], p.to_numpy())  # polars' own buffer, not a copy


@pytest.mark.parametrize("kind", ["float64", "int", pytest.param("pandas", marks=needs_pandas),
                                  "list"])
def test_other_input_is_converted_with_at_most_one_copy(bars, kind):
    n = 200_000
    x = np.linspace(1, 50, n)
    obj = as_kind(x, kind, None)
    conv = x.astype(np.float32)
    ta.ewma(conv, 0.1)
    tracemalloc.start()
    try:
        kestrun.ewma(conv, 0.1)
        core_peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        ta.ewma(obj, 0.1)
        layer_peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    # The result plus one float32 copy of the input, never a float64 detour.
    assert layer_peak <= core_peak + conv.nbytes + 64 * 1024


def test_sma_is_padded_with_nan_at_the_front(bars):
    out = ta.sma(bars["close"], 20)
    assert out.shape == (N,) and np.isnan(out[:19]).all() and not np.isnan(out[19:]).any()
    assert_bits(out[19:], kestrun.ema(bars["close"], 20))


@pytest.mark.parametrize("call, warm", [
    (lambda b: ta.ewma(b["close"], 0.2, warmup="nan"), 8),
    (lambda b: ta.ewma(b["close"], 1.0, warmup="nan"), 0),
    (lambda b: ta.ema2(b["close"], 20, warmup="nan"), 19),
    (lambda b: ta.ema2(b["close"], 9.5, warmup="nan"), 9),
    (lambda b: ta.tema3(b["close"], 20, warmup="nan"), 57),
    (lambda b: ta.sma(b["close"], 20, warmup="nan"), 19),
    (lambda b: ta.ema(b["close"], 20, warmup="nan"), 19),
    (lambda b: ta.tema(b["close"], 20, seed="sma"), 57),
    (lambda b: ta.range_size(b["close"], 20, 3.5, warmup="nan"), 57),
    (lambda b: ta.dalvorex_swing(b["close"], 20, 3.5, warmup="nan"), 57),
    (lambda b: ta.dalvorex_swing(b["close"], 1, 3.5, warmup="nan"), 1),
    (lambda b: ta.range_filter(b["close"], kestrun.range_size(b["close"], 10, 2.0),
                               warmup="nan"), 27),
    (lambda b: ta.true_range(b["high"], b["low"], b["close"], warmup="nan"), 1),
    (lambda b: ta.atr(b["high"], b["low"], b["close"], 14, warmup="nan"), 14),
    (lambda b: ta.halftrend(b["high"], b["low"], b["close"], warmup="nan")["halftrend"], 100),
    (lambda b: ta.halftrend(b["high"], b["low"], b["close"], b["high"] - b["low"], 3,
                            warmup="nan")["atrHigh"], 15),
])
def test_warmup_nan_masks_exactly_the_documented_bars(bars, call, warm):
    out = np.asarray(call(bars))
    lead = np.isnan(out).all(axis=1) if out.ndim == 2 else np.isnan(out)
    assert lead[:warm].all()
    assert warm == len(out) or not np.isnan(out[warm]).any()


def test_warmup_nan_keeps_values_after_the_warmup_and_zeroes_markers(bars):
    h, l, c = bars["high"], bars["low"], bars["close"]
    plain = ta.halftrend(h, l, c, h - l, 2)
    masked = ta.halftrend(h, l, c, h - l, 2, warmup="nan")
    for k in plain:
        assert_bits(masked[k][9:], plain[k][9:])
    assert not masked["buy"][:9].any() and not masked["sell"][:9].any()
    assert masked["buy"].dtype == plain["buy"].dtype


@needs_pandas
@needs_polars
def test_true_range_and_wilder_atr(bars):
    h, l, c = bars["high"], bars["low"], bars["close"]
    prev = np.concatenate(([c[0]], c[:-1]))
    tr = np.maximum(h - l, np.maximum(np.abs(h - prev), np.abs(l - prev)))
    assert_bits(ta.true_range(h, l, c), tr)
    assert_bits(ta.atr(h, l, c, 14), kestrun.ewma(tr.astype(np.float32), 1 / 14))
    s = ta.atr(pd.Series(h), pd.Series(l), pd.Series(c), 100)
    assert s.name == "atr_100" and s.dtype == np.float32
    # halftrend's default tr is this ATR(100).
    assert_bits(ta.halftrend(h, l, c)["atrHigh"],
                kestrun.halftrend(h.astype(np.float32), l.astype(np.float32),
                                  c.astype(np.float32), ta.atr(h, l, c, 100))["atrHigh"])


@needs_pandas
@needs_polars
def test_trend_follows_the_halftrend_line_on_goog_bars(goog):
    ht = ta.halftrend(goog["High"], goog["Low"], goog["Close"])
    state = ta.trend(ht)
    assert isinstance(state, pd.Series) and state.index.equals(goog.index)
    s = state.to_numpy()
    line = ht["halftrend"].to_numpy()
    assert set(np.unique(s)) == {0, 1} and s[0] == 0
    same = s[1:] == s[:-1]
    step = np.diff(line)
    # Inside the up state the line only rises, inside the down state it only
    # falls, and at a turn it starts where the other line stopped.
    assert (step[same & (s[1:] == 0)] >= 0).all()
    assert (step[same & (s[1:] == 1)] <= 0).all()
    assert (step[~same] == 0).all()
    assert (~same).sum() > 20
    # The arrows sit below the line at turns to up and above it at turns to down.
    up_turns = np.flatnonzero(~same & (s[1:] == 0)) + 1
    down_turns = np.flatnonzero(~same & (s[1:] == 1)) + 1
    assert (ht["arrowUp"].to_numpy()[up_turns] < line[up_turns]).all()
    assert (ht["arrowDown"].to_numpy()[down_turns] > line[down_turns]).all()
    # Same state from a dict of the core's arrays.
    core = {k: v.to_numpy() for k, v in ht.items()}
    assert_bits(ta.trend(core), s.astype(np.int32))


@needs_pandas
@needs_polars
def test_nwe_standardises_and_returns_price_units(goog):
    tail = goog["Close"].iloc[-250:]
    got = ta.nwe(tail)
    c = tail.to_numpy()
    mean, std = c.mean(), c.std()
    indata = np.column_stack([(c - mean) / std, np.arange(250) / 10.0]).astype(np.float32)
    want = kestrun.run_nwe(indata) * np.float32(std) + np.float32(mean)
    assert isinstance(got, pd.Series) and got.index.equals(tail.index) and got.name == "nwe"
    assert_bits(got.to_numpy(), want)
    assert c.min() - 1e-3 <= got.min() and got.max() <= c.max() + 1e-3  # price units
    # A frame with the close found by name, and run_nwe on the raw matrix.
    frame = goog.iloc[-250:]
    assert_bits(ta.nwe(frame).to_numpy(), want)
    assert_bits(ta.run_nwe(indata), kestrun.run_nwe(indata))


@needs_pandas
@needs_polars
def test_run_nwe_accepts_frames_and_one_column(goog):
    tail = goog["Close"].iloc[-60:]
    z = ((tail - tail.mean()) / tail.std()).astype(np.float32)
    want = kestrun.run_nwe(z.to_numpy().reshape(-1, 1))
    assert_bits(ta.run_nwe(z.to_numpy()), want)
    assert_bits(ta.run_nwe(z.to_frame()).to_numpy(), want)
    assert_bits(ta.run_nwe(pl.DataFrame({"z": z.to_numpy()})).to_numpy(), want)
    masked = ta.run_nwe(z.to_numpy(), warmup="nan")
    assert np.isnan(masked[:4]).all()
    assert_bits(masked[4:], want[4:])


def test_module_surface():
    assert ta.__version__ == importlib.metadata.version("kestrun")
    for name in ta.__all__[:-1]:
        fn = getattr(ta, name)
        doc = inspect.getdoc(fn)
        assert doc and len(doc) > 200, name
        # lookback takes the named indicator's own parameters.
        assert name == "lookback" or "*args" not in str(inspect.signature(fn))
    for name in [*FUNCTIONS, "ema", "tema", "sma"]:
        doc = inspect.getdoc(getattr(ta, name))
        assert "warmup" in doc and "NaN" in doc and ("float32" in doc or "float64" in doc)
    for name in ["run_nwe", "nwe"]:
        assert "NOT CAUSAL" in inspect.getdoc(getattr(ta, name))
    assert list(inspect.signature(ta.halftrend).parameters)[:6] == [
        "high", "low", "close", "tr", "amplitude", "channel_deviation"]


def test_numpy_alone_is_enough():
    # pandas, polars and dask are optional: with none of them importable the
    # layer imports and every indicator runs on NumPy input.
    code = """
import sys

class NotInstalled:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("pandas", "polars", "dask"):
            raise ImportError(f"No module named {name!r}")

sys.meta_path.insert(0, NotInstalled())
import numpy as np
import kestrun_ta as ta
x = np.linspace(1.0, 2.0, 400)
ta.ewma(x, 0.5); ta.ema2(x, 9); ta.tema3(x, 9); ta.ema(x, 9); ta.range_size(x, 5, 2.0)
ta.range_filter(x, x * 0.01); ta.dalvorex_swing(x, 5, 2.0); ta.true_range(x, x, x)
ht = ta.halftrend(x + 1, x - 1, x); ta.trend(ht); ta.atr(x + 1, x - 1, x, 14)
ta.nwe(x[:50]); ta.run_nwe(np.column_stack([x[:50], x[:50]]))
assert not {"pandas", "polars", "dask"} & set(sys.modules)
print("ok")
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


@needs_pandas
@needs_polars
def test_pandas_nullable_and_polars_nulls_become_nan(bars):
    c = bars["close"][:50].copy()
    s = pd.Series(c, dtype="Float64")
    s.iloc[10] = pd.NA
    p = pl.Series("c", c).scatter(10, None)
    want = c.copy()
    want[10] = np.nan
    assert_bits(ta.ema(s, 5).to_numpy(), ta.ema(want, 5))
    assert_bits(ta.ema(p, 5).to_numpy(), ta.ema(want, 5))


def test_an_import_waits_for_its_module_without_importing_it():
    # How df.kestrun appears when pandas is imported after kestrun_ta: the
    # hook imports nothing itself and runs the follow-up right after the
    # target module's first import.
    code = """
import sys
import kestrun_ta
from kestrun_ta._lazy import register_after_import
assert "colorsys" not in sys.modules and "graphlib" not in sys.modules
register_after_import("colorsys", "graphlib")
import json
assert "colorsys" not in sys.modules and "graphlib" not in sys.modules
import colorsys
assert "graphlib" in sys.modules
assert colorsys.__loader__.get_filename("colorsys").endswith("colorsys.py")
print(colorsys.rgb_to_hsv(1.0, 0.0, 0.0))
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "(0.0, 1.0, 1.0)"


def _matrix_kind(m, kind):
    if kind in ("float32", "float64"):
        return m.astype(kind)
    if kind == "int":
        return np.round(m * 10).astype(np.int64)
    if kind == "list":
        return m.tolist()
    if kind == "pandas":
        return pd.DataFrame(m, columns=["z", "t"], index=pd.RangeIndex(100, 100 + len(m)))
    return pl.DataFrame({"z": m[:, 0], "t": m[:, 1]})


@pytest.mark.parametrize("kind", KINDS)
def test_run_nwe_round_trip_from_every_kind(kind):
    rng = np.random.default_rng(11)
    m = np.column_stack([np.cumsum(rng.normal(0, 0.3, 40)), np.arange(40) / 10.0])
    obj = _matrix_kind(m, kind)
    got = ta.run_nwe(obj)
    want = kestrun.run_nwe(np.asarray(np.asarray(obj), dtype=np.float32))
    if kind == "pandas":
        assert isinstance(got, pd.Series) and got.name == "run_nwe"
        assert got.index.equals(obj.index)
        got = got.to_numpy()
    elif kind == "polars":
        assert isinstance(got, pl.Series) and got.name == "run_nwe"
        got = got.to_numpy()
    assert_bits(got, want)
