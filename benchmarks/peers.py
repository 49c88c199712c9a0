"""The libraries a user would otherwise pick for the same averages.

Each builder returns {label: callable} for the inputs it is given; a library
that is not installed contributes nothing (``missing()`` says which). Inputs
are converted before timing (a pandas Series around the array, a float64 copy
for TA-Lib, which accepts nothing else), so the peers are timed on their own
work only.

None of these computes kestrun's numbers bit for bit: pandas and TA-Lib work
in float64, and TA-Lib seeds its averages with the mean of the first
`period` samples and leaves NaN before it, where kestrun seeds with the first
sample. They do the same work, not the same arithmetic.
"""
import importlib

import numpy as np

_modules = {}


def _load(name):
    if name not in _modules:
        try:
            _modules[name] = importlib.import_module(name)
        except ImportError:
            _modules[name] = None
    return _modules[name]


def versions():
    out = {}
    for label, name in (("pandas", "pandas"), ("TA-Lib", "talib")):
        mod = _load(name)
        out[label] = getattr(mod, "__version__", "?") if mod is not None else "not installed"
    return out


def missing():
    return [label for label, v in versions().items() if v == "not installed"]


def period_of(alpha):
    """The TA-Lib period whose weight 2 / (period + 1) is alpha."""
    return int(round(2.0 / alpha - 1.0))


def ewma(x, alpha):
    pd, talib = _load("pandas"), _load("talib")
    out = {}
    if pd is not None:
        s = pd.Series(x)
        out["pandas ewm"] = lambda: s.ewm(alpha=alpha, adjust=False).mean()
    if talib is not None:
        x64 = x.astype(np.float64)
        p = period_of(alpha)
        out["TA-Lib EMA"] = lambda: talib.EMA(x64, timeperiod=p)
    return out


def ema2(x, length):
    pd, talib = _load("pandas"), _load("talib")
    out = {}
    if pd is not None:
        s = pd.Series(x)
        out["pandas ewm"] = lambda: s.ewm(span=length, adjust=False).mean()
    if talib is not None:
        x64 = x.astype(np.float64)
        p = int(length)
        out["TA-Lib EMA"] = lambda: talib.EMA(x64, timeperiod=p)
    return out


def tema3(x, length):
    pd, talib = _load("pandas"), _load("talib")
    out = {}
    if pd is not None:
        s = pd.Series(x)

        def pandas_tema():
            e1 = s.ewm(span=length, adjust=False).mean()
            e2 = e1.ewm(span=length, adjust=False).mean()
            e3 = e2.ewm(span=length, adjust=False).mean()
            return 3 * (e1 - e2) + e3

        out["pandas ewm ×3"] = pandas_tema
    if talib is not None:
        x64 = x.astype(np.float64)
        p = int(length)
        out["TA-Lib TEMA"] = lambda: talib.TEMA(x64, timeperiod=p)
    return out


def ema(x, period):
    pd, talib = _load("pandas"), _load("talib")
    out = {}
    if pd is not None:
        s = pd.Series(x)
        out["pandas rolling"] = lambda: s.rolling(period).mean()
    w = np.ones(period, dtype=np.float64) / period
    out["np.convolve"] = lambda: np.convolve(x, w, mode="valid")
    if talib is not None:
        out["TA-Lib SMA"] = lambda: talib.SMA(x, timeperiod=period)
    return out


def range_size(arr, range_period, range_multiplier):
    """The same smoothed range built from each library's window average:
    absolute changes (0 first), a window of p, a window of 2p - 1, scaled."""
    pd, talib = _load("pandas"), _load("talib")
    out = {}
    p2 = 2 * range_period - 1
    if talib is not None:
        def talib_range():
            d = np.empty_like(arr)
            d[0] = 0.0
            np.abs(np.diff(arr), out=d[1:])
            # TA-Lib skips the leading NaN of the first average.
            return talib.SMA(talib.SMA(d, timeperiod=range_period), timeperiod=p2) * range_multiplier

        out["TA-Lib SMA ×2"] = talib_range
    if pd is not None:
        s = pd.Series(arr)

        def pandas_range():
            d = s.diff().abs()
            d.iloc[0] = 0.0
            return d.rolling(range_period).mean().rolling(p2).mean() * range_multiplier

        out["pandas rolling ×2"] = pandas_range
    w1 = np.ones(range_period, dtype=np.float64) / range_period
    w2 = np.ones(p2, dtype=np.float64) / p2

    def numpy_range():
        d = np.empty_like(arr)
        d[0] = 0.0
        np.abs(np.diff(arr), out=d[1:])
        second = np.convolve(np.convolve(d, w1, mode="valid"), w2, mode="valid")
        res = np.empty_like(arr)
        res[: arr.shape[0] - second.shape[0]] = np.nan
        res[arr.shape[0] - second.shape[0]:] = second * range_multiplier
        return res

    out["np.convolve ×2"] = numpy_range
    return out
