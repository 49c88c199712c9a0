"""The indicators: checks, conversion, one core call, alignment and warm-up masks.

Each indicator is described once by an ``_Indicator`` (its array inputs, the
element type its core function needs, the check of its scalars and the
shaping of the core's result). The public functions and the many-symbols
helper both run through these descriptions, so a symbol's result from the
helper is the public function's result on that symbol's rows.
"""
import math

import numpy as np

import kestrun

from . import _check
from . import _convert
from ._convert import F32, F64

NAN = np.nan
RF_COLUMNS = ("upper", "lower", "filter")
HT_COLUMNS = ("halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell")
HT_FLOAT = HT_COLUMNS[:5]


def _fmt(v):
    """A parameter as it appears in a result's name: 20, 3.5, 0.2."""
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v)


class _Indicator:
    """How one indicator is checked, called and shaped.

    ``plan(n, **scalars)`` checks the scalars against the data length ``n``
    and returns the core's scalar arguments and the number of warm-up bars;
    ``finish(result, arrays, n, warm, mask)`` turns the core's result into the
    layer's NumPy result (input length, masked warm-up when ``mask``).
    """

    def __init__(self, name, inputs, dtype, plan, finish, columns=None, label=None):
        self.name = name
        self.inputs = inputs
        self.dtype = dtype
        self.plan = plan
        self.finish = finish
        self.columns = columns
        self.label = label or (lambda args: "_".join([name, *map(_fmt, args)]))

    @property
    def core(self):
        # Looked up at call time, as the core's own functions look up one another.
        return getattr(kestrun, self.name)

    def split(self, result):
        """A multi-output NumPy result as a dict of 1-D columns, in column order."""
        if isinstance(result, dict):
            return {k: result[k] for k in self.columns}
        return {k: result[:, j] for j, k in enumerate(self.columns)}


def run(ind, objs, scalars, warmup, warm_at_least=0):
    """One public call: checks, conversion, the core call, shaping and wrapping.

    ``scalars`` are the indicator's parameters in ``plan``'s order;
    ``warm_at_least`` lengthens the warm-up when an input was itself derived
    with one (halftrend's default ATR).
    """
    func = ind.name
    mask = _check.warmup(func, warmup) if warmup is not None else False
    names = ind.inputs
    dtype = ind.dtype
    if len(objs) == 1:
        # The common case, without the per-input lists of the general one.
        obj = objs[0]
        n = _convert.length(func, names[0], obj)
        args, warm = ind.plan(n, *scalars)
        arrays = (_convert.array(func, names[0], obj, dtype),)
    else:
        ns = [_convert.length(func, nm, obj) for nm, obj in zip(names, objs)]
        _check.equal_lengths(func, names, ns)
        n = ns[0]
        args, warm = ind.plan(n, *scalars)
        arrays = [_convert.array(func, nm, obj, dtype) for nm, obj in zip(names, objs)]
    if warm_at_least:
        warm = min(n, max(warm, warm_at_least))
    result = ind.finish(ind.core(*arrays, *args), arrays, n, warm, mask)
    like = objs[0]
    if isinstance(like, np.ndarray):
        return result
    if ind.columns is None:
        return _convert.series_out(like, result, ind.label(args))
    return _convert.frame_out(like, ind.split(result), result)


# --- warm-up lengths ---------------------------------------------------------

def _span(alpha):
    """The ``ema2`` length with the weight ``alpha``: 2 / alpha - 1."""
    return 2.0 / alpha - 1.0


def _ema_warm(length):
    # TA-Lib's EMA(period) leaves period - 1 bars empty.
    return max(0, math.ceil(length - 1e-9) - 1)


def _mask_front(result, warm, mask):
    if mask and warm:
        result[:warm] = NAN
    return result


# --- the exponential averages -------------------------------------------------

def _plan_ewma(n, alpha):
    a = _check.alpha("ewma", alpha)
    return (a,), min(n, _ema_warm(_span(a)))


def _plan_length(func):
    def plan(n, length):
        v = _check.length(func, "length", length, n, "source")
        warm = _ema_warm(v) * (3 if func == "tema3" else 1)
        return (v,), min(n, warm)
    return plan


def _finish_front(result, arrays, n, warm, mask):
    return _mask_front(result, warm, mask)


EWMA = _Indicator("ewma", ("series",), F32, _plan_ewma, _finish_front)
EMA2 = _Indicator("ema2", ("source",), F32, _plan_length("ema2"), _finish_front)
TEMA3 = _Indicator("tema3", ("source",), F32, _plan_length("tema3"), _finish_front)


def _plan_ema(n, period):
    p = _check.period("ema", "period", period, n, "x")
    return (p,), p - 1


def _finish_ema(result, arrays, n, warm, mask):
    # Element i of the core's result averages bars i .. i + period - 1: it
    # belongs to the bar that closes its window.
    out = np.empty(n, dtype=F64)
    out[:warm] = NAN
    out[warm:] = result
    return out


EMA = _Indicator("ema", ("x",), F64, _plan_ema, _finish_ema)


# --- HalfTrend ------------------------------------------------------------------

def _plan_halftrend(n, amplitude=2, channel_deviation=2.0):
    a = _check.period("halftrend", "amplitude", amplitude, n, "high")
    d = _check.nonnegative("halftrend", "channel_deviation", channel_deviation)
    # tema3 with length 2 * amplitude smooths the highs and the lows.
    return (a, d), min(n, 3 * (2 * a - 1))


def _finish_halftrend(result, arrays, n, warm, mask):
    if mask and warm:
        for k in HT_FLOAT:
            result[k][:warm] = NAN
        # The markers are integers: no turn is reported inside the warm-up,
        # which also drops buy[0]'s comparison with the last bar.
        result["buy"][:warm] = 0
        result["sell"][:warm] = 0
    return result


HALFTREND = _Indicator("halftrend", ("high", "low", "close", "tr"), F32, _plan_halftrend,
                       _finish_halftrend, columns=HT_COLUMNS)


# --- the range filter family -------------------------------------------------

def _range_period(func, name, value, n, data):
    # range_size's two windows need 3 * period - 3 bars before they are full.
    high = min(n, (n + 3) // 3)
    return _check.integer(func, name, value, 1, high,
                          f"{high} (min(n, (n + 3) // 3) for the {n} elements of {data})")


def _plan_range_size(n, range_period, range_multiplier):
    p = _range_period("range_size", "range_period", range_period, n, "arr")
    m = _check.nonnegative("range_size", "range_multiplier", range_multiplier)
    return (p, m), 3 * p - 3


RANGE_SIZE = _Indicator("range_size", ("arr",), F64, _plan_range_size, _finish_front)


def _plan_range_filter(n):
    return (), 0


def _mask_rows(result, warm, mask):
    if mask and warm:
        result[:warm, :] = NAN
    return result


def _finish_range_filter(result, arrays, n, warm, mask):
    if mask and n:
        # Row 0's bands are 0.0 and the rows where r is still NaN hold the
        # filter at x[0]: all of them are warm-up.
        finite = np.flatnonzero(~np.isnan(arrays[1][:n]))
        warm = max(1, int(finite[0]) if finite.size else n)
    return _mask_rows(result, warm, mask)


RANGE_FILTER = _Indicator("range_filter", ("x", "r"), F64, _plan_range_filter,
                          _finish_range_filter, columns=RF_COLUMNS)


def _plan_dalvorex_swing(n, swing_period, swing_multiplier):
    p = _range_period("dalvorex_swing", "swing_period", swing_period, n, "arr")
    m = _check.nonnegative("dalvorex_swing", "swing_multiplier", swing_multiplier)
    return (p, m), min(n, max(1, 3 * p - 3))


def _finish_rows(result, arrays, n, warm, mask):
    return _mask_rows(result, warm, mask)


DALVOREX_SWING = _Indicator("dalvorex_swing", ("arr",), F64, _plan_dalvorex_swing,
                            _finish_rows, columns=RF_COLUMNS)

INDICATORS = {ind.name: ind for ind in (EWMA, EMA2, TEMA3, EMA, HALFTREND, RANGE_SIZE,
                                        RANGE_FILTER, DALVOREX_SWING)}
