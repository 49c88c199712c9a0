"""``df.kestrun.<indicator>(...)``: the indicators on a DataFrame of OHLC columns.

Registered when kestrun_ta is imported with pandas installed. Columns are
found by case-insensitive name ("high", "low", "close") or named by the
``high=``, ``low=``, ``close=`` (and ``column=``) arguments. Every method
returns the indicator's pandas result on the frame's index; with
``append=True`` it also adds the result's columns to the frame, in place.
"""
import pandas as pd

from . import _api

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

    def _out(self, result, append, prefix):
        if append:
            if isinstance(result, pd.Series):
                self._frame[prefix + str(result.name)] = result
            else:
                for name in result.columns:
                    self._frame[prefix + str(name)] = result[name]
        return result

    def _ohlc(self, func, high, low, close):
        return (self._col(func, high, "high"), self._col(func, low, "low"),
                self._col(func, close, "close"))

    # one input: the close unless ``column`` names another
    def ewma(self, alpha, *, column=None, warmup=None, append=False, prefix=""):
        """``kestrun_ta.ewma`` of ``column`` (default the close)."""
        return self._out(_api.ewma(self._col("ewma", column, "close"), alpha, warmup=warmup),
                         append, prefix)

    def ema2(self, length, *, column=None, warmup=None, append=False, prefix=""):
        """``kestrun_ta.ema2`` of ``column`` (default the close)."""
        return self._out(_api.ema2(self._col("ema2", column, "close"), length, warmup=warmup),
                         append, prefix)

    def tema3(self, length, *, column=None, warmup=None, append=False, prefix=""):
        """``kestrun_ta.tema3`` of ``column`` (default the close)."""
        return self._out(_api.tema3(self._col("tema3", column, "close"), length, warmup=warmup),
                         append, prefix)

    def ema(self, period, *, column=None, warmup=None, append=False, prefix=""):
        """``kestrun_ta.ema`` (equal-weight window average) of ``column``, NaN-padded."""
        return self._out(_api.ema(self._col("ema", column, "close"), period, warmup=warmup),
                         append, prefix)

    def range_size(self, range_period, range_multiplier, *, column=None, warmup=None,
                   append=False, prefix=""):
        """``kestrun_ta.range_size`` of ``column`` (default the close)."""
        return self._out(_api.range_size(self._col("range_size", column, "close"), range_period,
                                         range_multiplier, warmup=warmup), append, prefix)

    def range_filter(self, r, *, column=None, warmup=None, append=False, prefix=""):
        """``kestrun_ta.range_filter`` of ``column`` with the range ``r`` (a column name or a series)."""
        rr = self._col("range_filter", r, None) if isinstance(r, str) else r
        return self._out(_api.range_filter(self._col("range_filter", column, "close"), rr,
                                           warmup=warmup), append, prefix)

    def dalvorex_swing(self, swing_period, swing_multiplier, *, column=None, warmup=None,
                       append=False, prefix=""):
        """``kestrun_ta.dalvorex_swing`` of ``column``: columns "upper", "lower", "filter"."""
        return self._out(_api.dalvorex_swing(self._col("dalvorex_swing", column, "close"),
                                             swing_period, swing_multiplier, warmup=warmup),
                         append, prefix)

    # bars
    def halftrend(self, amplitude=2, channel_deviation=2.0, *, tr=None, high=None, low=None,
                  close=None, warmup=None, append=False, prefix=""):
        """``kestrun_ta.halftrend`` on the high, low and close columns.

        ``tr`` is a column name or a series; None uses ATR(100) of the bars.
        """
        h, l, c = self._ohlc("halftrend", high, low, close)
        t = self._col("halftrend", tr, None) if isinstance(tr, str) else tr
        return self._out(_api.halftrend(h, l, c, t, amplitude, channel_deviation, warmup=warmup),
                         append, prefix)

    def trend(self, amplitude=2, channel_deviation=2.0, *, tr=None, high=None, low=None,
              close=None, append=False, prefix=""):
        """``kestrun_ta.trend`` of ``halftrend`` on these bars: 0 up, 1 down."""
        ht = self.halftrend(amplitude, channel_deviation, tr=tr, high=high, low=low, close=close)
        return self._out(_api.trend(ht), append, prefix)

    def true_range(self, *, high=None, low=None, close=None, warmup=None, append=False,
                   prefix=""):
        """``kestrun_ta.true_range`` of the bars."""
        return self._out(_api.true_range(*self._ohlc("true_range", high, low, close),
                                         warmup=warmup), append, prefix)

    def atr(self, period=14, *, high=None, low=None, close=None, warmup=None, append=False,
            prefix=""):
        """``kestrun_ta.atr`` (Wilder) of the bars."""
        return self._out(_api.atr(*self._ohlc("atr", high, low, close), period, warmup=warmup),
                         append, prefix)

    def run_nwe(self, columns, *, warmup=None, max_rows=_api.NWE_MAX_ROWS, append=False,
                prefix=""):
        """``kestrun_ta.run_nwe`` (not causal) of the matrix of ``columns``, as they are."""
        cols = [columns] if isinstance(columns, str) else list(columns)
        return self._out(_api.run_nwe(self._frame[cols], warmup=warmup, max_rows=max_rows),
                         append, prefix)

    def nwe(self, columns=None, *, time_scale=10.0, warmup=None, max_rows=_api.NWE_MAX_ROWS,
            append=False, prefix=""):
        """``kestrun_ta.nwe`` (not causal) of ``columns`` (default the close), in price units."""
        return self._out(_api.nwe(self._frame, columns, time_scale=time_scale, warmup=warmup,
                                  max_rows=max_rows), append, prefix)
