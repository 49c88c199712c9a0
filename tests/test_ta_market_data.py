"""kestrun_ta on market data as it arrives: gaps, leading NaN, shuffled rows, many tickers."""
from pathlib import Path

import numpy as np
import pytest

import kestrun
import kestrun_ta as ta

pd = pytest.importorskip("pandas", reason='needs the pandas extra: pip install ".[pandas]"')
pl = pytest.importorskip("polars", reason='needs the polars extra: pip install ".[polars]"')

GOOG = Path(__file__).resolve().parent.parent / "examples" / "data" / "GOOG.csv"
F32 = np.float32


def bits(a):
    a = np.ascontiguousarray(a)
    return a.dtype, a.shape, a.tobytes()


def polars_from_pandas(frame):
    """pl.from_pandas, which converts string and categorical columns through
    pyarrow; pyarrow's releases need NumPy 2, so the NumPy 1.26 run skips."""
    pytest.importorskip("pyarrow", reason="polars converts pandas string columns through pyarrow (NumPy 2 only)")
    return pl.from_pandas(frame)


@pytest.fixture(scope="module")
def goog():
    return pd.read_csv(GOOG, parse_dates=["Date"], index_col="Date")


# Each indicator as a call on a bars frame, for the policy tests.
CALLS = {
    "ewma": lambda g, **k: ta.ewma(g["Close"], 0.1, **k),
    "ema2": lambda g, **k: ta.ema2(g["Close"], 20, **k),
    "tema3": lambda g, **k: ta.tema3(g["Close"], 10, **k),
    "ema": lambda g, **k: ta.ema(g["Close"], 20, **k),
    "tema": lambda g, **k: ta.tema(g["Close"], 10, **k),
    "sma": lambda g, **k: ta.sma(g["Close"], 20, **k),
    "range_size": lambda g, **k: ta.range_size(g["Close"], 20, 3.5, **k),
    "dalvorex_swing": lambda g, **k: ta.dalvorex_swing(g["Close"], 20, 3.5, **k),
    "range_filter": lambda g, **k: ta.range_filter(g["Close"], g["Open"] * 0.01, **k),
    "halftrend": lambda g, **k: ta.halftrend(g["High"], g["Low"], g["Close"], **k),
    "atr": lambda g, **k: ta.atr(g["High"], g["Low"], g["Close"], 14, **k),
    "true_range": lambda g, **k: ta.true_range(g["High"], g["Low"], g["Close"], **k),
}


def values(out):
    return out.to_numpy() if isinstance(out, (pd.Series, pd.DataFrame)) else out


@pytest.mark.parametrize("name", list(CALLS))
def test_every_policy_gives_the_same_bits_on_clean_input(goog, name):
    want = values(CALLS[name](goog, nan="propagate"))
    for policy in ("skip", "ffill", "raise"):
        assert bits(values(CALLS[name](goog, nan=policy))) == bits(want)


def _float_cols(out):
    out = out if isinstance(out, pd.DataFrame) else out.to_frame()
    return out[[c for c in out.columns if c not in ("buy", "sell")]].to_numpy(dtype=float)


@pytest.mark.parametrize("name", list(CALLS))
def test_a_two_bar_gap_is_skipped_and_put_back(goog, name):
    gap = goog.copy()
    gap.iloc[100:102] = np.nan
    got = CALLS[name](gap)
    kept = gap.drop(gap.index[100:102])
    want = CALLS[name](kept)
    g = _float_cols(got)
    assert np.isnan(g[100:102]).all()
    # The valid bars get exactly the answer computed without the gap.
    assert bits(np.delete(g, [100, 101], axis=0)) == bits(_float_cols(want))
    # No wipe-out: the end of the series has values.
    assert not np.isnan(g[-50:]).any()


def test_the_gap_no_longer_hides_halftrend_signals(goog):
    gap = goog.copy()
    gap.iloc[100:102] = np.nan
    clean = ta.halftrend(goog["High"], goog["Low"], goog["Close"])
    got = ta.halftrend(gap["High"], gap["Low"], gap["Close"])
    after = slice(400, None)  # the ATR seed has long decayed
    assert got["buy"].iloc[after].sum() == clean["buy"].iloc[after].sum() > 20
    assert ta.trend(got).iloc[-1] == ta.trend(clean).iloc[-1]


@pytest.mark.parametrize("policy, nan_bars", [("skip", 2 + 19), ("propagate", 19 + 2048),
                                              ("ffill", 19)])
def test_gap_policies_on_ema(goog, policy, nan_bars):
    gap = goog["Close"].copy()
    gap.iloc[100:102] = np.nan
    out = ta.ema(gap, 20, nan=policy, warmup="nan")
    assert int(out.isna().sum()) == nan_bars
    if policy == "ffill":
        filled = gap.ffill()
        assert bits(out.to_numpy()) == bits(ta.ema(filled, 20, warmup="nan").to_numpy())


def test_nan_raise_names_the_bar(goog):
    gap = goog["Close"].copy()
    gap.iloc[100:102] = np.nan
    with pytest.raises(ValueError, match=r"^ema: source is NaN at bar 100, after the first valid bar 0"):
        ta.ema(gap, 20, nan="raise")


@pytest.mark.parametrize("func, data, period", [
    ("sma", "x", 1), ("sma", "x", 3), ("sma", "x", 5), ("sma", "x", 17),
    ("range_size", "arr", 1), ("range_size", "arr", 2), ("range_size", "arr", 3),
    ("range_size", "arr", 6), ("dalvorex_swing", "arr", 1), ("dalvorex_swing", "arr", 2),
    ("dalvorex_swing", "arr", 6),
])
def test_a_nan_is_seen_at_every_bar(func, data, period):
    # These prove their input clean from a few values of their result: a NaN
    # at any bar, bar 0 and the bars after the last full stride included,
    # must be seen.
    f = getattr(ta, func)
    args = (period,) if func == "sma" else (period, 3.5)
    x = 100 + np.sin(np.arange(17.0))
    for at in range(17):
        gap = x.copy()
        gap[at] = np.nan
        if at:
            with pytest.raises(ValueError, match=f"^{func}: {data} is NaN at bar {at},"):
                f(gap, *args, nan="raise")
        if period < len(x):
            got = f(gap, *args)
            want = f(np.delete(x, at), *args)
            assert bits(np.delete(got, at, axis=0)) == bits(want) and np.isnan(got[at]).all()


def test_leading_nan_starts_at_the_first_valid_bar(goog):
    c = goog["Close"]
    # A ticker that starts later, or another indicator's warm-up.
    late = c.copy()
    late.iloc[:30] = np.nan
    for policy in ("skip", "propagate", "ffill", "raise"):
        out = ta.ema2(late, 20, nan=policy)
        assert out.iloc[:30].isna().all()
        assert bits(out.to_numpy()[30:]) == bits(kestrun.ema2(c.to_numpy()[30:].astype(F32), 20.0))
    nested = ta.ema(ta.sma(c, 20), 9, seed="sma")
    assert int(nested.isna().sum()) == 19 + 8  # as TA-Lib's EMA(SMA(c, 20), 9)


def test_all_nan_and_empty_inputs_give_nan_and_empty():
    assert ta.ema2([], 5).shape == (0,)
    out = ta.sma(np.full(10, np.nan), 3)
    assert out.shape == (10,) and np.isnan(out).all()
    ht = ta.halftrend(*[np.full(5, np.nan)] * 4)
    assert not ht["buy"].any() and np.isnan(ht["halftrend"]).all()


def test_halftrend_bar0_has_no_wrapped_marker(goog):
    h, l, c = (goog[k].to_numpy().astype(F32) for k in ("High", "Low", "Close"))
    tr = ta.atr(h, l, c, 100)
    core = kestrun.halftrend(h, l, c, tr)
    got = ta.halftrend(h, l, c, tr)
    for n in (1700, len(c)):
        assert ta.halftrend(h[:n], l[:n], c[:n], tr[:n])["buy"][0] == 0
    assert got["buy"][0] == 0 and got["sell"][0] == 0
    for k in core:
        assert bits(got[k][1:]) == bits(core[k][1:])


def test_different_indexes_raise_unless_aligned(goog):
    h, l, c = goog["High"], goog["Low"], goog["Close"]
    with pytest.raises(ValueError, match="high and low have different indexes"):
        ta.halftrend(h, l.iloc[::-1], c)
    got = ta.halftrend(h, l.iloc[::-1], c, align="inner")
    assert got.equals(ta.halftrend(h, l, c))
    short = ta.atr(h, l.iloc[10:], c, 14, align="inner")
    assert short.index.equals(h.index[10:])


def test_unsorted_datetime_index_raises_or_is_sorted(goog):
    c = goog["Close"]
    shuffled = c.sample(frac=1.0, random_state=2)
    with pytest.raises(ValueError, match="DatetimeIndex of source is not in time order"):
        ta.ema(shuffled, 20)
    got = ta.ema(shuffled, 20, sort=True)
    assert got.index.equals(shuffled.index)
    assert got.sort_index().equals(ta.ema(c, 20))


@pytest.mark.parametrize("name, args, lookback", [
    ("ema", (20,), 19), ("tema", (10,), 27), ("sma", (20,), 19), ("ema2", (9,), 8),
    ("range_size", (20, 3.5), 57), ("dalvorex_swing", (20, 3.5), 57),
    ("halftrend", (2,), 9), ("atr", (14,), 14), ("true_range", (), 1), ("ewma", (0.2,), 8),
])
def test_lookback_is_what_warmup_masks(goog, name, args, lookback):
    assert ta.lookback(name, *args) == lookback
    if name in ("ema", "tema", "atr"):
        assert ta.lookback(name, *args, seed="sma") == lookback


# --- TA-Lib's seeding ---------------------------------------------------------------------

def _rel(a, b):
    ok = ~np.isnan(b)
    return float(np.max(np.abs(a[ok] - b[ok]) / np.abs(b[ok])))


@pytest.mark.parametrize("length", [5, 14, 50])
def test_seed_sma_agrees_with_talib(goog, length):
    talib = pytest.importorskip("talib", reason='needs the bench extra: pip install ".[bench]"')
    h, l, c = (goog[k].to_numpy() for k in ("High", "Low", "Close"))
    cases = [(ta.ema(c, length, seed="sma"), talib.EMA(c, length), length - 1),
             (ta.tema(c, length, seed="sma"), talib.TEMA(c, length), 3 * (length - 1)),
             (ta.atr(h, l, c, length, seed="sma"), talib.ATR(h, l, c, length), length)]
    for got, want, lead in cases:
        assert np.isnan(got[:lead]).all() and np.isnan(want[:lead]).all()
        assert not np.isnan(got[lead:]).any()
        # float32 arithmetic against TA-Lib's float64: a few float32 ulps.
        assert _rel(got.astype(float), want) < 4e-6


# --- many symbols -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def long_prices(goog):
    """Three tickers cut from GOOG, of different lengths, rows by date as yfinance stacks them."""
    return _stacked(goog, ((0, 600), (200, 500), (100, 700)))


@pytest.fixture(scope="module")
def square_prices(goog):
    """Three tickers of one length (the engine's 2-D call), rows by date."""
    return _stacked(goog, ((0, 400), (200, 600), (100, 500)))


def _stacked(goog, cuts):
    parts = []
    for sym, (lo, hi) in zip(("AAA", "BBB", "CCC"), cuts):
        g = goog.iloc[lo:hi].copy()
        g["Close"] = g["Close"] * (1 + 0.1 * len(parts))
        parts.append(g.assign(symbol=sym).reset_index())
    return pd.concat(parts).sort_values(["Date", "symbol"], kind="stable").reset_index(drop=True)


def _per_symbol(lf, indicator, **params):
    out = []
    for _, g in lf.groupby("symbol", sort=False):
        out.append(getattr(ta, indicator)(g["Close"].set_axis(g["Date"]), **params)
                   .set_axis(g.index))
    return pd.concat(out).reindex(lf.index)


def test_by_symbol_on_shuffled_rows_with_order_by(long_prices):
    want = ta.by_symbol(long_prices, "ema", length=20)
    assert bits(want.to_numpy()) == bits(_per_symbol(long_prices, "ema", length=20).to_numpy())
    shuffled = long_prices.sample(frac=1.0, random_state=5)
    with pytest.raises(ValueError):  # no time order to check against: refused is not possible,
        # so the frame must carry it; a datetime index is checked
        ta.by_symbol(shuffled.set_index("Date"), "ema", length=20)
    got = ta.by_symbol(shuffled, "ema", length=20, order_by="Date")
    assert bits(got.reindex(long_prices.index).to_numpy()) == bits(want.to_numpy())
    pgot = ta.by_symbol(polars_from_pandas(shuffled), "ema", length=20, order_by="Date")
    assert np.array_equal(pgot.to_numpy(), got.to_numpy(), equal_nan=True)


@pytest.mark.parametrize("indicator, params", [("sma", dict(period=10)), ("ema", dict(length=10)),
                                               ("tema3", dict(length=10))])
@pytest.mark.parametrize("rows", [slice(50, 56), slice(0, 3), slice(-1, None)],
                         ids=["gap", "leading", "last bar"])
@pytest.mark.parametrize("frame", ["long_prices", "square_prices"])
def test_by_symbol_with_gaps_equals_per_symbol(request, frame, indicator, params, rows):
    lf = request.getfixturevalue(frame).copy()
    lf.loc[lf.index[rows], "Close"] = np.nan
    got = ta.by_symbol(lf, indicator, **params)
    assert bits(got.to_numpy()) == bits(_per_symbol(lf, indicator, **params).to_numpy())
    assert got.notna().sum() > len(lf) - 40


def test_by_symbol_on_polars_is_polars_grouped_and_null(long_prices):
    pf = polars_from_pandas(long_prices)
    got = ta.by_symbol(pf, "sma", period=10)
    assert got.null_count() == 27 and got.name == "sma_10"
    want = ta.by_symbol(long_prices, "sma", period=10)
    assert np.array_equal(got.to_numpy(), want.to_numpy(), equal_nan=True)


def test_polars_lazy_over_symbol_equals_per_symbol_core_calls(long_prices):
    lf = polars_from_pandas(long_prices).lazy()
    out = lf.with_columns(pl.col("Close").kestrun.ema(10).over("symbol"),
                          pl.col("Close").kestrun.sma(5).over("symbol")).collect()
    assert "Close_ema_10" in out.columns and "Close_sma_5" in out.columns
    for (sym,), g in out.group_by("symbol"):
        c = g["Close"].to_numpy()
        e = kestrun.ema2(c.astype(F32), 10.0)
        e[:9] = np.nan
        assert np.array_equal(g["Close_ema_10"].to_numpy(), e, equal_nan=True)
        assert g["Close_ema_10"].null_count() == 9
        s = np.full(len(c), np.nan)
        s[4:] = kestrun.ema(c, 5)
        assert np.array_equal(g["Close_sma_5"].to_numpy(), s, equal_nan=True)


def test_yfinance_multiindex_frames(long_prices):
    wide = long_prices.pivot(index="Date", columns="symbol",
                             values=["Close", "High", "Low", "Open"])
    wide.columns.names = ["Price", "Ticker"]
    got = wide.kestrun.ema(20)
    assert list(got.columns) == ["AAA", "BBB", "CCC"]
    for t in got.columns:
        c = wide[("Close", t)].dropna()
        assert bits(got[t].dropna().to_numpy()) == bits(ta.ema(c, 20).to_numpy())
    ht = ta.by_symbol(wide, "halftrend", amplitude=2)
    assert ht.columns.nlevels == 2 and ("buy", "AAA") in ht.columns
    # (ticker, field), as group_by="ticker" gives it, works the same way.
    swapped = wide.swaplevel(axis=1)
    assert got.equals(swapped.kestrun.ema(20))


def _dask_case(lf, idiom):
    dd = pytest.importorskip("dask.dataframe", reason='needs the dask extra', exc_type=ImportError)
    if idiom == "set_index":
        return dd.from_pandas(lf, npartitions=4).set_index("symbol")
    if idiom == "shuffle":
        return dd.from_pandas(lf, npartitions=4).shuffle("symbol")
    return dd.from_pandas(lf, npartitions=8, sort=False)


@pytest.mark.parametrize("idiom", ["set_index", "shuffle", "unsorted"])
def test_dask_equals_pandas_or_raises(long_prices, idiom):
    import dask

    lf = long_prices
    want = ta.by_symbol(lf, "tema3", length=10)
    key = lambda df: df.set_index(["symbol", "Date"]).sort_index()
    with dask.config.set(scheduler="synchronous"):
        ddf = _dask_case(lf, idiom)
        with pytest.raises(ValueError, match="order_by"):
            ta.by_symbol(ddf, "tema3", length=10)
        try:
            lazy = ta.by_symbol(ddf, "tema3", length=10, order_by="Date")
        except ValueError as exc:
            assert idiom == "unsorted" and "split over several partitions" in str(exc)
            return
        got = ddf.assign(out=lazy).compute().reset_index()
    w = key(lf.assign(out=want))["out"]
    g = key(got)["out"]
    assert bits(g.to_numpy()) == bits(w.to_numpy())


@pytest.mark.parametrize("layout", ["interleaved", "grouped"])
@pytest.mark.parametrize("symbols", ["str", "object", "category", "index-level",
                                     "polars-str", "polars-categorical"])
def test_by_symbol_grouping_paths_agree(long_prices, layout, symbols):
    lf = long_prices if layout == "interleaved" else \
        long_prices.sort_values("symbol", kind="stable")
    want = _per_symbol(lf, "tema3", length=8)
    frame = lf
    if symbols == "object":
        frame = lf.astype({"symbol": object})
    elif symbols == "category":
        frame = lf.astype({"symbol": pd.CategoricalDtype(["ZZZ", "CCC", "AAA", "BBB"])})
    elif symbols == "index-level":
        frame = lf.set_index(["symbol", "Date"])
    elif symbols.startswith("polars"):
        frame = polars_from_pandas(lf)
        if symbols == "polars-categorical":
            frame = frame.with_columns(pl.col("symbol").cast(pl.Categorical))
    got = ta.by_symbol(frame, "tema3", length=8)
    got = got.to_numpy() if isinstance(got, (pd.Series, pl.Series)) else got
    assert np.array_equal(got, want.to_numpy(), equal_nan=True)
    # A symbol that comes back after another is no run of its own.
    if layout == "grouped" and symbols in ("str", "object"):
        split = pd.concat([frame.iloc[:10], frame.iloc[700:710], frame.iloc[10:20]])
        assert np.array_equal(ta.by_symbol(split, "ema2", length=3).to_numpy(),
                              _per_symbol(split, "ema2", length=3).to_numpy(), equal_nan=True)


def test_by_symbol_on_a_polars_lazyframe(long_prices):
    pf = polars_from_pandas(long_prices)
    lazy = ta.by_symbol(pf.lazy().filter(pl.col("Close") > 0), "halftrend", amplitude=2)
    assert isinstance(lazy, pl.LazyFrame)
    got = lazy.collect()
    want = ta.by_symbol(pf, "halftrend", amplitude=2)
    assert got.columns == want.columns
    assert all(np.array_equal(got[c].to_numpy(), want[c].to_numpy(), equal_nan=True)
               for c in got.columns)


def test_progress_bars_give_the_same_values(long_prices, capsys):
    pytest.importorskip("tqdm", reason='needs the progress extra: pip install ".[progress]"')
    want = ta.by_symbol(long_prices, "ema", length=10)
    got = ta.by_symbol(long_prices, "ema", length=10, progress=True)
    assert bits(got.to_numpy()) == bits(want.to_numpy())
    c = long_prices["Close"].iloc[:60]
    assert bits(ta.nwe(c, progress=True).to_numpy()) == bits(ta.nwe(c).to_numpy())
    assert "by_symbol" in capsys.readouterr().err


def test_progress_without_tqdm_says_which_extra(long_prices, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(ImportError, match=r'progress=True needs tqdm: pip install "kestrun\[progress\]"'):
        ta.by_symbol(long_prices, "ema", length=10, progress=True)


def test_polars_bar_expressions_over_symbol(long_prices):
    pf = polars_from_pandas(long_prices)
    out = pf.lazy().with_columns(
        pl.struct("High", "Low", "Close").kestrun.atr(14).over("symbol").alias("atr"),
        pl.struct("High", "Low", "Close").kestrun.halftrend(2).over("symbol").alias("ht"),
    ).collect()
    want_atr = ta.by_symbol(pf, "atr", period=14, warmup="nan")
    want_ht = ta.by_symbol(pf, "halftrend", amplitude=2, warmup="nan")
    assert np.array_equal(out["atr"].to_numpy(), want_atr.to_numpy(), equal_nan=True)
    ht = out["ht"].struct.unnest()
    for c in want_ht.columns:
        assert np.array_equal(ht[c].to_numpy(), want_ht[c].to_numpy(), equal_nan=True), c
