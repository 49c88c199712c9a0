"""``df.kestrun.<indicator>(...)``: the indicators on a DataFrame of OHLC columns.

Registered when kestrun_ta is imported with pandas installed. Columns are
found by case-insensitive name ("high", "low", "close") or named by the
``high=``, ``low=``, ``close=`` (and ``column=``) arguments. Every method
returns the indicator's pandas result on the frame's index; with
``append=True`` it also adds the result's columns to the frame, in place.
A yfinance frame with (field, ticker) column levels gives one result per
ticker, with (output, ticker) columns (``by_symbol`` on the frame).
"""
import pandas as pd

from . import _api
from ._many import by_symbol

__all__ = ["KestrunAccessor"]


@pd.api.extensions.register_dataframe_accessor("kestrun")
class KestrunAccessor:
    """kestrun_ta's indicators on this DataFrame's columns (see ``help(kestrun_ta)``)."""

    def __init__(self, frame):
        self._frame = frame

    def _col(self, func, given, default):
        df = self._frame
        if given is None:
            return df[_api.find_column(func, df.columns, default)]
        if given not in df.columns:
            raise ValueError(f"{func}: no column {given!r} among {list(df.columns)}")
        return df[given]

    def _wide(self, func, params, append, **columns):
        cols = {k: v for k, v in columns.items() if v is not None}
        if append:
            raise ValueError(f"{func}: append=True needs one ticker; on a (field, ticker) frame "
                             f"assign the result's columns yourself")
        return by_symbol(self._frame, func, columns=cols or None, **params)

    def _out(self, result, append, prefix):
        if append:
            if isinstance(result, pd.Series):
                self._frame[prefix + str(result.name)] = result
            else:
                for name in result.columns:
                    self._frame[prefix + str(name)] = result[name]
        return result

    def _one(self, func, column, append, prefix, *args, **kw):
        if self._frame.columns.nlevels == 2:
            names = {"ewma": "series", "ema2": "source", "tema3": "source", "ema": "source",
                     "tema": "source", "sma": "x", "range_size": "arr", "dalvorex_swing": "arr"}
            from ._many import _pick, _scalar_names

            scalar_names, _ = _scalar_names(_pick(func, kw.get("seed", "first"), False))
            params = dict(zip(scalar_names, args), **kw)
            return self._wide(func, params, append, **{names[func]: column})
        return self._out(getattr(_api, func)(self._col(func, column, "close"), *args, **kw),
                         append, prefix)

    def _ohlc(self, func, high, low, close):
        return (self._col(func, high, "high"), self._col(func, low, "low"),
                self._col(func, close, "close"))

    def ewma(self, alpha, *, column=None, nan="skip", warmup=None, append=False, prefix=""):
        """``kestrun_ta.ewma`` of ``column`` (default the close)."""
        return self._one("ewma", column, append, prefix, alpha, nan=nan, warmup=warmup)

    def ema2(self, length, *, column=None, nan="skip", warmup=None, append=False, prefix=""):
        """``kestrun_ta.ema2`` of ``column`` (default the close)."""
        return self._one("ema2", column, append, prefix, length, nan=nan, warmup=warmup)

    def tema3(self, length, *, column=None, nan="skip", warmup=None, append=False, prefix=""):
        """``kestrun_ta.tema3`` of ``column`` (default the close)."""
        return self._one("tema3", column, append, prefix, length, nan=nan, warmup=warmup)

    def ema(self, length, *, column=None, seed="first", nan="skip", warmup=None, append=False,
            prefix=""):
        """``kestrun_ta.ema`` (exponential, as TA-Lib's EMA) of ``column``."""
        return self._one("ema", column, append, prefix, length, seed=seed, nan=nan,
                         warmup=warmup)

    def tema(self, length, *, column=None, seed="first", nan="skip", warmup=None, append=False,
             prefix=""):
        """``kestrun_ta.tema`` (as TA-Lib's TEMA) of ``column``."""
        return self._one("tema", column, append, prefix, length, seed=seed, nan=nan,
                         warmup=warmup)

    def sma(self, period, *, column=None, nan="skip", warmup=None, append=False, prefix=""):
        """``kestrun_ta.sma`` (equal-weight window average) of ``column``, NaN-padded."""
        return self._one("sma", column, append, prefix, period, nan=nan, warmup=warmup)

    def range_size(self, range_period, range_multiplier, *, column=None, nan="skip",
                   warmup=None, append=False, prefix=""):
        """``kestrun_ta.range_size`` of ``column`` (default the close)."""
        return self._one("range_size", column, append, prefix, range_period, range_multiplier,
                         nan=nan, warmup=warmup)

    def range_filter(self, r, *, column=None, nan="skip", warmup=None, append=False, prefix=""):
        """``kestrun_ta.range_filter`` of ``column`` with the range ``r`` (a column name or a series)."""
        rr = self._col("range_filter", r, None) if isinstance(r, str) else r
        return self._out(_api.range_filter(self._col("range_filter", column, "close"), rr,
                                           nan=nan, warmup=warmup), append, prefix)

    def dalvorex_swing(self, swing_period, swing_multiplier, *, column=None, nan="skip",
                       warmup=None, append=False, prefix=""):
        """``kestrun_ta.dalvorex_swing`` of ``column``: columns "upper", "lower", "filter"."""
        return self._one("dalvorex_swing", column, append, prefix, swing_period,
                         swing_multiplier, nan=nan, warmup=warmup)

    def halftrend(self, amplitude=_api.AMPLITUDE, channel_deviation=_api.CHANNEL_DEVIATION, *,
                  tr=None, high=None, low=None, close=None, nan="skip", warmup=None,
                  append=False, prefix=""):
        """``kestrun_ta.halftrend`` on the high, low and close columns.

        ``tr`` is a column name or a series; None uses ATR(100) of the bars.
        """
        if self._frame.columns.nlevels == 2:
            return self._wide("halftrend", dict(amplitude=amplitude,
                                                channel_deviation=channel_deviation, nan=nan,
                                                warmup=warmup), append, high=high, low=low,
                              close=close, tr=tr)
        h, l, c = self._ohlc("halftrend", high, low, close)
        t = self._col("halftrend", tr, None) if isinstance(tr, str) else tr
        return self._out(_api.halftrend(h, l, c, t, amplitude, channel_deviation, nan=nan,
                                        warmup=warmup), append, prefix)

    def trend(self, amplitude=_api.AMPLITUDE, channel_deviation=_api.CHANNEL_DEVIATION, *,
              tr=None, high=None, low=None, close=None, nan="skip", append=False, prefix=""):
        """``kestrun_ta.trend`` of ``halftrend`` on these bars: 0 up, 1 down."""
        ht = self.halftrend(amplitude, channel_deviation, tr=tr, high=high, low=low, close=close,
                            nan=nan)
        return self._out(_api.trend(ht), append, prefix)

    def true_range(self, *, high=None, low=None, close=None, nan="skip", warmup=None,
                   append=False, prefix=""):
        """``kestrun_ta.true_range`` of the bars."""
        if self._frame.columns.nlevels == 2:
            return self._wide("true_range", dict(nan=nan, warmup=warmup), append, high=high,
                              low=low, close=close)
        return self._out(_api.true_range(*self._ohlc("true_range", high, low, close), nan=nan,
                                         warmup=warmup), append, prefix)

    def atr(self, period=_api.ATR_PERIOD, *, high=None, low=None, close=None, seed="first",
            nan="skip", warmup=None, append=False, prefix=""):
        """``kestrun_ta.atr`` (Wilder) of the bars."""
        if self._frame.columns.nlevels == 2:
            return self._wide("atr", dict(period=period, seed=seed, nan=nan, warmup=warmup),
                              append, high=high, low=low, close=close)
        return self._out(_api.atr(*self._ohlc("atr", high, low, close), period, seed=seed,
                                  nan=nan, warmup=warmup), append, prefix)

    def run_nwe(self, columns, *, warmup=None, max_rows=_api.NWE_MAX_ROWS, append=False,
                prefix=""):
        """``kestrun_ta.run_nwe`` (not causal) of the matrix of ``columns``, as they are."""
        cols = [columns] if isinstance(columns, str) else list(columns)
        return self._out(_api.run_nwe(self._frame[cols], warmup=warmup, max_rows=max_rows),
                         append, prefix)

    def nwe(self, columns=None, *, time_scale=10.0, warmup=None, max_rows=_api.NWE_MAX_ROWS,
            progress=False, append=False, prefix=""):
        """``kestrun_ta.nwe`` (not causal) of ``columns`` (default the close), in price units."""
        return self._out(_api.nwe(self._frame, columns, time_scale=time_scale, warmup=warmup,
                                  max_rows=max_rows, progress=progress), append, prefix)
