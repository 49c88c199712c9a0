"""Live indicators: the next bar of every symbol in, the indicator's next values out.

``live(indicator, symbols=..., **params)`` wraps a ``kestrun_live`` object with
the companion's conventions:

- trader names, as the companion's functions have them: ``ema`` and ``tema``
  are the exponential averages (kestrun's ``ema2`` and ``tema3``, seeded with
  the first bar), ``sma`` the window average (kestrun's ``ema``); ``ewma``,
  ``ema2``, ``tema3``, ``halftrend``, ``range_size``, ``range_filter`` and
  ``dalvorex_swing`` as in the core. Inputs by the core's names or as
  ``close`` / ``high`` / ``low`` / ``tr`` columns of a frame; outputs named as
  the companion names them ("upper", "lower", "filter"; HalfTrend's keys);
- any real dtype in (converted to the core's float32 or float64);
- a pandas DataFrame with one row per symbol (index: the symbols), a polars
  DataFrame with a ``symbol`` column, a pandas Series indexed by symbol, or
  NumPy arrays / lists shaped ``(symbols,)`` for one bar or ``(symbols, k)``
  for k bars; the result comes back in the same kind, one row per symbol;
- halftrend's ``tr=None`` default, Wilder's ATR(100) of the bars, is kept live
  as well (the previous close and an exponential average per symbol);
- a missing bar (a symbol absent from the frame, a null or NaN value) follows
  ``nan=``: "ffill" (the default) carries the symbol's last valid value of
  each input into the bar, as the companion's ``nan="ffill"`` does;
  "propagate" hands the NaN to the core (its own NaN rules: an exponential
  average stays NaN from there on); "raise" refuses the update. The batch
  default "skip" has no live form (every symbol would need its own clock), and
  a symbol with no valid bar yet is fed NaN under "ffill" too (the batch
  functions skip such leading bars).

Every value equals what the companion's batch function gives for that bar on
the whole history, bit for bit (HalfTrend's ``buy`` at bar 0 is 0: the batch
compares bar 0 with the last bar).
"""
import sys

import numpy as np

import kestrun_live

from ._convert import _pandas_series as _is_pandas_series
from ._table import FUNCTIONS as _TABLE

_F32 = np.dtype(np.float32)
_F64 = np.dtype(np.float64)
_RF = ("upper", "lower", "filter")  # the companion's names of the three columns
_ATR_DEFAULT = 100

# name -> (kestrun_live constructor, input names, element type, output columns),
# from the function table's rows that have a live form.
_SPECS = {
    name: (getattr(kestrun_live, name), tuple(a[0] for a in row["arrays"]), np.dtype(row["arrays"][0][1]),
           row["result_keys"] or (_RF if name in ("range_filter", "dalvorex_swing") else None))
    for name, row in _TABLE.items() if row["live"]
}
# The companion's names that differ from the core's.
_ALIASES = {"ema": "ema2", "tema": "tema3", "sma": "ema"}
_NAMES = {**{core: core for core in _SPECS if core != "ema"}, **_ALIASES}
_POLICIES = ("ffill", "propagate", "raise")


def live(indicator, symbols=1, *, nan="ffill", **params):
    """A live indicator over ``symbols`` series (an int, or the symbols' labels).

    ``params`` are the indicator's scalar parameters, by name, with the core's
    defaults (``halftrend`` also takes ``tr=None``: see the module notes);
    ``ema`` and ``tema`` take ``seed="first"`` only (TA-Lib's ``seed="sma"``
    starts from a mean of bars not seen yet). ``nan`` is the policy for a
    missing bar. ``run_nwe`` has no live form: every one of its values depends
    on all rows.
    """
    if indicator in ("run_nwe", "nwe"):
        raise ValueError("live: run_nwe has no live form (every value depends on all rows)")
    name = _NAMES.get(indicator)
    if name is None:
        raise ValueError(f"live: unknown indicator {indicator!r}; one of {', '.join(sorted(_NAMES))}")
    if nan not in _POLICIES:
        raise ValueError(f"live: nan must be one of {', '.join(map(repr, _POLICIES))}, got {nan!r}"
                         + (" ('skip' has no live form)" if nan == "skip" else ""))
    if indicator in ("ema", "tema"):
        seed = params.pop("seed", "first")
        if seed != "first":
            raise ValueError(f"live: {indicator} takes seed='first' only, got {seed!r}")
    return Live(name, symbols, params, label=indicator, nan=nan)


class Live:
    """See :func:`live`. ``update(...)`` takes the next bars; pickling keeps
    the stream; ``symbols`` are the labels (or range(m))."""

    def __init__(self, name, symbols, params, label=None, nan="ffill"):
        ctor, inputs, dtype, columns = _SPECS[name]
        self.label = label or name
        self._nan = nan
        self._last = None
        if isinstance(symbols, (int, np.integer)) and not isinstance(symbols, bool):
            labels = list(range(int(symbols)))
        else:
            labels = list(symbols)
            if len(set(labels)) != len(labels):
                raise ValueError("live: symbols must be distinct")
        params = dict(params)
        self._default_tr = False
        if name == "halftrend":
            self._default_tr = params.pop("tr", None) is None
        self.name = name
        self.symbols = labels
        self._inputs = inputs[:3] if self._default_tr else inputs
        # With the default tr the bars are read as float64: the true range
        # is formed from them before they are rounded to the core's float32.
        self._core_dtype = dtype
        self._dtype = _F64 if self._default_tr else dtype
        self._columns = columns
        self._core = ctor(**params, symbols=len(labels))
        self._atr = kestrun_live.ewma(1.0 / _ATR_DEFAULT, symbols=len(labels)) if self._default_tr else None
        self._last_close = None
        self._position = {s: i for i, s in enumerate(labels)}

    def __repr__(self):
        return f"kestrun_ta.live({self.label!r}, symbols={len(self.symbols)}, {self._core.params})"

    @property
    def bars(self):
        return self._core.bars

    def update(self, *args, **named):
        """The next bar (or bars) of every symbol; returns their values.

        One frame (pandas or polars) or Series, or the inputs as arrays
        shaped (symbols,) or (symbols, k), by position or by name.
        """
        kind, arrays, k = self._read(args, named)
        arrays = self._missing(arrays)
        if self._default_tr:
            atr = self._true_range_atr(*arrays)
            arrays = [a.astype(self._core_dtype) for a in arrays] + [atr]
        out = self._core.update(*arrays)
        return self._wrap(kind, out)

    # --- inputs ------------------------------------------------------------

    def _missing(self, arrays):
        """The missing-bar policy over the update's arrays ((m,) or (m, k))."""
        # range_filter's policy reads x only: a NaN r keeps the core's meaning.
        held = 1 if self.name == "range_filter" else len(arrays)
        if self._nan == "propagate":
            return arrays
        if self._nan == "raise":
            for name, a in zip(self._inputs[:held], arrays[:held]):
                bad = np.isnan(a)
                if bad.any():
                    i = int(np.argwhere(bad)[0][0])
                    raise ValueError(f"live {self.label}: {name} is missing (NaN) for symbol "
                                     f"{self.symbols[i]!r}")
            return arrays
        if self._last is None:
            self._last = [np.full(len(self.symbols), np.nan, dtype=a.dtype) for a in arrays[:held]]
        out = []
        for j, a in enumerate(arrays):
            if j >= held:
                out.append(a)
                continue
            two_d = a.ndim == 2
            b = np.concatenate([self._last[j][:, None], a if two_d else a[:, None]], axis=1)
            if np.isnan(b[:, 1:]).any():
                # each NaN takes the last valid value before it in its row
                idx = np.where(np.isnan(b), 0, np.arange(b.shape[1]))
                np.maximum.accumulate(idx, axis=1, out=idx)
                b = np.take_along_axis(b, idx, axis=1)
            if b.shape[1] > 1:
                self._last[j] = b[:, -1].copy()
            filled = b[:, 1:]
            out.append(np.ascontiguousarray(filled if two_d else filled[:, 0]))
        return out

    def _read(self, args, named):
        if len(args) == 1 and not named and _is_frame(args[0]):
            return self._from_frame(args[0])
        if len(args) == 1 and not named and _is_pandas_series(args[0]):
            if len(self._inputs) != 1:
                raise TypeError(f"live {self.name}: a Series holds one input; pass a frame with "
                                f"{', '.join(self._inputs)}")
            s = args[0].reindex(self.symbols)
            return "pandas_series", [self._convert(s.to_numpy(dtype=self._dtype, na_value=np.nan))], 1
        if len(args) > len(self._inputs):
            raise TypeError(f"live {self.name}: takes {len(self._inputs)} inputs "
                            f"({', '.join(self._inputs)}), got {len(args)}")
        values = dict(zip(self._inputs, args))
        for key, v in named.items():
            key = self._input_name(key)
            if key in values:
                raise TypeError(f"live {self.name}: {key} given twice")
            values[key] = v
        missing = [n for n in self._inputs if n not in values]
        if missing:
            raise TypeError(f"live {self.name}: missing input {', '.join(missing)}")
        arrays = [self._convert(values[n]) for n in self._inputs]
        return "numpy", arrays, arrays[0].shape[1] if arrays[0].ndim == 2 else 1

    def _input_name(self, key):
        if key in self._inputs:
            return key
        if key == "close" and len(self._inputs) == 1:
            return self._inputs[0]
        if self.name == "range_filter" and key == "close":
            return "x"
        raise TypeError(f"live {self.name}: unknown input {key!r}; inputs are {', '.join(self._inputs)}")

    def _convert(self, v):
        a = np.asarray(v)
        if a.dtype.kind not in "fiu":
            raise TypeError(f"live {self.name}: inputs must hold real numbers, got dtype {a.dtype}")
        return a.astype(self._dtype, copy=False)

    def _frame_column(self, name, columns):
        candidates = [name]
        if len(self._inputs) == 1 or (self.name == "range_filter" and name == "x"):
            candidates.append("close")
        for c in candidates:
            if c in columns:
                return c
        raise ValueError(f"live {self.name}: the frame has no column {name!r}")

    def _from_frame(self, df):
        if _is_pandas_frame(df):
            df = df.reindex(self.symbols)
            arrays = [self._convert(df[self._frame_column(n, df.columns)].to_numpy(dtype=self._dtype,
                                                                                     na_value=np.nan))
                      for n in self._inputs]
            return "pandas", arrays, 1
        # polars: one row per symbol in a "symbol" column; symbols not in it are missing bars
        if "symbol" not in df.columns:
            raise ValueError(f"live {self.name}: a polars frame needs a 'symbol' column")
        syms = df["symbol"].to_list()
        rows = np.full(len(self.symbols), -1)
        for j, s in enumerate(syms):
            i = self._position.get(s)
            if i is None:
                raise ValueError(f"live {self.name}: unknown symbol {s!r}")
            rows[i] = j
        arrays = []
        for n in self._inputs:
            col = df[self._frame_column(n, df.columns)].cast(float).to_numpy()
            a = np.full(len(self.symbols), np.nan)
            have = rows >= 0
            a[have] = col[rows[have]]
            arrays.append(self._convert(a))
        return "polars", arrays, 1

    def _true_range_atr(self, high, low, close):
        # The companion's true range (float64, bar 0 against its own close),
        # then ATR(100) as an exponential average, bar by bar.
        h, l, c = (np.asarray(a, dtype=_F64) for a in (high, low, close))
        two_d = h.ndim == 2
        h2, l2, c2 = (a if two_d else a[:, None] for a in (h, l, c))
        prev = np.empty_like(c2)
        prev[:, 0] = c2[:, 0] if self._last_close is None else self._last_close
        prev[:, 1:] = c2[:, :-1]
        tr = np.maximum(h2 - l2, np.maximum(np.abs(h2 - prev), np.abs(l2 - prev))).astype(_F32)
        atr = self._atr.update(tr)
        if c2.shape[1]:
            self._last_close = c2[:, -1].copy()
        return atr if two_d else atr[:, 0]

    # --- outputs -----------------------------------------------------------

    def _wrap(self, kind, out):
        if kind == "numpy":
            if self._columns and not isinstance(out, dict):
                return {c: out[..., j] for j, c in enumerate(self._columns)}
            return out
        cols = (self._columns and (out if isinstance(out, dict)
                                   else {c: out[..., j] for j, c in enumerate(self._columns)}))
        if kind in ("pandas", "pandas_series"):
            import pandas as pd

            index = pd.Index(self.symbols, name="symbol")
            if cols:
                return pd.DataFrame(cols, index=index)
            return pd.Series(out, index=index, name=self.label)
        import polars as pl

        data = {"symbol": self.symbols}
        data.update(cols if cols else {self.label: out})
        return pl.DataFrame(data)

    # --- state ---------------------------------------------------------------

    def __getstate__(self):
        return {"name": self.name, "label": self.label, "nan": self._nan, "last": self._last,
                "symbols": self.symbols, "inputs": self._inputs, "dtype": self._dtype,
                "core_dtype": self._core_dtype,
                "columns": self._columns, "core": self._core, "atr": self._atr,
                "last_close": self._last_close, "default_tr": self._default_tr}

    def __setstate__(self, st):
        self.name, self.symbols, self._inputs = st["name"], st["symbols"], st["inputs"]
        self._dtype, self._columns, self._core, self._atr = st["dtype"], st["columns"], st["core"], st["atr"]
        self._core_dtype = st["core_dtype"]
        self.label, self._nan, self._last = st["label"], st["nan"], st["last"]
        self._last_close, self._default_tr = st["last_close"], st["default_tr"]
        self._position = {s: i for i, s in enumerate(self.symbols)}


def _is_pandas_frame(obj):
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(obj, pd.DataFrame)


def _is_frame(obj):
    pl = sys.modules.get("polars")
    return _is_pandas_frame(obj) or (pl is not None and isinstance(obj, pl.DataFrame))
