"""Parameter tables and one well-formed call per function, shared by the
property, leak and thread tests. The signatures are read from the function
table, src/kestrun/table/functions.def."""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import function_table  # noqa: E402

ARRAY, INT, REAL = "array", "int", "real"
F32, F64 = np.dtype(np.float32), np.dtype(np.float64)


class P:
    def __init__(self, name, kind, dtype=None, default=None):
        self.name, self.kind, self.dtype, self.default = name, kind, dtype, default

    @property
    def optional(self):
        return self.default is not None


# Every row of the function table, in table order, and the lists the tests
# read from it.
TABLE = function_table.rows()
ROWS = {f.name: f for f in TABLE}
FUNCTION_NAMES = [f.name for f in TABLE]
BATCH_NAMES = [f.name for f in TABLE if f.batch]
RESULT_KEYS = {f.name: f.result_keys for f in TABLE if f.result_keys is not None}
HALFTREND_KEYS = list(RESULT_KEYS["halftrend"])

# The fast-call functions' parameters, in order.
SIGNATURES = {
    f.name: [P(p.name, p.kind, p.dtype and np.dtype(p.dtype), p.default) for p in f.params]
    for f in TABLE
    if f.convention == "fastcall"
}

# Who calls whom through the module namespace.
CALLEES = {
    "ema2": ["ewma"],
    "tema3": ["ema2"],
    "halftrend": ["tema3"],
    "range_size": ["ema"],
    "dalvorex_swing": ["range_size", "range_filter"],
}


def bars(n, seed=0, tick=None):
    """High, low, close and true range of a random walk, float32; `tick`
    rounds the prices to a grid (ties)."""
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    spread = np.abs(rng.normal(0, 0.5, n)) + 0.1
    high, low = close + spread, close - spread
    if tick:
        close, high, low = (np.round(a / tick) * tick for a in (close, high, low))
    tr = np.maximum(high - low, np.abs(high - np.roll(close, 1)))
    return [a.astype(np.float32) for a in (high, low, close, tr)]


def prices(n, seed=0, dtype=np.float64):
    rng = np.random.default_rng(seed)
    return (100 + np.cumsum(rng.normal(0, 1, n))).astype(dtype)


def valid_kwargs(name, n=64, seed=0):
    """Keyword arguments of an ordinary call of `name` on `n` samples."""
    if name in ("ewma",):
        return {"series": prices(n, seed, np.float32), "alpha": 0.25}
    if name in ("ema2", "tema3"):
        return {"source": prices(n, seed, np.float32), "length": 7.0}
    if name == "halftrend":
        high, low, close, tr = bars(n, seed)
        return {"high": high, "low": low, "close": close, "tr": tr, "amplitude": 3,
                "channel_deviation": 2.5}
    if name == "ema":
        return {"x": prices(n, seed), "period": 5}
    if name == "range_size":
        return {"arr": prices(n, seed), "range_period": 5, "range_multiplier": 2.0}
    if name == "range_filter":
        x = prices(n, seed)
        r = np.abs(np.random.default_rng(seed + 1).normal(0, 1, n))
        r[:3] = np.nan
        return {"x": x, "r": r}
    if name == "dalvorex_swing":
        return {"arr": prices(n, seed), "swing_period": 5, "swing_multiplier": 2.0}
    raise KeyError(name)


def nwe_indata(n=12, m=2, seed=0):
    rng = np.random.default_rng(seed)
    return (np.cumsum(rng.standard_normal((n, m)), axis=0) * 0.3).astype(np.float32)


class FixedSearch:
    """A GridSearchCV stand-in whose search always picks alpha 1.5."""

    alpha = 1.5

    def __init__(self, *args, **kwargs):
        pass

    def fit(self, X, y):
        self.best_params_ = {"alpha": self.alpha}


def fixed_search(alpha):
    """A FixedSearch class whose search always picks `alpha`."""
    return type("FixedSearch", (FixedSearch,), {"alpha": alpha})
