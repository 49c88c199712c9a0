"""The public functions of kestrun_ta, one per indicator, and the helpers built on them."""
import math
import sys

import numpy as np

import kestrun

from . import _check
from . import _convert
from ._convert import F32, F64
from ._indicators import (DALVOREX_SWING, EMA, EMA2, EWMA, HALFTREND, RANGE_FILTER, RANGE_SIZE, TEMA3, run)

NWE_MAX_ROWS = 5000
ATR_DEFAULT = 100


def ewma(series, alpha, *, warmup=None):
    """Exponential moving average with weight ``alpha`` on the newest sample.

    ``y[0] = x[0]``, ``y[i] = (1 - alpha) * y[i-1] + alpha * x[i]``: each
    step computed in double precision and rounded to float32 when stored
    (``kestrun.ewma``).

    Parameters
    ----------
    series : array-like of real numbers (NumPy array of any real dtype, list,
        pandas Series, polars Series); converted to float32 (no copy when it
        already is float32).
    alpha : float in (0, 1].
    warmup : None or "nan"
        None keeps every value. "nan" sets the first ``ceil(2/alpha - 1) - 1``
        bars to NaN, the lead TA-Lib's EMA leaves for the same weight (its
        period being ``2/alpha - 1``).

    Returns
    -------
    float32, the input's length: a NumPy array, or a Series (pandas with the
    input's index, polars) named ``ewma_<alpha>``.

    Warm-up and NaN
    ---------------
    No NaN lead: the average starts from the first sample (TA-Lib seeds with
    the mean of the first period, pandas' ``ewm`` defaults to ``adjust=True``),
    so the first values lean toward ``x[0]``. A NaN at bar k makes every value
    from k on NaN; the average never recovers. Clean gaps first.
    """
    return run(EWMA, (series,), (alpha,), warmup)


def ema2(source, length, *, warmup=None):
    """Exponential moving average described by its length: ``ewma`` with ``alpha = 2 / (length + 1)``.

    Parameters
    ----------
    source : array-like of real numbers, converted to float32.
    length : real number, 1 <= length <= len(source) (need not be whole;
        ``length = 1`` copies the input).
    warmup : None or "nan"
        "nan" sets the first ``ceil(length) - 1`` bars to NaN, as TA-Lib's
        ``EMA(timeperiod=length)``.

    Returns
    -------
    float32, the input's length, named ``ema2_<length>`` for Series output.

    Seeded with the first sample, no NaN lead; a NaN makes every later value
    NaN. Rounded to float32 on every step (``kestrun.ema2``).
    """
    return run(EMA2, (source,), (length,), warmup)


def tema3(source, length, *, warmup=None):
    """Triple exponential average ``3 * (e1 - e2) + e3`` of three nested ``ema2`` passes.

    ``e1 = ema2(source, length)``, ``e2 = ema2(e1, length)``,
    ``e3 = ema2(e2, length)``; each operation rounded to float32
    (``kestrun.tema3``).

    Parameters
    ----------
    source : array-like of real numbers, converted to float32.
    length : real number, 1 <= length <= len(source).
    warmup : None or "nan"
        "nan" sets the first ``3 * (ceil(length) - 1)`` bars to NaN, as
        TA-Lib's ``TEMA``.

    Returns
    -------
    float32, the input's length, named ``tema3_<length>`` for Series output.

    No NaN lead; a NaN, or (with length > 1) an infinity, makes every later
    value NaN.
    """
    return run(TEMA3, (source,), (length,), warmup)


def ema(x, period, *, warmup=None):
    """Equal-weight (simple) moving average over a window of ``period`` bars, despite the name.

    Value at bar t: the NumPy dot product of ``x[t-period+1 .. t]`` with
    ``period`` weights ``1/period``, in float64 (``kestrun.ema``, which
    returns ``period - 1`` fewer values; here they are aligned to the bar that
    closes each window).

    Parameters
    ----------
    x : array-like of real numbers, converted to float64 (no copy when it
        already is float64).
    period : int, 1 <= period <= len(x).
    warmup : None or "nan"; both give the same result: the first
        ``period - 1`` bars, whose window is not full, are always NaN (as
        TA-Lib's ``SMA``).

    Returns
    -------
    float64, the input's length, named ``ema_<period>`` for Series output.

    A NaN in ``x`` makes the ``period`` values whose windows hold it NaN; later
    values are clean again. The rounding differs from a running sum (pandas'
    ``rolling().mean()``, TA-Lib) in the last bits.
    """
    return run(EMA, (x,), (period,), warmup)


def halftrend(high, low, close, tr=None, amplitude=2, channel_deviation=2.0, *, warmup=None):
    """HalfTrend: trend state, trailing line, channel, arrows and buy/sell markers.

    The rolling highest high and lowest low of ``amplitude`` bars and the
    ``tema3(·, 2 * amplitude)`` averages of the highs and lows decide the turns:
    up to down when the smoothed high falls below the highest rolling low since
    the last turn and the close falls below the previous low; down to up the
    other way round. The line follows the rolling lows (rising only) in the up
    state and the rolling highs (falling only) in the down state; the channel is
    ``line ± channel_deviation * tr / 2``; the arrows sit ``tr / 2`` below
    (buy) or above (sell) the line at a turn (``kestrun.halftrend``).

    Parameters
    ----------
    high, low, close : array-like of real numbers of equal length, converted
        to float32.
    tr : array-like of the same length, or None. The per-bar volatility in
        price units; None uses ``atr(high, low, close, 100)`` (Wilder's average
        true range, which needs at least 100 bars).
    amplitude : int, 1 <= amplitude <= len(high).
    channel_deviation : finite float >= 0.
    warmup : None or "nan"
        "nan" sets the five float columns to NaN and the markers to 0 for the
        first ``3 * (2 * amplitude - 1)`` bars (the warm-up of the tema3
        smoothing; at least 100 when ``tr`` is the default ATR(100)). This
        also drops ``buy[0]``'s comparison with the last bar.

    Returns
    -------
    NumPy input: a dict of seven arrays as ``kestrun.halftrend`` returns it.
    pandas or polars input: a DataFrame with the columns "halftrend",
    "atrHigh", "atrLow", "arrowUp", "arrowDown" (float32), "buy", "sell"
    (int64), on the input's index for pandas.

    Caveats
    -------
    The state starts up at bar 0 with the line at ``low[0]`` and stays there
    until the first upward break, which is no turn (no marker). ``buy[0]``
    compares bar 0 with the last bar (the core's markers wrap around), and the
    channel at bar 0 is ``tr[0]``, not the line ± deviation. NaN never raises:
    a NaN close or smoothed value blocks a turn at its bar; a NaN high or low
    reaches the exponential averages and blocks every later turn. Use
    :func:`trend` for the per-bar state.
    """
    default_tr = tr is None
    if default_tr:
        # Everything is checked before the ATR is computed from the bars.
        _check.warmup("halftrend", warmup)
        n = _bars_length("halftrend", high, low, close)
        HALFTREND.plan(n, amplitude=amplitude, channel_deviation=channel_deviation)
        if n < ATR_DEFAULT:
            raise ValueError(f"halftrend: tr was not given and its default, ATR({ATR_DEFAULT}), "
                             f"needs at least {ATR_DEFAULT} bars, got {n}; pass tr")
        tr = atr(high, low, close, ATR_DEFAULT)
    return run(HALFTREND, (high, low, close, tr),
               (amplitude, channel_deviation), warmup,
               warm_at_least=ATR_DEFAULT if default_tr else 0)


def range_size(arr, range_period, range_multiplier, *, warmup=None):
    """Smoothed absolute change times a multiplier: the band width of the range filter.

    ``d[0] = 0``, ``d[t] = |arr[t] - arr[t-1]|``; ``first = ema(d, p)``,
    ``second = ema(first, 2p - 1)`` (window averages), result =
    ``second * range_multiplier``, float64 (``kestrun.range_size``).

    Parameters
    ----------
    arr : array-like of real numbers, converted to float64.
    range_period : int p, 1 <= p <= min(n, (n + 3) // 3): the two windows need
        ``3p - 3`` bars.
    range_multiplier : finite float >= 0.
    warmup : None or "nan"; both give the same result, whose first ``3p - 3``
        values are NaN (57 for p = 20).

    Returns
    -------
    float64, the input's length, named ``range_size_<p>_<multiplier>``.

    Causal. The first value after the NaN lead averages in the artificial zero
    change at bar 0. A NaN at ``arr[j]`` makes about ``3p`` values NaN; later
    values are clean again.
    """
    return run(RANGE_SIZE, (arr,), (range_period, range_multiplier), warmup)


def range_filter(x, r, *, warmup=None):
    """Range filter of ``x`` with the per-bar range ``r`` (normally from :func:`range_size`).

    The filter holds while ``x`` stays within ``r`` of it and follows at the
    distance ``r`` when ``x`` leaves: rising to ``x - r`` or falling to
    ``x + r``; the bands are ``filter ± r`` (``kestrun.range_filter``).

    Parameters
    ----------
    x, r : array-like of real numbers of equal length, converted to float64.
    warmup : None or "nan"
        "nan" sets whole rows to NaN up to the first non-NaN ``r`` (at least
        row 0, whose bands are 0.0).

    Returns
    -------
    NumPy input: an (n, 3) float64 array, columns upper band, lower band,
    filter. pandas or polars input: a DataFrame with the columns "upper",
    "lower", "filter".

    NaN and caveats
    ---------------
    A NaN ``r`` holds the filter and makes both bands NaN at that row (this is
    how ``range_size``'s lead shows); a NaN ``x`` holds the filter; a NaN
    ``x[0]`` keeps the filter NaN until the first NaN ``r``. Row 0 is always
    [0.0, 0.0, x[0]]: its bands are not the filter ± r. Causal: row t depends
    on bars 0 .. t only.
    """
    return run(RANGE_FILTER, (x, r), (), warmup)


def dalvorex_swing(arr, swing_period, swing_multiplier, *, warmup=None):
    """The swing filter in one call: ``range_filter(arr, range_size(arr, swing_period, swing_multiplier))``.

    Parameters
    ----------
    arr : array-like of real numbers, converted to float64.
    swing_period : int p, 1 <= p <= min(n, (n + 3) // 3).
    swing_multiplier : finite float >= 0.
    warmup : None or "nan"
        "nan" sets the first ``max(1, 3p - 3)`` rows to NaN; without it, row 0
        is [0.0, 0.0, arr[0]] and the rows up to ``3p - 4`` hold the filter at
        ``arr[0]`` with NaN bands.

    Returns
    -------
    As :func:`range_filter`: an (n, 3) float64 array for NumPy input, else a
    DataFrame with the columns "upper", "lower", "filter".

    NaN and caveats
    ---------------
    Causal. A NaN price holds the filter and, through :func:`range_size`,
    makes the bands NaN for about ``3p`` bars; a NaN ``arr[0]`` keeps the
    filter NaN until the range lead ends. The first range value after the lead
    averages in an artificial zero change, so the first bands are slightly
    narrow.
    """
    return run(DALVOREX_SWING, (arr,), (swing_period, swing_multiplier), warmup)


def run_nwe(indata, *, warmup=None, max_rows=NWE_MAX_ROWS):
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
    result = kestrun.run_nwe(X)
    if mask:
        result[:4] = np.nan
    return _convert.series_out(indata, result, "run_nwe")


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


# --- helpers -------------------------------------------------------------------

_BARS = ("high", "low", "close")


def _bars_length(func, high, low, close):
    """The common length of the three bar series, checked without converting them."""
    ns = [_convert.length(func, nm, o) for nm, o in zip(_BARS, (high, low, close))]
    _check.equal_lengths(func, _BARS, ns)
    return ns[0]


def _bars64(func, high, low, close):
    return [_convert.array(func, nm, o, F64) for nm, o in zip(_BARS, (high, low, close))]


def _true_range(h, l, c):
    prev = np.empty_like(c)
    if len(c):
        prev[0] = c[0]
        prev[1:] = c[:-1]
    return np.maximum(h - l, np.maximum(np.abs(h - prev), np.abs(l - prev)))


def true_range(high, low, close, *, warmup=None):
    """True range: ``max(high - low, |high - prev_close|, |low - prev_close|)``, float64.

    Bar 0 has no previous close and is ``high[0] - low[0]``. Inputs are
    converted to float64 and must have equal lengths. ``warmup="nan"`` sets
    bar 0 to NaN (TA-Lib's ``TRANGE`` leaves it empty). A NaN input makes its
    bar (and, for the close, the next bar) NaN.

    Returns a float64 array, or a Series named "true_range".
    """
    mask = _check.warmup("true_range", warmup)
    n = _bars_length("true_range", high, low, close)
    h, l, c = _bars64("true_range", high, low, close)
    out = _true_range(h, l, c)
    if mask and n:
        out[0] = np.nan
    return _convert.series_out(high, out, "true_range")


def atr(high, low, close, period=14, *, warmup=None):
    """Wilder's average true range: ``ewma(true_range, 1 / period)``, float32.

    Seeded with the first true range (``high[0] - low[0]``), where TA-Lib's
    ``ATR`` seeds with the mean of the first ``period`` true ranges: the two
    agree once the seed has decayed (a few times ``period`` bars).

    Parameters
    ----------
    high, low, close : array-like of equal length.
    period : int, 1 <= period <= len(high).
    warmup : None or "nan"; "nan" sets the first ``period`` bars to NaN, as
        TA-Lib's ATR.

    Returns float32 of the input's length, or a Series named ``atr_<period>``.
    A NaN makes every later value NaN (it is an exponential average).
    """
    mask = _check.warmup("atr", warmup)
    n = _bars_length("atr", high, low, close)
    p = _check.period("atr", "period", period, n, "high")
    h, l, c = _bars64("atr", high, low, close)
    out = kestrun.ewma(_true_range(h, l, c).astype(F32), 1.0 / p)
    if mask:
        out[:min(n, p)] = np.nan
    return _convert.series_out(high, out, f"atr_{p}")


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


def nwe(data, columns=None, *, time_scale=10.0, warmup=None, max_rows=NWE_MAX_ROWS):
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
    out = kestrun.run_nwe(X) * np.float32(std0 if std0 > 0 else 1.0) + np.float32(mean0)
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
