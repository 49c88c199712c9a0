"""The DataFrame accessor and the many-symbols helper agree with per-symbol calls."""
import subprocess
import sys
import types

import numpy as np
import pytest

pd = pytest.importorskip("pandas", reason='needs the pandas extra: pip install ".[pandas]"')
pl = pytest.importorskip("polars", reason='needs the polars extra: pip install ".[polars]"')

import kestrun
import kestrun_ta as ta
from conftest import bits_equal
from sample_calls import BATCH_NAMES


def frame_bits(df):
    return [(c, df[c].to_numpy()) for c in df.columns]


@pytest.fixture(scope="module")
def long_frame():
    """Three symbols of different lengths, their rows interleaved by date."""
    rng = np.random.default_rng(3)
    parts = []
    for sym, n in (("AAA", 400), ("BBB", 150), ("CCC", 260)):
        close = 50 + np.cumsum(rng.normal(0, 1, n))
        dates = pd.bdate_range("2021-01-01", periods=n)
        parts.append(pd.DataFrame({"symbol": sym, "date": dates, "Open": close,
                                   "High": close + rng.uniform(0.1, 2, n),
                                   "Low": close - rng.uniform(0.1, 2, n), "Close": close}))
    df = pd.concat(parts).sort_values(["date", "symbol"], kind="stable")
    return df.set_index(pd.RangeIndex(1000, 1000 + len(df)))


PARAMS = [
    ("ewma", {"alpha": 0.2}, {}), ("ema2", {"length": 9}, {}), ("tema3", {"length": 8}, {}),
    ("sma", {"period": 20}, {}), ("ema", {"length": 20}, {}), ("range_size", {"range_period": 10, "range_multiplier": 2.0}, {}),
    ("dalvorex_swing", {"swing_period": 10, "swing_multiplier": 2.0}, {}),
    ("halftrend", {"amplitude": 2, "channel_deviation": 2.0}, {}),
    ("halftrend", {"amplitude": 3}, {"tr": "Open"}),
    ("range_filter", {}, {"r": "Open"}), ("true_range", {}, {}), ("atr", {"period": 14}, {}),
]


def per_symbol(df, indicator, params, columns, warmup=None):
    """The single-symbol function on each symbol's rows, put back at those rows."""
    pieces = []
    for _, g in df.groupby("symbol", sort=False):
        h, l, c = g["High"], g["Low"], g["Close"]
        if indicator in ("halftrend",):
            tr = g[columns["tr"]] if "tr" in columns else None
            out = ta.halftrend(h, l, c, tr, **params, warmup=warmup)
        elif indicator in ("true_range", "atr"):
            out = getattr(ta, indicator)(h, l, c, **params, warmup=warmup)
        elif indicator == "range_filter":
            out = ta.range_filter(c, g[columns["r"]], warmup=warmup)
        else:
            out = getattr(ta, indicator)(c, **params, warmup=warmup)
        pieces.append(out)
    return pd.concat(pieces).reindex(df.index)


@pytest.fixture
def fallback(monkeypatch):
    monkeypatch.setitem(sys.modules, "kestrun_many", None)


@pytest.mark.parametrize("warmup", [None, "nan"])
@pytest.mark.parametrize("indicator, params, columns", PARAMS,
                         ids=[f"{p[0]}-{i}" for i, p in enumerate(PARAMS)])
def test_by_symbol_equals_per_symbol_calls(long_frame, indicator, params, columns, warmup,
                                           fallback):
    got = ta.by_symbol(long_frame, indicator, columns=columns, warmup=warmup, **params)
    want = per_symbol(long_frame, indicator, params, columns, warmup)
    assert got.index.equals(long_frame.index)
    if isinstance(want, pd.Series):
        assert got.name == want.name
        assert bits_equal(got.to_numpy(), want.to_numpy())
    else:
        assert bits_equal(frame_bits(got), frame_bits(want))


def test_by_symbol_on_polars_keeps_the_row_order(long_frame, fallback):
    pframe = pl.DataFrame({c: (long_frame[c].tolist() if c == "symbol" else long_frame[c].to_numpy())
                           for c in long_frame.columns})
    got = ta.by_symbol(pframe, "dalvorex_swing", swing_period=10, swing_multiplier=2.0)
    want = ta.by_symbol(long_frame, "dalvorex_swing", swing_period=10, swing_multiplier=2.0)
    assert isinstance(got, pl.DataFrame) and got.columns == ["upper", "lower", "filter"]
    for c in got.columns:
        assert bits_equal(got[c].to_numpy(), want[c].to_numpy())
    s = ta.by_symbol(pframe, "ema2", length=5)
    assert isinstance(s, pl.Series) and s.name == "ema2_5"
    assert bits_equal(s.to_numpy(), ta.by_symbol(long_frame, "ema2", length=5).to_numpy())


def test_by_symbol_names_the_symbol_too_short(long_frame):
    with pytest.raises(ValueError) as info:
        ta.by_symbol(long_frame, "sma", period=200)
    assert str(info.value) == ("by_symbol: symbol 'BBB' (150 rows): sma: period must be between "
                               "1 and 150 (the length of x), got 200")
    with pytest.raises(ValueError, match="indicator must be one of ewma, ema2, "):
        ta.by_symbol(long_frame, "run_nwe")
    with pytest.raises(ValueError) as info:
        ta.by_symbol(long_frame, "sma", period=5, threads=0)
    assert str(info.value) == "by_symbol: threads must be between 1 and 65536, got 0"


def _fake_engine(calls):
    """The batch engine's contract, one kestrun call per row, recording each batch call."""
    mod = types.ModuleType("kestrun_many")

    def make(name):
        def batch(*args, threads=None):
            arrays = [a for a in args if isinstance(a, list)]
            scalars = args[len(arrays):]
            assert all(isinstance(r, np.ndarray) and r.ndim == 1 for a in arrays for r in a)
            calls.append((name, len(arrays[0]), threads))
            core = getattr(kestrun, name)
            return [core(*row, *scalars) for row in zip(*arrays)]
        return batch

    for name in BATCH_NAMES:
        setattr(mod, name, make(name))
    return mod


def test_by_symbol_makes_one_engine_call_for_all_symbols(long_frame, monkeypatch):
    calls = []
    monkeypatch.setitem(sys.modules, "kestrun_many", _fake_engine(calls))
    got = ta.by_symbol(long_frame, "halftrend", threads=2)
    # The default tr (ATR(100)) is one batch ewma, then one batch halftrend.
    assert calls == [("ewma", 3, 2), ("halftrend", 3, 2)]
    monkeypatch.setitem(sys.modules, "kestrun_many", None)
    assert bits_equal(frame_bits(got), frame_bits(ta.by_symbol(long_frame, "halftrend")))


@pytest.mark.parametrize("indicator, params, columns", PARAMS,
                         ids=[f"{p[0]}-{i}" for i, p in enumerate(PARAMS)])
def test_batch_engine_and_fallback_agree(long_frame, indicator, params, columns, monkeypatch):
    engine = pytest.importorskip("kestrun_many", reason="the batch engine is not built into this "
                                                        "kestrun (it ships from the same build)")
    got = ta.by_symbol(long_frame, indicator, columns=columns, **params)
    monkeypatch.setitem(sys.modules, "kestrun_many", None)
    want = ta.by_symbol(long_frame, indicator, columns=columns, **params)
    assert engine is not None
    if isinstance(want, pd.Series):
        assert bits_equal(got.to_numpy(), want.to_numpy())
    else:
        assert bits_equal(frame_bits(got), frame_bits(want))


def test_by_symbol_on_dask_partitioned_by_symbol(long_frame):
    why = 'needs the dask extra: pip install ".[dask]"'
    dd = pytest.importorskip("dask.dataframe", reason=why, exc_type=ImportError)
    distributed = pytest.importorskip("distributed", reason=why)
    parts = [g for _, g in long_frame.groupby("symbol", sort=True)]
    ddf = dd.concat([dd.from_pandas(p, npartitions=1) for p in parts])
    assert ddf.npartitions == 3
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        lazy = ta.by_symbol(ddf, "halftrend", amplitude=2, order_by="date")
        swing = ta.by_symbol(ddf, "dalvorex_swing", swing_period=10, swing_multiplier=2.0,
                             order_by="date")
        got, got_swing = lazy.compute(), swing.compute()
    want = ta.by_symbol(long_frame, "halftrend", amplitude=2).loc[got.index]
    assert list(lazy.columns) == list(want.columns)
    assert bits_equal(frame_bits(got), frame_bits(want))
    want_swing = ta.by_symbol(long_frame, "dalvorex_swing", swing_period=10,
                              swing_multiplier=2.0).loc[got_swing.index]
    assert bits_equal(frame_bits(got_swing), frame_bits(want_swing))
    # The symbol as a sorted index: Dask's divisions keep each symbol whole.
    by_index = long_frame.set_index("symbol").sort_index(kind="stable")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        got_ema = ta.by_symbol(dd.from_pandas(by_index, npartitions=2), "sma", period=20,
                               order_by="date").compute()
    want_ema = ta.by_symbol(by_index, "sma", period=20)
    assert bits_equal(got_ema.to_numpy(), want_ema.to_numpy())


# --- the accessor ---------------------------------------------------------------

def test_accessor_finds_ohlc_by_name_and_appends(long_frame):
    df = long_frame[long_frame["symbol"] == "AAA"].rename(columns={"High": "HIGH", "Low": "low"})
    df = df.copy()
    h, l, c = (df[k].to_numpy() for k in ("HIGH", "low", "Close"))
    out = df.kestrun.halftrend(append=True)
    core = kestrun.halftrend(h.astype(np.float32), l.astype(np.float32), c.astype(np.float32),
                             ta.atr(h, l, c, 100))
    core["buy"][0] = core["sell"][0] = 0  # bar 0 has no previous bar
    for k, v in core.items():
        assert bits_equal(out[k].to_numpy(), v)
        assert bits_equal(df[k].to_numpy(), v)
    assert out.index.equals(df.index)
    e = df.kestrun.ema2(20, append=True)
    assert e.name == "ema2_20" and bits_equal(df["ema2_20"].to_numpy(),
        kestrun.ema2(c.astype(np.float32), 20.0))
    swing = df.kestrun.dalvorex_swing(10, 2.0, append=True, prefix="rf_")
    assert list(swing.columns) == ["upper", "lower", "filter"]
    assert bits_equal(df[["rf_upper", "rf_lower", "rf_filter"]].to_numpy(),
        kestrun.dalvorex_swing(c, 10, 2.0))
    sma = df.kestrun.sma(20, column="Open")
    assert bits_equal(sma.to_numpy()[19:], kestrun.ema(df["Open"].to_numpy(), 20))
    st = df.kestrun.trend(append=True)
    assert bits_equal(df["trend"].to_numpy(), ta.trend(core))


def test_accessor_takes_columns_as_arguments(long_frame):
    df = long_frame[long_frame["symbol"] == "CCC"][["High", "Low", "Close", "Open"]]
    df.columns = ["h", "l", "c", "t"]
    got = df.kestrun.halftrend(3, 1.5, tr="t", high="h", low="l", close="c")
    want = ta.halftrend(df["h"], df["l"], df["c"], df["t"], 3, 1.5)
    assert bits_equal(frame_bits(got), frame_bits(want))
    assert bits_equal(df.kestrun.atr(10, high="h", low="l", close="c").to_numpy(),
        ta.atr(df["h"], df["l"], df["c"], 10).to_numpy())
    with pytest.raises(ValueError) as info:
        df.kestrun.halftrend()
    assert str(info.value) == ("halftrend: no column named 'high' (in any case) among "
                               "['h', 'l', 'c', 't']; pass the column name")


@pytest.mark.parametrize("first", ["kestrun_ta", "pandas"])
def test_accessor_is_registered_whichever_is_imported_first(first):
    second = "pandas" if first == "kestrun_ta" else "kestrun_ta"
    code = (f"import {first}, {second}, pandas as pd\n"
            "df = pd.DataFrame({'Close': [1.0, 2.0, 3.0, 4.0]})\n"
            "print(df.kestrun.sma(2).tolist())")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[nan, 1.5, 2.5, 3.5]"


def test_by_symbol_equals_the_core_on_each_symbols_rows(long_frame, fallback):
    got = ta.by_symbol(long_frame, "halftrend", columns={"tr": "Open"}, amplitude=3)
    swing = ta.by_symbol(long_frame, "dalvorex_swing", swing_period=10, swing_multiplier=2.0)
    for _, g in long_frame.groupby("symbol"):
        h, l, c, t = (g[k].to_numpy().astype(np.float32) for k in ("High", "Low", "Close", "Open"))
        core = kestrun.halftrend(h, l, c, t, 3)
        core["buy"][0] = core["sell"][0] = 0  # bar 0 has no previous bar
        for k, v in core.items():
            assert bits_equal(got.loc[g.index, k].to_numpy(), v)
        assert bits_equal(swing.loc[g.index].to_numpy(),
            kestrun.dalvorex_swing(g["Close"].to_numpy(), 10, 2.0))


# --- run starts read off the string buffers --------------------------------------------

def _naive_starts(values):
    return [0] + [i for i in range(1, len(values)) if values[i] != values[i - 1]]


RUN_CASES = {
    # one width; runs whose bytes repeat with the width's period across a boundary
    "width-2": ["ab"] * 3 + ["ba"] * 2 + ["ab"] * 4,
    "width-1": list("aaabbbbcaa"),
    "width-8": ["ABCDEFGH"] * 5 + ["ABCDEFGI"] * 3 + ["ABCDEFGH"],
    "width-13": ["long-ticker-1"] * 4 + ["long-ticker-2"] * 7,
    "last-byte": ["S0001"] * 6 + ["S0002"] * 6 + ["S0003"],
    "several-widths": ["A", "A", "AB", "AB", "ABC", "B", "B"],
    "period-trap": ["ab", "ab", "abab", "abab"],
    "non-ascii": ["Zürich"] * 3 + ["Zurich"] * 2 + ["Zürich"],
    "long-views": ["a-long-symbol-name-0"] * 3 + ["a-long-symbol-name-1"] * 3,
    "two-rows": ["x", "y"],
    # stretches of one width apart from each other, put end to end when compared
    "stretches": ["AB", "AB", "C", "AB", "AB", "AC", "D", "AC", "BC", "BC", "EFG", "BC"],
    "empty-strings": ["", "", "a", "", "", "b", "b", ""],
}


@pytest.mark.parametrize("sliced", [False, True])
@pytest.mark.parametrize("case", list(RUN_CASES))
def test_string_run_starts_equal_a_row_by_row_comparison(case, sliced):
    pa = pytest.importorskip("pyarrow")
    from kestrun_ta import _runs

    values = ["pad"] + RUN_CASES[case] if sliced else RUN_CASES[case]
    want = _naive_starts(values[1:] if sliced else values)
    for t in (pa.string(), pa.large_string()):
        arr = pa.array(values, type=t)
        arr = arr.slice(1) if sliced else arr
        assert list(_runs.offsets(arr, len(arr))) == want
        if len(want) > 2:
            assert _runs.offsets(arr, 1) is _runs.MANY
    s = pl.Series(values)
    s = s.slice(1) if sliced else s
    arr = s.to_arrow(compat_level=pl.CompatLevel.newest())

    def differs(rows):
        return (s.gather(rows) != s.gather(rows - 1)).to_numpy()

    assert list(_runs.views(arr, len(arr), differs)) == want
    # Beyond the limit the caller hashes instead.
    if len(want) > 2:
        assert _runs.views(arr, 1, differs) is _runs.MANY


def _string_views(values, padding):
    """A string_view array built byte by byte: inline strings padded with ``padding``
    (Arrow does not say what the bytes past a short string hold), and each long
    string written anew into the data buffer (equal long strings, different views)."""
    pa = pytest.importorskip("pyarrow")
    if not hasattr(pa, "string_view"):
        pytest.skip("needs pyarrow 16 for string views")
    data, views = bytearray(), bytearray()
    for v in values:
        b = v.encode()
        head = len(b).to_bytes(4, "little")
        if len(b) <= 12:
            views += head + b + padding[:12 - len(b)]
        else:
            views += head + b[:4] + (0).to_bytes(4, "little") + len(data).to_bytes(4, "little")
            data += b
    arr = pa.Array.from_buffers(pa.string_view(), len(values),
                                [None, pa.py_buffer(bytes(views)), pa.py_buffer(bytes(data))])
    assert arr.to_pylist() == values
    return arr


@pytest.mark.parametrize("padding", [bytes(12), bytes(range(201, 213))])
def test_string_view_run_starts_read_lengths_and_inline_bytes_only(padding):
    from kestrun_ta import _runs

    # Same bytes, other lengths; one length, other bytes past a prefix; equal
    # long strings in different places; NUL bytes inside a string.
    values = (["ab"] * 3 + ["ab\0"] * 2 + ["abcdefghijkl"] * 2 + ["abcdefghijkm"] * 2
              + ["abcdefghijklm"] * 3 + ["abcdefghijkln"] * 2 + ["abcdXfghijkln"] * 2
              + ["abcdefghijklmn"] + [""] * 2 + ["a"])
    arr = _string_views(values, padding)
    asked = []

    def differs(rows):
        asked.extend(rows.tolist())
        return np.array([values[r] != values[r - 1] for r in rows])

    assert list(_runs.views(arr, len(arr), differs)) == _naive_starts(values)
    # Only long strings of one length and one prefix are compared as strings.
    assert all(len(values[r]) == len(values[r - 1]) > 12 and values[r][:4] == values[r - 1][:4]
               for r in asked)
    assert asked


@pytest.mark.parametrize("values", [
    np.array([1.5, -0.0, 2.0, 3.0]), np.array([1.5, np.nan, 2.0]), np.array([np.nan, 1.0]),
    np.array([1.0, 2.0, 3.0], dtype=np.float32), np.array([], dtype=np.float64),
    np.arange(10.0)[::2], np.array([1, 0, 1], dtype=np.int64)])
def test_polars_columns_taken_as_they_are_equal_the_null_scanning_ones(values):
    from kestrun_ta import _convert

    got = _convert.polars_series("x", values.copy(), own=True)
    want = _convert.polars_series("x", values.copy())
    assert got.dtype == want.dtype and got.name == want.name
    assert got.is_null().to_list() == want.is_null().to_list()
    assert bits_equal(got.to_numpy(), want.to_numpy())


def test_long_views_of_equal_strings_in_different_places_are_one_run():
    pytest.importorskip("pyarrow")
    # polars keeps a long string once per write; two equal ones then have different views.
    a = pl.Series(["a-long-symbol-name-0"] * 3)
    b = pl.Series(["a-long-symbol-name-0"] * 2 + ["other-long-symbol-name"] * 2)
    s = pl.concat([a, b], rechunk=True)
    arr = s.to_arrow(compat_level=pl.CompatLevel.newest())
    from kestrun_ta import _runs

    got = _runs.views(arr, len(arr), lambda r: (s.gather(r) != s.gather(r - 1)).to_numpy())
    assert list(got) == [0, 5]
    frame = pl.DataFrame({"symbol": s, "close": np.arange(7, dtype=float) + 100})
    want = ta.ema2(frame["close"][:5].to_numpy(), 2.0)
    assert bits_equal(ta.by_symbol(frame, "ema2", length=2.0).to_numpy()[:5], want)


@pytest.mark.parametrize("widths", ["one", "several"])
def test_string_run_starts_of_a_long_column(widths):
    pa = pytest.importorskip("pyarrow")
    from kestrun_ta import _runs

    rng = np.random.default_rng(7)
    # Runs of random lengths, some a single row; symbols that come back later
    # (of 2 to 4 characters: many stretches of each width).
    lengths = rng.integers(1, 3000, 400)
    lengths[::7] = 1
    names = np.array([f"T{i % 150:03d}" if widths == "one" else f"T{i % 150}"
                      for i in range(len(lengths))])
    values = np.repeat(names, lengths).tolist()
    want = _naive_starts(values)
    arr = pa.array(values, type=pa.large_string())
    assert list(_runs.offsets(arr, len(arr))) == want
    s = pl.Series(values)
    views = s.to_arrow(compat_level=pl.CompatLevel.newest())
    got = _runs.views(views, len(views), lambda r: (s.gather(r) != s.gather(r - 1)).to_numpy())
    assert list(got) == want


@pytest.mark.parametrize("engine", [True, False], ids=["engine", "no-engine"])
@pytest.mark.parametrize("names", ["short", "one-width", "long"])
@pytest.mark.parametrize("lib", ["pandas", "pandas-object", "polars"])
def test_by_symbol_on_grouped_string_symbols_equals_categorical(lib, names, engine, monkeypatch):
    # Enough rows for every scan to look at the whole column, not only its first rows.
    rng = np.random.default_rng(11)
    base = {"short": ["A", "BB", "CCC", "DD", "E", "FFFF"],
            "one-width": ["AAAA", "BBBB", "CCCC", "DDDD", "EEEE", "FFFF"],
            "long": [f"{c}-a-long-company-name" for c in "ABCDEF"]}[names]
    lengths = [2000, 9, 1500, 3000, 700, 2500]
    sym = np.repeat(np.array(base), lengths)
    df = pd.DataFrame({"symbol": sym, "close": 100 + np.cumsum(rng.normal(0, 1, len(sym)))})
    cat = df.astype({"symbol": "category"})
    # (built from NumPy: without pyarrow the polars frame still has string symbols)
    frame = {"pandas": df, "pandas-object": df.astype({"symbol": object}),
             "polars": pl.DataFrame({"symbol": sym, "close": df["close"].to_numpy()})}[lib]
    want = ta.by_symbol(cat, "ema2", length=5.0)
    if not engine:
        # The run starts found without kestrun_many's scan.
        monkeypatch.setitem(sys.modules, "kestrun_many", None)
    got = ta.by_symbol(frame, "ema2", length=5.0)
    assert bits_equal(np.asarray(got.to_numpy(), dtype=np.float32), want.to_numpy())


@pytest.mark.parametrize("engine", [True, False], ids=["engine", "no-engine"])
@pytest.mark.parametrize("symbols", ["ints", "mixed", "str-subclass"])
def test_by_symbol_on_object_symbols_that_are_not_all_str(symbols, engine, monkeypatch):
    class Ticker(str):
        pass

    names = {"ints": [7, 3, 9], "mixed": ["AAA", 3, "CCC"],
             "str-subclass": [Ticker("AAA"), Ticker("BBB"), "CCC"]}[symbols]
    sym = np.empty(900, dtype=object)
    sym[:] = [names[i // 300] for i in range(900)]
    close = 100 + np.cumsum(np.random.default_rng(2).normal(0, 1, 900))
    frame = pd.DataFrame({"symbol": pd.Series(sym, dtype=object), "close": close})
    if not engine:
        monkeypatch.setitem(sys.modules, "kestrun_many", None)
    got = ta.by_symbol(frame, "ema2", length=5.0).to_numpy()
    for k in range(3):
        assert bits_equal(got[300 * k:300 * (k + 1)], ta.ema2(close[300 * k:300 * (k + 1)], 5.0))
    sym[450] = None
    with pytest.raises(ValueError, match="by_symbol: the symbol has missing values"):
        ta.by_symbol(frame.assign(symbol=pd.Series(sym, dtype=object)), "ema2", length=5.0)
