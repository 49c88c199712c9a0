"""``pl.col("close").kestrun.ema(20)``: the one-input indicators as polars expressions.

Registered when kestrun_ta is imported with polars installed (or as soon as
polars is imported). Each method maps the whole column (or, under
``.over("symbol")``, each group) through the same function as
``kestrun_ta.<name>``, so it works in ``select``/``with_columns`` and on
LazyFrames. Warm-up bars are null (``warmup="nan"`` is the default here), and
the output is named after the input column with a suffix such as
``_ema_20``. ``dalvorex_swing`` gives a struct of "upper", "lower", "filter".

The bar indicators read a struct of the bars, fields taken in order:
``pl.struct("high", "low", "close").kestrun.atr(14)``,
``pl.struct("high", "low", "close").kestrun.halftrend(2)`` (a struct of its
seven columns; a fourth field is ``tr``).
"""
import polars as pl

from . import _api
from ._indicators import (ATR, DALVOREX_SWING, EMA, EMA2, EWMA, HALFTREND, HT_KEYS, HT_MARKERS,
                          RANGE_SIZE, SMA, TEMA, TEMA3, TRUE_RANGE)

__all__ = ["KestrunExpr"]

_F32, _F64 = pl.Float32, pl.Float64


@pl.api.register_expr_namespace("kestrun")
class KestrunExpr:
    """kestrun_ta's one-input indicators on this expression."""

    def __init__(self, expr):
        self._expr = expr

    def _map(self, ind, func, dtype, args, kw):
        # Scalars are checked now, where the expression is written.
        core_args = ind.limits(None, *args)
        suffix = "_" + ind.label(core_args)

        def apply(s):
            out = func(s, *args, **kw)
            return out.to_struct(s.name) if isinstance(out, pl.DataFrame) else out.alias(s.name)

        return self._expr.map_batches(apply, return_dtype=dtype).name.suffix(suffix)

    def ewma(self, alpha, *, nan="skip", warmup="nan"):
        return self._map(EWMA, _api.ewma, _F32, (alpha,), dict(nan=nan, warmup=warmup))

    def ema2(self, length, *, nan="skip", warmup="nan"):
        return self._map(EMA2, _api.ema2, _F32, (length,), dict(nan=nan, warmup=warmup))

    def tema3(self, length, *, nan="skip", warmup="nan"):
        return self._map(TEMA3, _api.tema3, _F32, (length,), dict(nan=nan, warmup=warmup))

    def ema(self, length, *, seed="first", nan="skip", warmup="nan"):
        return self._map(EMA, _api.ema, _F32, (length,), dict(seed=seed, nan=nan, warmup=warmup))

    def tema(self, length, *, seed="first", nan="skip", warmup="nan"):
        return self._map(TEMA, _api.tema, _F32, (length,), dict(seed=seed, nan=nan,
                                                                  warmup=warmup))

    def sma(self, period, *, nan="skip", warmup="nan"):
        return self._map(SMA, _api.sma, _F64, (period,), dict(nan=nan, warmup=warmup))

    def range_size(self, range_period, range_multiplier, *, nan="skip", warmup="nan"):
        return self._map(RANGE_SIZE, _api.range_size, _F64, (range_period, range_multiplier),
                         dict(nan=nan, warmup=warmup))

    def dalvorex_swing(self, swing_period, swing_multiplier, *, nan="skip", warmup="nan"):
        dtype = pl.Struct({"upper": _F64, "lower": _F64, "filter": _F64})
        return self._map(DALVOREX_SWING, _api.dalvorex_swing, dtype,
                         (swing_period, swing_multiplier), dict(nan=nan, warmup=warmup))

    # --- bars, from a struct of (high, low, close[, tr]) --------------------------------

    def _bars(self, func, fields, dtype, suffix, call):
        def apply(s):
            if not isinstance(s.dtype, pl.Struct) or len(s.dtype.fields) not in fields:
                raise TypeError(f"{func}: the expression must be pl.struct(high, low, close"
                                f"{', tr' if 4 in fields else ''}), got {s.dtype}")
            cols = s.struct.unnest()
            out = call(*[cols[c] for c in cols.columns])
            return out.to_struct(s.name) if isinstance(out, pl.DataFrame) else out.alias(s.name)

        return self._expr.map_batches(apply, return_dtype=dtype).name.suffix(suffix)

    def true_range(self, *, nan="skip", warmup="nan"):
        return self._bars("true_range", (3,), _F64, "_true_range",
                          lambda h, l, c: _api.true_range(h, l, c, nan=nan, warmup=warmup))

    def atr(self, period=_api.ATR_PERIOD, *, seed="first", nan="skip", warmup="nan"):
        p = ATR[seed].limits(None, period)
        return self._bars("atr", (3,), _F32, "_" + ATR[seed].label(p),
                          lambda h, l, c: _api.atr(h, l, c, period, seed=seed, nan=nan,
                                                   warmup=warmup))

    def halftrend(self, amplitude=_api.AMPLITUDE, channel_deviation=_api.CHANNEL_DEVIATION, *,
                  nan="skip", warmup="nan"):
        HALFTREND.limits(None, amplitude, channel_deviation)
        dtype = pl.Struct({k: (pl.Int64 if k in HT_MARKERS else _F32) for k in HT_KEYS})

        def call(h, l, c, tr=None):
            return _api.halftrend(h, l, c, tr, amplitude, channel_deviation, nan=nan,
                                  warmup=warmup)

        return self._bars("halftrend", (3, 4), dtype, "_halftrend", call)
