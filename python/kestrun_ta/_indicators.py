"""The indicators: checks, the NaN policy, one core call, warm-up masks.

Each indicator is described once by an ``_Indicator``: the core function it
calls (its row of the function table gives the input names, their element
type and the scalar defaults), the limits of its scalars, its warm-up (the
bars before its first value that counts, which is also its ``lookback``) and
the shaping of the core's result. The public functions, ``by_symbol`` and the
polars expressions all run through these descriptions.

Everything here works on NumPy arrays of the core's element type; the kinds
of input and output (pandas, polars, lists) are ``_convert``'s business.
"""
import math

import numpy as np

import kestrun
import kestrun_live

from . import _check
from ._table import FUNCTIONS

F32 = np.dtype(np.float32)
F64 = np.dtype(np.float64)
DTYPES = {"float32": F32, "float64": F64}
NAN = np.nan

HT_KEYS = FUNCTIONS["halftrend"]["result_keys"]
# The markers are integer columns; the other keys are float32 columns.
HT_MARKERS = ("buy", "sell")
RF_COLUMNS = ("upper", "lower", "filter")

POLICIES = ("skip", "propagate", "ffill", "raise")


def default(core, name):
    """The table's default of ``core``'s scalar ``name``."""
    for nm, _kind, value in FUNCTIONS[core]["scalars"]:
        if nm == name:
            return value
    raise KeyError(name)


def _fmt(v):
    """A parameter as it appears in a result's name: 20, 3.5, 0.2."""
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v)


class _Indicator:
    """How one indicator is checked, called and shaped.

    ``limits(n, *scalars)`` checks the scalars against ``n`` bars (``n`` None:
    the checks that need no length) and returns the core's scalar arguments;
    ``warm(*args)`` is the number of leading bars of the result that are
    warm-up; ``call(arrays, args)`` computes on clean arrays of ``n >= 1``
    bars; ``shape`` is "series", "rows" ((n, 3) float64) or "dict" (halftrend).
    ``clean(result, args)``, where given, proves from a result over all the
    bars that no input bar was NaN (False: the input must be scanned).
    """

    def __init__(self, name, core, limits, warm, *, call=None, shape="series", columns=None,
                 nan_inputs=None, label=None, out_dtype=None, inputs=None, dtype=None,
                 data_warm=None, clean=None):
        self.name = name
        self.clean = clean
        self.core_name = core
        if inputs is None:
            # A core function's own row of the table.
            row = FUNCTIONS[core]
            inputs = tuple(a[0] for a in row["arrays"])
            dtype = DTYPES[row["arrays"][0][1]]
        self.inputs = inputs
        self.dtype = dtype
        self.data_warm = data_warm
        self.limits = limits
        self.warm = warm
        self._call = call
        self.shape = shape
        self.columns = columns
        # The inputs whose NaN the policy looks at (range_filter's r keeps
        # the core's meaning: a NaN range holds the filter).
        self.nan_inputs = tuple(range(len(self.inputs))) if nan_inputs is None else nan_inputs
        self.out_dtype = out_dtype or self.dtype
        self.label = label or (lambda args: "_".join([name, *map(_fmt, args)]))

    @property
    def core(self):
        # Looked up at call time, as the core's own functions look one another up.
        return getattr(kestrun, self.core_name)

    def call(self, arrays, args):
        if self._call is not None:
            return self._call(arrays, args)
        return self.core(*arrays, *args)

    def empty(self, n):
        """The result of ``n`` bars none of which is valid: NaN, markers 0."""
        if self.shape == "rows":
            return np.full((n, 3), NAN)
        if self.shape == "dict":
            return {k: (np.zeros(n, dtype=np.int_) if k in HT_MARKERS
                        else np.full(n, NAN, dtype=F32)) for k in HT_KEYS}
        return np.full(n, NAN, dtype=self.out_dtype)

    def columns_of(self, result):
        """A multi-output result as a dict of 1-D columns, in column order."""
        if self.shape == "dict":
            return {k: result[k] for k in HT_KEYS}
        return {k: result[:, j] for j, k in enumerate(RF_COLUMNS)}

    def mask_warm(self, result, warm):
        if not warm:
            return result
        if self.shape == "dict":
            for k in HT_KEYS:
                if k in HT_MARKERS:
                    result[k][:warm] = 0
                else:
                    result[k][:warm] = NAN
        else:
            result[:warm] = NAN
        return result


# --- the NaN policy ----------------------------------------------------------

def _first_nan(a):
    """Whether ``a`` holds a NaN, without a temporary the size of ``a`` when it does not."""
    # min propagates NaN and ignores infinities; empty arrays hold none.
    return a.shape[0] and np.isnan(np.minimum.reduce(a))


def select(func, ind, arrays, policy):
    """The bars the core sees under ``policy``, and the arrays restricted to them.

    Returns ``(take, arrays)``: ``take`` is None when every bar goes in as it
    is (the core's own bits), an int ``s`` when the bars from ``s`` on go in,
    or an index array of the bars that go in. Leading bars where any input the
    policy reads is NaN are always left out.
    """
    watched = [arrays[i] for i in ind.nan_inputs]
    if not any(_first_nan(a) for a in watched):
        return None, arrays
    bad = np.isnan(watched[0])
    for a in watched[1:]:
        bad |= np.isnan(a)
    good = np.flatnonzero(~bad)
    if not good.size:
        return 0, [a[:0] for a in arrays]
    start = int(good[0])
    interior = good.size < bad.shape[0] - start
    if policy == "skip" and interior:
        return good, [a[good] for a in arrays]
    if policy == "raise" and interior:
        at = start + int(np.flatnonzero(bad[start:])[0])
        which = [ind.inputs[i] for i, a in zip(ind.nan_inputs, watched) if np.isnan(a[at])]
        raise ValueError(f"{func}: {' and '.join(which)} is NaN at bar {at}, after the first "
                         f"valid bar {start} (nan='raise'; 'skip' computes over the valid bars)")
    cut = [a[start:] for a in arrays]
    if policy == "ffill" and interior:
        cut = [_ffill(a) if i in ind.nan_inputs else a for i, a in enumerate(cut)]
    return start, cut


def _ffill(a):
    """``a`` with each NaN replaced by the last non-NaN value before it (``a[0]`` is not NaN)."""
    bad = np.isnan(a)
    if not bad.any():
        return a
    at = np.where(bad, 0, np.arange(a.shape[0]))
    np.maximum.accumulate(at, out=at)
    return a[at]


def scatter(ind, result, take, n):
    """Put a result over the selected bars back on all ``n`` bars (the rest NaN, markers 0)."""
    if take is None:
        return result
    out = ind.empty(n)
    where = slice(take, None) if isinstance(take, int) else take
    if ind.shape == "dict":
        for k in HT_KEYS:
            out[k][where] = result[k]
    else:
        out[where] = result
    return out


def compute(func, ind, arrays, args, scalars, policy, mask):
    """One indicator over NumPy arrays of the core's element type and equal length ``n >= 1``.

    ``args`` are the core's scalars checked against ``n``; they are checked
    again against the number of bars the core sees when the policy leaves
    some out.
    """
    n = arrays[0].shape[0]
    if ind.clean is not None:
        # The result itself shows the input clean, without a scan of it.
        result = ind.call(arrays, args)
        if ind.clean(result, args):
            return finish(ind, result, args, arrays, mask)
    else:
        result = None
    take, core_arrays = select(func, ind, arrays, policy)
    if take is None:
        # Clean input (a NaN made of infinities is the core's own answer).
        if result is None:
            result = ind.call(arrays, args)
        return finish(ind, result, args, arrays, mask)
    m = core_arrays[0].shape[0]
    if m == 0:
        return ind.empty(n)
    args = ind.limits(m, *scalars, valid=True)
    result = finish(ind, ind.call(core_arrays, args), args, core_arrays, mask)
    return scatter(ind, result, take, n)


def finish(ind, result, args, core_arrays, mask):
    if ind.shape == "dict":
        # The core compares bar 0 with the last bar; here bar 0 has no
        # previous bar and carries no marker.
        result["buy"][0] = 0
        result["sell"][0] = 0
    if mask:
        warm = ind.warm(*args) if ind.data_warm is None else ind.data_warm(core_arrays)
        ind.mask_warm(result, min(core_arrays[0].shape[0], warm))
    return result


# --- limits and warm-ups ---------------------------------------------------------

def _data(ind, valid, n=None):
    data = ind.inputs[0]
    if valid:
        return f"the {n} valid bars of {data}" if n is not None else f"the valid bars of {data}"
    return f"the length of {data}"


def _length_limits(func):
    def limits(n, length, *, valid=False):
        return (_check.length(func, "length", length, n, _data(IND[func], valid, n)),)
    return limits


def _ema_warm(length):
    # TA-Lib's EMA(period) leaves period - 1 bars empty.
    return max(0, math.ceil(length - 1e-9) - 1)


def _alpha_limits(n, alpha, *, valid=False):
    return (_check.alpha("ewma", alpha),)


def _period_limits(func, name="period"):
    def limits(n, period, *, valid=False):
        return (_check.period(func, name, period, n, _data(IND[func], valid, n)),)
    return limits


def _range_limits(func, pname, mname):
    def limits(n, period, multiplier, *, valid=False):
        # range_size's two windows leave 3p - 3 bars NaN; at least one must be left.
        high = None if n is None else max(1, (n + 2) // 3)
        data = IND[func].inputs[0]
        bars = f"the {n} valid bars of {data}" if valid else f"the {n} elements of {data}"
        text = None if n is None else f"{high} ((n + 2) // 3 for {bars})"
        p = _check.integer(func, pname, period, 1, high, text)
        m = _check.nonnegative(func, mname, multiplier)
        return (p, m)
    return limits


def _halftrend_limits(n, amplitude, channel_deviation, *, valid=False):
    a = _check.period("halftrend", "amplitude", amplitude, n, _data(HALFTREND, valid, n))
    d = _check.nonnegative("halftrend", "channel_deviation", channel_deviation)
    return (a, d)


def _sma_call(arrays, args):
    # Element i of kestrun.ema's result averages bars i .. i + period - 1: it
    # belongs to the bar that closes its window. The live engine gives those
    # bits with the p - 1 bars before the first window already NaN, in one
    # array, where a copy of kestrun.ema's result would cost a fifth of it.
    x, = arrays
    p, = args
    try:
        return kestrun_live.ema(p).update(x[np.newaxis])[0]
    except FloatingPointError as exc:
        # np.errstate(..., 'raise'): the live engine names the row of its one
        # symbol; the message is kestrun.ema's without it.
        raise FloatingPointError(str(exc).removeprefix("row 0: ")) from None


def _last_is_number(result, args):
    # A NaN anywhere reaches the last value of an exponential average.
    last = result[-1]
    return last == last


def _sma_clean(result, args):
    # The windows closing at bars p - 1, 2p - 1, ... and at the last bar hold
    # every bar between them, and a window holding a NaN bar is NaN: so n / p
    # of the values prove the input clean.
    p, = args
    low = np.minimum.reduce(result[p - 1::p])  # NaN if any is (a comparison, not np.isnan: cheaper)
    return low == low and _last_is_number(result, args)


def _range_sampled(values, p):
    # Value t of range_size's result depends on the changes |x[j] - x[j-1]|
    # for j in t - 3p + 3 .. t, and a NaN change reaches it: the values at
    # 3p - 3, 3p - 3 + (3p - 2), ... and the last one together depend on every
    # change, so none of them NaN proves every bar clean (bar 0 through the
    # change of bar 1, which a one-bar series does not have).
    if values.shape[0] < 2 or values[-1] != values[-1]:
        return False
    low = np.minimum.reduce(values[3 * p - 3::3 * p - 2])
    return low == low


def _range_size_clean(result, args):
    return _range_sampled(result, args[0])


def _range_swing_clean(result, args):
    # The filter is a number from row 1 on: a NaN range turns a NaN previous
    # value into 0.0, and a NaN candidate keeps the previous value (a NaN x[0]
    # meets the NaN range of row 1). So the upper band f + r is NaN from row 1
    # on exactly where the range is.
    return _range_sampled(result[:, 0], args[0])


def _rf_warm(arrays):
    # Row 0's bands are 0.0 and the rows where r is still NaN hold the
    # filter at x[0]: all of them are warm-up.
    finite = np.flatnonzero(~np.isnan(arrays[1]))
    return max(1, int(finite[0]) if finite.size else arrays[1].shape[0])


EWMA = _Indicator("ewma", "ewma", _alpha_limits, lambda a: _ema_warm(2.0 / a - 1.0),
                  clean=_last_is_number)
EMA2 = _Indicator("ema2", "ema2", _length_limits("ema2"), _ema_warm, clean=_last_is_number)
TEMA3 = _Indicator("tema3", "tema3", _length_limits("tema3"), lambda v: 3 * _ema_warm(v),
                   clean=_last_is_number)
EMA = _Indicator("ema", "ema2", _length_limits("ema"), _ema_warm, clean=_last_is_number)
TEMA = _Indicator("tema", "tema3", _length_limits("tema"), lambda v: 3 * _ema_warm(v),
                  clean=_last_is_number)
SMA = _Indicator("sma", "ema", _period_limits("sma"), lambda p: p - 1, call=_sma_call,
                 clean=_sma_clean)
# tema3 with length 2 * amplitude smooths the highs and the lows.
HALFTREND = _Indicator("halftrend", "halftrend", _halftrend_limits,
                       lambda a, d: 3 * (2 * a - 1), shape="dict", columns=HT_KEYS)
RANGE_SIZE = _Indicator("range_size", "range_size",
                        _range_limits("range_size", "range_period", "range_multiplier"),
                        lambda p, m: 3 * p - 3, clean=_range_size_clean)
RANGE_FILTER = _Indicator("range_filter", "range_filter", lambda n, *, valid=False: (),
                          lambda: 1, shape="rows", columns=RF_COLUMNS, nan_inputs=(0,),
                          data_warm=_rf_warm)
DALVOREX_SWING = _Indicator("dalvorex_swing", "dalvorex_swing",
                            _range_limits("dalvorex_swing", "swing_period", "swing_multiplier"),
                            lambda p, m: max(1, 3 * p - 3), shape="rows", columns=RF_COLUMNS,
                            clean=_range_swing_clean)

IND = {ind.name: ind for ind in (EWMA, EMA2, TEMA3, EMA, TEMA, SMA, HALFTREND, RANGE_SIZE,
                                 RANGE_FILTER, DALVOREX_SWING)}


# --- TA-Lib's seeding: the first value is the mean of the first period ----------

def _whole_length(func, length, n, valid):
    v = _check.length(func, "length", length, n, _data(IND[func], valid, n))
    if not float(v).is_integer():
        raise ValueError(f"{func}: length must be a whole number with seed='sma' (the mean "
                         f"of the first length bars), got {_check.show(length)}")
    return (float(v),)


def _seeded_ema(x, p):
    """TA-Lib's EMA(p) of float32 ``x`` from core calls: NaN for p - 1 bars, then the
    exponential average seeded with the window average of the first p bars."""
    out = np.full(x.shape[0], NAN, dtype=F32)
    if x.shape[0] < p:
        return out
    seed = kestrun.ema(x[:p].astype(F64), p)
    rest = np.empty(x.shape[0] - p + 1, dtype=F32)
    rest[0] = seed[0]
    rest[1:] = x[p:]
    out[p - 1:] = kestrun.ema2(rest, float(p))
    return out


def _ema_sma_call(arrays, args):
    return _seeded_ema(arrays[0], int(args[0]))


def _tema_sma_call(arrays, args):
    # TEMA's three averages each start where the one before has its first value.
    p = int(args[0])
    x = arrays[0]
    n = x.shape[0]
    e1 = _seeded_ema(x, p)
    e2 = np.full(n, NAN, dtype=F32)
    e3 = np.full(n, NAN, dtype=F32)
    lag = p - 1
    e2[lag:] = _seeded_ema(e1[lag:], p)
    e3[2 * lag:] = _seeded_ema(e2[2 * lag:], p)
    return np.float32(3.0) * (e1 - e2) + e3


EMA_SMA = _Indicator("ema", "ema2", lambda n, v, *, valid=False: _whole_length("ema", v, n, valid),
                     _ema_warm, call=_ema_sma_call, clean=_last_is_number)
TEMA_SMA = _Indicator("tema", "tema3",
                      lambda n, v, *, valid=False: _whole_length("tema", v, n, valid),
                      lambda v: 3 * _ema_warm(v), call=_tema_sma_call, clean=_last_is_number)


# --- bars: true range, ATR and halftrend's default channel -------------------------

BARS = ("high", "low", "close")
ATR_DEFAULT = 100


def true_range64(h, l, c):
    """max(high - low, |high - prev close|, |low - prev close|); bar 0 is high - low."""
    prev = np.empty_like(c)
    if c.shape[0]:
        prev[0] = c[0]
        prev[1:] = c[:-1]
    return np.maximum(h - l, np.maximum(np.abs(h - prev), np.abs(l - prev)))


def _atr(h, l, c, p, seed):
    tr = true_range64(h, l, c)
    if seed == "first":
        return kestrun.ewma(tr.astype(F32), 1.0 / p)
    # TA-Lib: bar 0 has no true range; the first ATR, at bar p, is the mean
    # of the true ranges of bars 1 .. p, and Wilder's average goes on from it.
    out = np.full(tr.shape[0], NAN, dtype=F32)
    rest = np.empty(tr.shape[0] - p, dtype=F32)
    rest[0] = kestrun.ema(tr[1:p + 1], p)[0]
    rest[1:] = tr[p + 1:]
    out[p:] = kestrun.ewma(rest, 1.0 / p)
    return out


def _atr_limits(seed):
    def limits(n, period, *, valid=False):
        # seed="sma" needs p true ranges after bar 0.
        high = None if n is None else (n - 1 if seed == "sma" else n)
        text = None if n is None else (f"{high} (the {'valid bars' if valid else 'length'} of "
                                       f"high{' less one' if seed == 'sma' else ''})")
        if high is not None and high < 1 and seed == "sma":
            text = f"{high} (seed='sma' needs 2 bars or more)"
        return (_check.integer("atr", "period", period, 1, high, text),)
    return limits


def _atr_indicator(seed):
    return _Indicator("atr", None, _atr_limits(seed), lambda p: p,
                      call=lambda arrays, args: _atr(*arrays, args[0], seed),
                      inputs=BARS, dtype=F64, out_dtype=F32, label=lambda a: f"atr_{a[0]}")


ATR = {"first": _atr_indicator("first"), "sma": _atr_indicator("sma")}
TRUE_RANGE = _Indicator("true_range", None, lambda n, *, valid=False: (), lambda: 1,
                        call=lambda arrays, args: true_range64(*arrays), inputs=BARS, dtype=F64,
                        label=lambda a: "true_range")


def _halftrend_atr_limits(n, amplitude, channel_deviation, *, valid=False):
    args = _halftrend_limits(n, amplitude, channel_deviation, valid=valid)
    if n is not None and n < ATR_DEFAULT:
        raise ValueError(f"halftrend: tr was not given and its default, ATR({ATR_DEFAULT}), "
                         f"needs at least {ATR_DEFAULT} {'valid ' if valid else ''}bars, got {n}; "
                         f"pass tr")
    return args


def _halftrend_atr_call(arrays, args):
    # The true range of the float64 bars, as atr() computes it.
    h, l, c = arrays
    tr = _atr(h, l, c, ATR_DEFAULT, "first")
    return kestrun.halftrend(h.astype(F32), l.astype(F32), c.astype(F32), tr, *args)


# halftrend with its default channel: ATR(100) of the same bars, whose seed
# decays over the first 100 bars (the warm-up is at least that long).
HALFTREND_ATR = _Indicator("halftrend", "halftrend", _halftrend_atr_limits,
                           lambda a, d: max(ATR_DEFAULT, 3 * (2 * a - 1)),
                           call=_halftrend_atr_call, shape="dict", columns=HT_KEYS,
                           inputs=BARS, dtype=F64)
