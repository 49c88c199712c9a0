"""The public functions of kestrun_ta, one per indicator, and the helpers built on them.

Common keyword arguments (see docs/companion.md for what each does to each
indicator's state):

- ``nan``: what an interior NaN does. "skip" (default) computes over the
  valid bars and puts the gaps back as NaN; "propagate" gives the core's own
  behaviour; "ffill" carries the last valid value forward; "raise" refuses
  it. Leading NaN bars are always skipped: the indicator starts at the first
  valid bar. On input without NaN every policy gives the core's bits.
- ``warmup``: None keeps every value; "nan" masks the warm-up bars
  (``lookback``), counted from the first valid bar.
- ``align`` (several pandas inputs): None refuses different indexes;
  "inner" or "outer" joins them first.
- ``sort``: a pandas input whose DatetimeIndex is out of time order is
  refused, unless ``sort=True`` computes in time order (the result stays on
  the input's rows).
"""
import math
import sys
from typing import TYPE_CHECKING, Any, Literal, Optional, Sequence, Union, overload

import numpy as np

import kestrun

from . import _check
from . import _convert
from ._convert import F32, F64
from ._progress import busy
from ._indicators import (ATR, ATR_DEFAULT, DALVOREX_SWING, EMA, EMA2, EMA_SMA, EWMA, HALFTREND,
                          HALFTREND_ATR, IND, POLICIES, RANGE_FILTER, RANGE_SIZE, SMA, TEMA, TEMA3,
                          TEMA_SMA, TRUE_RANGE, compute, default, true_range64)

if TYPE_CHECKING:
    import pandas as pd
    import polars as pl
    from numpy.typing import NDArray

NWE_MAX_ROWS = 5000
ATR_PERIOD = 14

Nan = Literal["skip", "propagate", "ffill", "raise"]
Warmup = Optional[Literal["nan"]]
Seed = Literal["first", "sma"]
Align = Optional[Literal["inner", "outer"]]
Real = Union[float, int, np.floating, np.integer]
Whole = Union[int, np.integer]
Data = Union["NDArray[Any]", Sequence[float]]


def run(ind, objs, scalars, *, nan="skip", warmup=None, align=None, sort=False):
    """One public call: checks, conversion, order, the NaN policy, the core, wrapping."""
    func = ind.name
    mask = _check.warmup(func, warmup)
    if nan != "skip":
        _check.choice(func, "nan", nan, POLICIES)
    names = ind.inputs
    if len(objs) == 1:
        n = _convert.length(func, names[0], objs[0])
    else:
        objs = _convert.aligned(func, names, objs, align)
        ns = [_convert.length(func, nm, obj) for nm, obj in zip(names, objs)]
        _check.equal_lengths(func, names, ns)
        n = ns[0]
    # Everything that needs no data is checked before any conversion.
    args = ind.limits(n or None, *scalars)
    dtype = ind.dtype
    arrays = [_convert.array(func, nm, obj, dtype) for nm, obj in zip(names, objs)]
    like = objs[0]
    order = _convert.time_order(func, names[0], like, sort) if not isinstance(like, np.ndarray) \
        else None
    if order is not None:
        arrays = [a[order] for a in arrays]
    if n:
        result = compute(func, ind, arrays, args, scalars, nan, mask)
    else:
        result = ind.empty(0)
    result = _convert.unsort(result, order, ind.shape)
    if isinstance(like, np.ndarray):
        return result
    if ind.columns is None:
        return _convert.series_out(like, result, ind.label(args))
    return _convert.frame_out(like, ind.columns_of(result), result)


def lookback(indicator: str, *args: Any, seed: Seed = "first", **params: Any) -> int:
    """The number of leading bars before ``indicator``'s first value that counts.

    These are the bars ``warmup="nan"`` masks, counted from the first valid
    bar; with ``seed="sma"`` they are TA-Lib's lookback
    (``talib.abstract.EMA.lookback``). ``args``/``params`` are the
    indicator's scalar parameters, e.g. ``lookback("ema", 20)`` is 19,
    ``lookback("halftrend", amplitude=2)`` 9 (100 with the default ``tr``:
    pass ``tr=None``).
    """
    if not isinstance(indicator, str) or indicator not in _LOOKBACK:
        raise ValueError(f"lookback: indicator must be one of {', '.join(_LOOKBACK)}, "
                         f"got {indicator!r}")
    ind, names, defaults = _LOOKBACK[indicator](seed, params)
    values = list(args)
    for nm in names[len(values):]:
        if nm in params:
            values.append(params.pop(nm))
        elif nm in defaults:
            values.append(defaults[nm])
        else:
            raise TypeError(f"lookback: {indicator} needs its parameter {nm!r}")
    if params:
        raise TypeError(f"lookback: {indicator} takes no parameter {sorted(params)[0]!r}")
    core_args = ind.limits(None, *values)
    return int(ind.warm(*core_args)) if ind.data_warm is None else 1


def _scalar_names(ind):
    from ._table import FUNCTIONS

    row = FUNCTIONS[ind.core_name]["scalars"]
    return [s[0] for s in row], {s[0]: s[2] for s in row if s[2] is not None}


def _lb(ind, seeded=None):
    def pick(seed, params):
        _check.choice("lookback", "seed", seed, ("first", "sma"))
        use = seeded if (seed == "sma" and seeded is not None) else ind
        names, defaults = _scalar_names(ind)
        return use, names, defaults
    return pick


def _lb_halftrend(seed, params):
    use = HALFTREND_ATR if "tr" in params and params.pop("tr") is None else HALFTREND
    names, defaults = _scalar_names(HALFTREND)
    return use, names, defaults


def _lb_atr(seed, params):
    _check.choice("lookback", "seed", seed, ("first", "sma"))
    return ATR[seed], ["period"], {"period": ATR_PERIOD}


_LOOKBACK = {"ewma": _lb(EWMA), "ema2": _lb(EMA2), "tema3": _lb(TEMA3), "ema": _lb(EMA, EMA_SMA),
             "tema": _lb(TEMA, TEMA_SMA), "sma": _lb(SMA), "halftrend": _lb_halftrend,
             "range_size": _lb(RANGE_SIZE), "range_filter": _lb(RANGE_FILTER),
             "dalvorex_swing": _lb(DALVOREX_SWING), "atr": _lb_atr,
             "true_range": lambda seed, params: (TRUE_RANGE, [], {})}


# --- one input ---------------------------------------------------------------------

@overload
def ewma(series: "pd.Series", alpha: Real, *, nan: Nan = ..., warmup: Warmup = ...,
         sort: bool = ...) -> "pd.Series": ...
@overload
def ewma(series: "pl.Series", alpha: Real, *, nan: Nan = ..., warmup: Warmup = ...,
         sort: bool = ...) -> "pl.Series": ...
@overload
def ewma(series: Data, alpha: Real, *, nan: Nan = ..., warmup: Warmup = ...,
         sort: bool = ...) -> "NDArray[np.float32]": ...
def ewma(series, alpha, *, nan="skip", warmup=None, sort=False):
    """Exponential moving average with weight ``alpha`` on the newest sample (kestrun's ``ewma``).

    ``y[0] = x[0]``, ``y[i] = (1 - alpha) * y[i-1] + alpha * x[i]``, each step
    in double precision rounded to float32 on store. ``series``: any real
    array-like (NumPy, list, pandas or polars Series), converted to float32.
    ``alpha`` in (0, 1]. ``warmup="nan"`` masks ``ceil(2/alpha - 1) - 1`` bars.
    Returns float32 of the input's length (a Series named ``ewma_<alpha>``).
    """
    return run(EWMA, (series,), (alpha,), nan=nan, warmup=warmup, sort=sort)


@overload
def ema2(source: "pd.Series", length: Real, *, nan: Nan = ..., warmup: Warmup = ...,
         sort: bool = ...) -> "pd.Series": ...
@overload
def ema2(source: "pl.Series", length: Real, *, nan: Nan = ..., warmup: Warmup = ...,
         sort: bool = ...) -> "pl.Series": ...
@overload
def ema2(source: Data, length: Real, *, nan: Nan = ..., warmup: Warmup = ...,
         sort: bool = ...) -> "NDArray[np.float32]": ...
def ema2(source, length, *, nan="skip", warmup=None, sort=False):
    """kestrun's ``ema2``: ``ewma`` with ``alpha = 2 / (length + 1)``, seeded with the first bar.

    The same numbers as :func:`ema` (the trader's name) with ``seed="first"``;
    the result is named ``ema2_<length>``. ``1 <= length <= n`` (real).
    """
    return run(EMA2, (source,), (length,), nan=nan, warmup=warmup, sort=sort)


@overload
def tema3(source: "pd.Series", length: Real, *, nan: Nan = ..., warmup: Warmup = ...,
          sort: bool = ...) -> "pd.Series": ...
@overload
def tema3(source: "pl.Series", length: Real, *, nan: Nan = ..., warmup: Warmup = ...,
          sort: bool = ...) -> "pl.Series": ...
@overload
def tema3(source: Data, length: Real, *, nan: Nan = ..., warmup: Warmup = ...,
          sort: bool = ...) -> "NDArray[np.float32]": ...
def tema3(source, length, *, nan="skip", warmup=None, sort=False):
    """kestrun's ``tema3``: ``3 * (e1 - e2) + e3`` of three nested ``ema2`` passes.

    The same numbers as :func:`tema` with ``seed="first"``; named
    ``tema3_<length>``. ``warmup="nan"`` masks ``3 * (ceil(length) - 1)`` bars.
    """
    return run(TEMA3, (source,), (length,), nan=nan, warmup=warmup, sort=sort)


@overload
def ema(source: "pd.Series", length: Real, *, seed: Seed = ..., nan: Nan = ...,
        warmup: Warmup = ..., sort: bool = ...) -> "pd.Series": ...
@overload
def ema(source: "pl.Series", length: Real, *, seed: Seed = ..., nan: Nan = ...,
        warmup: Warmup = ..., sort: bool = ...) -> "pl.Series": ...
@overload
def ema(source: Data, length: Real, *, seed: Seed = ..., nan: Nan = ...,
        warmup: Warmup = ..., sort: bool = ...) -> "NDArray[np.float32]": ...
def ema(source, length, *, seed="first", nan="skip", warmup=None, sort=False):
    """Exponential moving average of ``length`` bars, as TA-Lib's ``EMA`` (float32).

    NOTE: ``kestrun.ema`` is the equal-weight window average; here that is
    :func:`sma`. This ``ema`` is kestrun's ``ema2``: weight
    ``2 / (length + 1)``, each step rounded to float32.

    ``seed="first"`` (default) starts the average at the first bar, as
    ``kestrun.ema2``; ``seed="sma"`` starts it, as TA-Lib does, with the mean of
    the first ``length`` bars at bar ``length - 1`` (NaN before; ``length``
    must then be whole). ``lookback("ema", length)`` is ``length - 1``, the
    bars ``warmup="nan"`` masks. Named ``ema_<length>``.
    """
    ind = EMA if _check.choice("ema", "seed", seed, ("first", "sma")) == "first" else EMA_SMA
    return run(ind, (source,), (length,), nan=nan, warmup=warmup, sort=sort)


@overload
def tema(source: "pd.Series", length: Real, *, seed: Seed = ..., nan: Nan = ...,
         warmup: Warmup = ..., sort: bool = ...) -> "pd.Series": ...
@overload
def tema(source: "pl.Series", length: Real, *, seed: Seed = ..., nan: Nan = ...,
         warmup: Warmup = ..., sort: bool = ...) -> "pl.Series": ...
@overload
def tema(source: Data, length: Real, *, seed: Seed = ..., nan: Nan = ...,
         warmup: Warmup = ..., sort: bool = ...) -> "NDArray[np.float32]": ...
def tema(source, length, *, seed="first", nan="skip", warmup=None, sort=False):
    """Triple exponential moving average, as TA-Lib's ``TEMA``: ``3*e1 - 3*e2 + e3`` (float32).

    kestrun's ``tema3`` (``3 * (e1 - e2) + e3``). ``seed="sma"`` seeds each of
    the three averages as TA-Lib does (:func:`ema`), the first value at bar
    ``3 * (length - 1)``. Named ``tema_<length>``.
    """
    ind = TEMA if _check.choice("tema", "seed", seed, ("first", "sma")) == "first" else TEMA_SMA
    return run(ind, (source,), (length,), nan=nan, warmup=warmup, sort=sort)


@overload
def sma(x: "pd.Series", period: Whole, *, nan: Nan = ..., warmup: Warmup = ...,
        sort: bool = ...) -> "pd.Series": ...
@overload
def sma(x: "pl.Series", period: Whole, *, nan: Nan = ..., warmup: Warmup = ...,
        sort: bool = ...) -> "pl.Series": ...
@overload
def sma(x: Data, period: Whole, *, nan: Nan = ..., warmup: Warmup = ...,
        sort: bool = ...) -> "NDArray[np.float64]": ...
def sma(x, period, *, nan="skip", warmup=None, sort=False):
    """Simple (equal-weight) moving average of ``period`` bars, as TA-Lib's ``SMA`` (float64).

    This is ``kestrun.ema`` (whose name notwithstanding is a window average),
    aligned to the bar that closes each window: the first ``period - 1`` bars
    are NaN. Each value is NumPy's dot product of the window with
    ``1/period`` weights, so the last bits differ from a running sum.
    Named ``sma_<period>``.
    """
    return run(SMA, (x,), (period,), nan=nan, warmup=warmup, sort=sort)


@overload
def range_size(arr: "pd.Series", range_period: Whole, range_multiplier: Real, *,
               nan: Nan = ..., warmup: Warmup = ..., sort: bool = ...) -> "pd.Series": ...
@overload
def range_size(arr: "pl.Series", range_period: Whole, range_multiplier: Real, *,
               nan: Nan = ..., warmup: Warmup = ..., sort: bool = ...) -> "pl.Series": ...
@overload
def range_size(arr: Data, range_period: Whole, range_multiplier: Real, *,
               nan: Nan = ..., warmup: Warmup = ..., sort: bool = ...) -> "NDArray[np.float64]": ...
def range_size(arr, range_period, range_multiplier, *, nan="skip", warmup=None, sort=False):
    """Smoothed absolute change times a multiplier: the band width of the range filter (float64).

    ``d[0] = 0``, ``d[t] = |arr[t] - arr[t-1]|``; the window average of ``d``
    over ``p`` bars, then over ``2p - 1``, times ``range_multiplier``. The
    first ``3p - 3`` values are NaN, so ``1 <= p <= (n + 2) // 3`` leaves at
    least one value. Named ``range_size_<p>_<multiplier>``.
    """
    return run(RANGE_SIZE, (arr,), (range_period, range_multiplier), nan=nan, warmup=warmup,
               sort=sort)


@overload
def range_filter(x: "pd.Series", r: Any, *, nan: Nan = ..., warmup: Warmup = ...,
                 align: Align = ..., sort: bool = ...) -> "pd.DataFrame": ...
@overload
def range_filter(x: "pl.Series", r: Any, *, nan: Nan = ..., warmup: Warmup = ...,
                 align: Align = ..., sort: bool = ...) -> "pl.DataFrame": ...
@overload
def range_filter(x: Data, r: Data, *, nan: Nan = ..., warmup: Warmup = ...,
                 align: Align = ..., sort: bool = ...) -> "NDArray[np.float64]": ...
def range_filter(x, r, *, nan="skip", warmup=None, align=None, sort=False):
    """Range filter of ``x`` with the per-bar range ``r`` (normally :func:`range_size`).

    The filter holds while ``x`` stays within ``r`` of it and follows at the
    distance ``r`` when ``x`` leaves; bands ``filter ± r``. Row 0 is
    ``[0.0, 0.0, x[0]]``. The NaN policy reads ``x`` only: a NaN ``r`` keeps
    the core's meaning (it holds the filter and makes the bands NaN), so
    ``range_size``'s NaN lead is no gap. NumPy in: an (n, 3) float64 array
    (upper, lower, filter); pandas or polars in: a DataFrame.
    """
    return run(RANGE_FILTER, (x, r), (), nan=nan, warmup=warmup, align=align, sort=sort)


@overload
def dalvorex_swing(arr: "pd.Series", swing_period: Whole, swing_multiplier: Real, *,
                   nan: Nan = ..., warmup: Warmup = ..., sort: bool = ...) -> "pd.DataFrame": ...
@overload
def dalvorex_swing(arr: "pl.Series", swing_period: Whole, swing_multiplier: Real, *,
                   nan: Nan = ..., warmup: Warmup = ..., sort: bool = ...) -> "pl.DataFrame": ...
@overload
def dalvorex_swing(arr: Data, swing_period: Whole, swing_multiplier: Real, *,
                   nan: Nan = ..., warmup: Warmup = ...,
                   sort: bool = ...) -> "NDArray[np.float64]": ...
def dalvorex_swing(arr, swing_period, swing_multiplier, *, nan="skip", warmup=None, sort=False):
    """The swing filter: ``range_filter(arr, range_size(arr, swing_period, swing_multiplier))``.

    ``1 <= swing_period <= (n + 2) // 3``. ``warmup="nan"`` masks
    ``max(1, 3p - 3)`` rows. Result as :func:`range_filter`.
    """
    return run(DALVOREX_SWING, (arr,), (swing_period, swing_multiplier), nan=nan, warmup=warmup,
               sort=sort)


# --- bars ------------------------------------------------------------------------------

AMPLITUDE = default("halftrend", "amplitude")
CHANNEL_DEVIATION = default("halftrend", "channel_deviation")


@overload
def halftrend(high: "pd.Series", low: Any, close: Any, tr: Any = ...,
              amplitude: Whole = ..., channel_deviation: Real = ..., *, nan: Nan = ...,
              warmup: Warmup = ..., align: Align = ..., sort: bool = ...) -> "pd.DataFrame": ...
@overload
def halftrend(high: "pl.Series", low: Any, close: Any, tr: Any = ...,
              amplitude: Whole = ..., channel_deviation: Real = ..., *, nan: Nan = ...,
              warmup: Warmup = ..., align: Align = ..., sort: bool = ...) -> "pl.DataFrame": ...
@overload
def halftrend(high: Data, low: Data, close: Data, tr: Optional[Data] = ...,
              amplitude: Whole = ..., channel_deviation: Real = ..., *, nan: Nan = ...,
              warmup: Warmup = ..., align: Align = ...,
              sort: bool = ...) -> "dict[str, NDArray[Any]]": ...
def halftrend(high, low, close, tr=None, amplitude=AMPLITUDE, channel_deviation=CHANNEL_DEVIATION,
              *, nan="skip", warmup=None, align=None, sort=False):
    """HalfTrend: trailing line, channel, arrows and buy/sell markers (kestrun's ``halftrend``).

    ``tr`` is the per-bar volatility in price units; None uses
    ``atr(high, low, close, 100)`` of the bars the core sees (at least 100
    valid bars). ``amplitude`` an integer in 1..n, ``channel_deviation`` a
    finite real >= 0. Unlike the core, ``buy[0]`` and ``sell[0]`` are always
    0: bar 0 has no previous bar (the core compares it with the last bar).
    ``warmup="nan"`` sets the float columns to NaN and the markers to 0 for
    ``3 * (2 * amplitude - 1)`` bars (at least 100 with the default ``tr``).
    NumPy in: a dict of seven arrays; pandas or polars in: a DataFrame with
    the columns "halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown",
    "buy", "sell".
    """
    if tr is None:
        return run(HALFTREND_ATR, (high, low, close), (amplitude, channel_deviation), nan=nan,
                   warmup=warmup, align=align, sort=sort)
    return run(HALFTREND, (high, low, close, tr), (amplitude, channel_deviation), nan=nan,
               warmup=warmup, align=align, sort=sort)


@overload
def true_range(high: "pd.Series", low: Any, close: Any, *, nan: Nan = ..., warmup: Warmup = ...,
               align: Align = ..., sort: bool = ...) -> "pd.Series": ...
@overload
def true_range(high: "pl.Series", low: Any, close: Any, *, nan: Nan = ..., warmup: Warmup = ...,
               align: Align = ..., sort: bool = ...) -> "pl.Series": ...
@overload
def true_range(high: Data, low: Data, close: Data, *, nan: Nan = ..., warmup: Warmup = ...,
               align: Align = ..., sort: bool = ...) -> "NDArray[np.float64]": ...
def true_range(high, low, close, *, nan="skip", warmup=None, align=None, sort=False):
    """True range ``max(high - low, |high - prev_close|, |low - prev_close|)``, float64.

    Bar 0 has no previous close and is ``high[0] - low[0]``; TA-Lib's
    ``TRANGE`` leaves it empty, which ``warmup="nan"`` gives. Named
    "true_range".
    """
    return run(TRUE_RANGE, (high, low, close), (), nan=nan, warmup=warmup, align=align, sort=sort)


@overload
def atr(high: "pd.Series", low: Any, close: Any, period: Whole = ..., *, seed: Seed = ...,
        nan: Nan = ..., warmup: Warmup = ..., align: Align = ..., sort: bool = ...) -> "pd.Series": ...
@overload
def atr(high: "pl.Series", low: Any, close: Any, period: Whole = ..., *, seed: Seed = ...,
        nan: Nan = ..., warmup: Warmup = ..., align: Align = ..., sort: bool = ...) -> "pl.Series": ...
@overload
def atr(high: Data, low: Data, close: Data, period: Whole = ..., *, seed: Seed = ...,
        nan: Nan = ..., warmup: Warmup = ..., align: Align = ...,
        sort: bool = ...) -> "NDArray[np.float32]": ...
def atr(high, low, close, period=ATR_PERIOD, *, seed="first", nan="skip", warmup=None, align=None,
        sort=False):
    """Wilder's average true range: ``ewma(true_range, 1 / period)``, float32, as TA-Lib's ``ATR``.

    ``seed="first"`` (default) starts from the first true range
    (``high[0] - low[0]``); ``seed="sma"`` is TA-Lib's: NaN for ``period``
    bars, then the mean of the true ranges of bars 1..period, and Wilder's
    average from there. ``warmup="nan"`` masks ``period`` bars (TA-Lib's
    lookback). Named ``atr_<period>``.
    """
    ind = ATR[_check.choice("atr", "seed", seed, ("first", "sma"))]
    return run(ind, (high, low, close), (period,), nan=nan, warmup=warmup, align=align, sort=sort)


def run_nwe(indata, *, warmup=None, max_rows=NWE_MAX_ROWS, progress=False):
    """Gaussian Nadaraya-Watson kernel smoother of column 0, then a trailing 5-bar mean. NOT CAUSAL.

    ``w[i, j] = exp(-alpha * |X[j] - X[i]|^2)`` over the rows of ``X``,
    ``y_pred[i] = sum_j w[i, j] * X[j, 0] / sum_j w[i, j]``, result =
    trailing mean of 5 ``y_pred`` values (fewer for the first four), float32
    (``kestrun.run_nwe``). ``alpha`` is picked on every call from
    {0.5, 1.5, 2.5, 3.0, 3.5, 5.0} by scikit-learn's ``GridSearchCV`` over
    ``KernelRidge(kernel="rbf")``. The values are in the units of ``indata``;
    :func:`nwe` standardises price columns and converts back.

    Every value uses all rows, later ones included: the values change when
    data are appended. Do not use it for live signals or in a backtest.

    Parameters
    ----------
    indata : 2-D array-like (NumPy array, list of rows, pandas or polars
        DataFrame) or a 1-D series (one column), converted to float32; only
        finite values; 5 <= rows <= max_rows (the 5-fold cross-validation
        needs 5 rows).
    warmup : None or "nan"; "nan" sets the first 4 values (means of fewer
        than 5) to NaN.
    max_rows : int, the largest row count accepted. The search fits 30 kernel
        ridge regressions of O(rows^3) time and O(rows^2) memory (about
        ``rows^2 * 8`` bytes per kernel matrix), so the default 5000 keeps a
        call below a few hundred megabytes; raise it knowingly.

    Returns
    -------
    float32, one value per row: a NumPy array, or a Series named "run_nwe"
    (pandas with the input's index).
    """
    mask = _check.warmup("run_nwe", warmup)
    max_rows = _check.integer("run_nwe", "max_rows", max_rows, 5, sys.maxsize, "any size")
    rows = _rows("run_nwe", "indata", indata)
    if not 5 <= rows <= max_rows:
        raise ValueError(f"run_nwe: indata must have between 5 and {max_rows} rows (max_rows), "
                         f"got {rows}")
    X = _convert.matrix("run_nwe", "indata", indata, F32)
    if X.shape[1] == 0:
        raise ValueError("run_nwe: indata must have at least one column, got 0")
    _finite("run_nwe", "indata", X)
    with busy("run_nwe", progress):
        result = kestrun.run_nwe(X)
    if mask:
        result[:4] = np.nan
    return _convert.series_out(indata, result, "run_nwe")


_COMMON = """

    Common keywords: ``nan`` ("skip" by default: interior NaN bars are left
    out of the computation and NaN in the result; "propagate", "ffill",
    "raise"; leading NaN bars are always skipped), ``warmup`` (None, or "nan"
    to mask the ``lookback`` bars), ``sort`` and, with several inputs,
    ``align`` (pandas indexes). Element types: float32 for the exponential
    averages and halftrend, float64 for the window average and the range
    filter family. See docs/companion.md for each policy's effect.
    """


for _f in (ewma, ema2, tema3, ema, tema, sma, range_size, range_filter, dalvorex_swing,
           halftrend, true_range, atr):
    _f.__doc__ = (_f.__doc__ or "").rstrip() + _COMMON
del _f


def _rows(func, name, obj):
    """Row count of a run_nwe input without converting it."""
    if isinstance(obj, np.ndarray):
        if obj.ndim not in (1, 2):
            raise ValueError(f"{func}: {name} must have one or two dimensions, got {obj.ndim}")
        return obj.shape[0]
    try:
        return len(obj)
    except TypeError:
        raise TypeError(f"{func}: {name} must be a 2-D array, a list of rows, a DataFrame or "
                        f"a series, got {type(obj).__name__}") from None


def _finite(func, name, X):
    bad = ~np.isfinite(X)
    if bad.any():
        i, j = np.argwhere(bad)[0]
        raise ValueError(f"{func}: {name} must hold only finite values, got {X[i, j]} at row "
                         f"{i}, column {j} ({int(bad.sum())} non-finite in all)")


def trend(result):
    """Per-bar HalfTrend state from :func:`halftrend`'s markers: 0 up, 1 down (int32).

    ``result`` is what :func:`halftrend` (or ``kestrun.halftrend``) returned: a
    dict of arrays, a pandas or a polars DataFrame with "buy" and "sell". Bar 0
    is up (the core's state starts up; bar 0's markers compare it with the last
    bar and are ignored); a buy marker turns the state up, a sell marker down,
    and the state holds between them. In the up state the line never falls, in
    the down state it never rises.

    Returns an int32 array, or a Series named "trend" (pandas with the result's
    index).
    """
    try:
        buy, sell = result["buy"], result["sell"]
    except (KeyError, TypeError, IndexError):
        raise TypeError("trend: result must be halftrend's result with 'buy' and 'sell', "
                        f"got {type(result).__name__}") from None
    b = np.asarray(buy)
    s = np.asarray(sell)
    if b.ndim != 1 or b.shape != s.shape:
        raise ValueError(f"trend: buy and sell must be 1-D of equal lengths, got shapes "
                         f"{b.shape} and {s.shape}")
    n = b.shape[0]
    change = np.full(n, -1, dtype=np.int32)
    if n:
        change[0] = 0
        change[1:][b[1:] == 1] = 0
        change[1:][s[1:] == 1] = 1
    held = np.maximum.accumulate(np.where(change >= 0, np.arange(n), 0)) if n else change
    state = change[held] if n else change
    if isinstance(result, dict):
        return state
    return _convert.series_out(result, state, "trend")


def nwe(data, columns=None, *, time_scale=10.0, warmup=None, max_rows=NWE_MAX_ROWS,
        progress=False):
    """Kernel smoother of a price series in price units: standardise, :func:`run_nwe`, convert back. NOT CAUSAL.

    The chosen columns are standardised (``(c - mean) / std``, population
    std; a constant column is only centred), a time column
    ``arange(n) / time_scale`` is appended unless ``time_scale`` is None (bars
    ``time_scale`` apart are one unit apart), and :func:`run_nwe` smooths the
    first column over the rows of that matrix. The result is multiplied by
    the first column's std and its mean added back, in float32.

    Every value uses every row, later ones included: values change when bars
    are appended, and a value at bar t already knows the bars after t. Use it
    to look at history, never for live signals or in a backtest.

    Parameters
    ----------
    data : a series (NumPy array, list, pandas or polars Series) or a frame
        (2-D NumPy array, pandas or polars DataFrame).
    columns : for a frame, the column names (or positions for a NumPy array)
        to use, the smoothed series first; default: the column named "close"
        in any case, else the first column.
    time_scale : positive float or None.
    warmup : None or "nan"; "nan" sets the first 4 values to NaN.
    max_rows : as :func:`run_nwe` (cost O(rows^3)).
    progress : show the elapsed time while the search runs (tqdm, the
        ``progress`` extra); Ctrl-C stops the search as without it.

    Returns
    -------
    float32 of the input's length: a NumPy array, or a Series named "nwe"
    (pandas with the input's index).
    """
    func = "nwe"
    mask = _check.warmup(func, warmup)
    if time_scale is not None:
        ts = _check.real(func, "time_scale", time_scale)
        if not (math.isfinite(ts) and ts > 0):
            raise ValueError(f"{func}: time_scale must be a finite number > 0 or None, "
                             f"got {time_scale}")
    cols = _columns64(func, data, columns)
    n = len(cols[0])
    max_rows = _check.integer(func, "max_rows", max_rows, 5, sys.maxsize, "any size")
    if not 5 <= n <= max_rows:
        raise ValueError(f"{func}: data must have between 5 and {max_rows} rows (max_rows), got {n}")
    for c in cols:
        _finite(func, "data", c.reshape(-1, 1))
    scaled = []
    for c in cols:
        mean, std = c.mean(), c.std()
        scaled.append((c - mean) / (std if std > 0 else 1.0))
    mean0, std0 = cols[0].mean(), cols[0].std()
    if time_scale is not None:
        scaled.append(np.arange(n) / ts)
    X = np.column_stack(scaled).astype(F32)
    with busy(func, progress):
        fit = kestrun.run_nwe(X)
    out = fit * np.float32(std0 if std0 > 0 else 1.0) + np.float32(mean0)
    if mask:
        out[:4] = np.nan
    return _convert.series_out(data, out, "nwe")


def find_column(func, frame_columns, name):
    """The column of ``frame_columns`` equal to ``name`` ignoring case."""
    want = name.lower()
    for c in frame_columns:
        if isinstance(c, str) and c.lower() == want:
            return c
    raise ValueError(f"{func}: no column named {name!r} (in any case) among "
                     f"{list(frame_columns)}; pass the column name")


def _columns64(func, data, columns):
    """The chosen columns of ``data`` as float64 arrays."""
    pd = sys.modules.get("pandas")
    pl = sys.modules.get("polars")
    frame = (pd is not None and isinstance(data, pd.DataFrame)) or \
        (pl is not None and isinstance(data, pl.DataFrame))
    if frame:
        names = list(data.columns)
        if columns is None:
            try:
                columns = [find_column(func, names, "close")]
            except ValueError:
                columns = names[:1]
        elif isinstance(columns, str):
            columns = [columns]
        out = []
        for c in columns:
            if c not in names:
                raise ValueError(f"{func}: no column {c!r} among {names}")
            col = data[c]
            _convert.length(func, f"column {c!r}", col)
            out.append(_convert.array(func, f"column {c!r}", col, F64))
        return out
    if isinstance(data, np.ndarray) and data.ndim == 2:
        if data.dtype.kind not in "fiu":
            raise TypeError(f"{func}: data must hold real numbers, got dtype {data.dtype}")
        idx = [0] if columns is None else ([columns] if isinstance(columns, int) else list(columns))
        return [np.asarray(data[:, j], dtype=F64) for j in idx]
    if columns is not None:
        raise ValueError(f"{func}: columns applies to frames and 2-D arrays, not to "
                         f"{type(data).__name__}")
    _convert.length(func, "data", data)
    return [_convert.array(func, "data", data, F64)]
