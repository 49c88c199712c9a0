"""One indicator for every symbol of a long frame, in one batch call.

The rows of each symbol are gathered (no gather at all when they are already
contiguous), handed to the batch engine ``kestrun_many`` as a sequence of 1-D
arrays (one call for all symbols, ragged lengths), shaped per symbol exactly
as the public functions shape them, and scattered back to the input's row
order. Without the engine the same rows go through per-symbol kestrun calls.
"""
import sys

import numpy as np

import kestrun

from . import _api
from . import _check
from . import _convert
from ._convert import F32, F64
from ._indicators import INDICATORS

ROLES = {
    "ewma": ("series",), "ema2": ("source",), "tema3": ("source",), "ema": ("x",),
    "range_size": ("arr",), "dalvorex_swing": ("arr",), "range_filter": ("x", "r"),
    "halftrend": ("high", "low", "close", "tr"),
    "true_range": ("high", "low", "close"), "atr": ("high", "low", "close"),
}
# Where a role's column is found when ``columns`` does not name it.
DEFAULT_COLUMN = {"series": "close", "source": "close", "x": "close", "arr": "close",
                  "high": "high", "low": "low", "close": "close"}
SUPPORTED = tuple(ROLES)


def _engine():
    """The batch engine, or None when it is not built (per-symbol calls then)."""
    try:
        import kestrun_many
    except ImportError:
        return None
    return kestrun_many


def _batch(name, rows, args, threads):
    """``kestrun.<name>`` on every row: one engine call, or one core call per row."""
    if not rows or not len(rows[0]):
        return []
    engine = _engine()
    if engine is not None:
        return list(getattr(engine, name)(*rows, *args, threads=threads))
    core = getattr(kestrun, name)
    return [core(*row, *args) for row in zip(*rows)]


def _is_dask(frame):
    dd = sys.modules.get("dask.dataframe")
    return dd is not None and isinstance(frame, dd.DataFrame)


def by_symbol(frame, indicator, *, symbol="symbol", columns=None, threads=None, warmup=None,
              **params):
    """Apply ``indicator`` to every symbol of a long frame; results aligned to the input rows.

    Parameters
    ----------
    frame : pandas DataFrame, polars DataFrame, or a Dask DataFrame whose
        partitions each hold whole symbols (partitioned by symbol, never by
        time: every indicator carries state from a symbol's first bar to its
        last). Within a symbol the rows must be in time order; symbols may be
        interleaved and of any lengths.
    indicator : str, one of "ewma", "ema2", "tema3", "ema", "halftrend",
        "range_size", "range_filter", "dalvorex_swing", "true_range", "atr".
    symbol : the column (pandas: or index level) naming each row's symbol.
    columns : str or dict. The input column of a one-input indicator, or a
        dict from the indicator's parameter names to columns ({"high": "H",
        ...}). Defaults: "close", "high", "low" found ignoring case;
        halftrend's "tr" defaults to a per-symbol ATR(100), range_filter's
        "r" has no default.
    threads : None or a positive int, passed to the batch engine (None: all
        usable cores; 1: the calling thread).
    warmup : None or "nan", as in the single-symbol functions.
    **params : the indicator's parameters (``length=20``, ``period=20``, ...).

    Returns
    -------
    The single-symbol function's result for each symbol, placed at that
    symbol's rows: a Series (one output) or a DataFrame (multi-output) on
    the input's index for pandas and Dask, a polars Series or DataFrame in the
    input's row order for polars.

    The whole batch goes to ``kestrun_many`` in one call (sequence-of-arrays
    form); when that module is not importable, per-symbol kestrun calls give
    the same values.
    """
    func = "by_symbol"
    if not isinstance(indicator, str) or indicator not in ROLES:
        raise ValueError(f"{func}: indicator must be one of {', '.join(SUPPORTED)}, "
                         f"got {indicator!r}")
    if threads is not None:
        threads = _check.integer(func, "threads", threads, 1, 1 << 16, "65536")
    if _is_dask(frame):
        meta = by_symbol(frame._meta, indicator, symbol=symbol, columns=columns,
                         threads=threads, warmup=warmup, **params)
        return frame.map_partitions(by_symbol, indicator, symbol=symbol, columns=columns,
                                    threads=threads, warmup=warmup, meta=meta, **params)
    mask = _check.warmup(indicator, warmup)
    k = _convert.kind(frame)
    pd = sys.modules.get("pandas")
    if k == "numpy" or (pd is not None and isinstance(frame, pd.Series)) or \
            not hasattr(frame, "columns"):
        raise TypeError(f"{func}: frame must be a pandas, polars or Dask DataFrame, "
                        f"got {type(frame).__name__}")
    names = list(frame.columns)
    cols = _resolve(func, indicator, names, columns)
    codes, symbols = _codes(func, frame, symbol, k)
    n_rows = len(codes)
    order, bounds = _groups(codes, len(symbols))

    dtype = INDICATORS[indicator].dtype if indicator in INDICATORS else F64
    lengths = np.diff(bounds)
    gathered = {}

    def rows(role, want=dtype):
        """The column of ``role`` as ``want``, cut into one array per symbol."""
        key = (role, want)
        if key not in gathered:
            series = frame[cols[role]]
            _convert.length(indicator, role, series)
            arr = _convert.array(indicator, role, series, want)
            gathered[key] = arr if order is None else arr[order]
        a = gathered[key]
        return [a[bounds[i]:bounds[i + 1]] for i in range(len(symbols))]

    def for_each_symbol(check):
        """Run ``check(n)`` per distinct length, naming the shortest failing symbol."""
        out = {}
        for n in sorted(set(lengths.tolist())):
            try:
                out[n] = check(n)
            except (TypeError, ValueError) as exc:
                sym = symbols[int(np.flatnonzero(lengths == n)[0])]
                sym = sym.item() if isinstance(sym, np.generic) else sym
                raise type(exc)(f"{func}: symbol {sym!r} ({n} rows): {exc}") from None
        return out

    if indicator in ("true_range", "atr"):
        p = params.pop("period", 14) if indicator == "atr" else None
        _no_more(func, indicator, params)
        if p is not None:
            for_each_symbol(lambda n: _check.period("atr", "period", p, n, "high"))
        h, l, c = rows("high"), rows("low"), rows("close")
        tr = [_api._true_range(*t) for t in zip(h, l, c)]
        if indicator == "true_range":
            out = tr
            if mask:
                for a in out:
                    a[:1] = np.nan
            label = "true_range"
        else:
            p = int(p)
            out = _batch("ewma", [[t.astype(F32) for t in tr]], (1.0 / p,), threads)
            if mask:
                for a in out:
                    a[:p] = np.nan
            label = f"atr_{p}"
        return _single(frame, k, out, order, n_rows, label,
                       F64 if indicator == "true_range" else F32)

    ind = INDICATORS[indicator]
    plans = for_each_symbol(lambda n: ind.plan(n, **params))
    args = next(iter(plans.values()))[0] if plans else ind.plan(1_000_000_000, **params)[0]
    warm_at_least = 0
    row_sets = [rows(role) if role in cols else None for role in ind.inputs]
    if indicator == "halftrend" and "tr" not in cols:
        # As halftrend's own default: the true range of the float64 bars.
        default = _api.ATR_DEFAULT
        for_each_symbol(lambda n: _need(n, default))
        h, l, c = rows("high", F64), rows("low", F64), rows("close", F64)
        tr64 = [_api._true_range(*t) for t in zip(h, l, c)]
        row_sets[3] = _batch("ewma", [[t.astype(F32) for t in tr64]], (1.0 / default,), threads)
        warm_at_least = default
    results = _batch(indicator, row_sets, args, threads)
    finished = []
    for i, res in enumerate(results):
        n = int(lengths[i])
        warm = plans[n][1]
        if warm_at_least:
            warm = min(n, max(warm, warm_at_least))
        finished.append(ind.finish(res, [rs[i] for rs in row_sets], n, warm, mask))
    if ind.columns is None:
        return _single(frame, k, finished, order, n_rows, ind.label(args),
                       F64 if dtype == F64 else F32)
    parts = [ind.split(r) for r in finished]
    out = {}
    for name in ind.columns:
        dt = np.dtype(np.int_) if name in ("buy", "sell") else dtype
        out[name] = _place([p[name] for p in parts], order, n_rows, dt)
    if k == "pandas":
        import pandas as pd

        return pd.DataFrame(out, index=frame.index)
    import polars as pl

    return pl.DataFrame({name: pl.Series(name, v) for name, v in out.items()})


def _need(n, bars):
    if n < bars:
        raise ValueError(f"halftrend: tr was not given and its default, ATR({bars}), needs at "
                         f"least {bars} bars, got {n}; name a tr column")


def _no_more(func, indicator, params):
    if params:
        raise TypeError(f"{func}: {indicator} takes no parameter {sorted(params)[0]!r}")


def _resolve(func, indicator, names, columns):
    """The frame column of each input of ``indicator``."""
    roles = ROLES[indicator]
    if isinstance(columns, str):
        columns = {roles[0]: columns}
    columns = dict(columns or {})
    unknown = set(columns) - set(roles)
    if unknown:
        raise ValueError(f"{func}: {indicator} has no input {sorted(unknown)[0]!r}; its inputs "
                         f"are {', '.join(roles)}")
    out = {}
    for role in roles:
        if role in columns:
            if columns[role] not in names:
                raise ValueError(f"{func}: no column {columns[role]!r} among {names}")
            out[role] = columns[role]
        elif role in DEFAULT_COLUMN:
            out[role] = _api.find_column(func, names, DEFAULT_COLUMN[role])
        elif role == "r":
            raise ValueError(f"{func}: range_filter needs its range column: columns={{'r': ...}}")
    return out


def _codes(func, frame, symbol, k):
    """Each row's symbol as a code 0 .. m-1, and the m symbols."""
    if k == "pandas":
        import pandas as pd

        if symbol in frame.columns:
            values = frame[symbol]
        elif symbol in frame.index.names:
            values = frame.index.get_level_values(symbol)
        else:
            raise ValueError(f"{func}: no column or index level {symbol!r} among "
                             f"{list(frame.columns)}")
        codes, uniques = pd.factorize(values, sort=False)
        if (codes < 0).any():
            raise ValueError(f"{func}: the symbol column {symbol!r} has missing values")
        return codes, list(uniques)
    if symbol not in frame.columns:
        raise ValueError(f"{func}: no column {symbol!r} among {list(frame.columns)}")
    values = frame[symbol]
    if values.null_count():
        raise ValueError(f"{func}: the symbol column {symbol!r} has missing values")
    uniques, codes = np.unique(values.to_numpy(), return_inverse=True)
    return codes.reshape(-1), list(uniques)


def _groups(codes, m):
    """The row order that makes every symbol's rows contiguous, and each symbol's bounds.

    The order is None when the rows already are grouped (no gather needed).
    Within a symbol the input order is kept (a stable sort).
    """
    counts = np.bincount(codes, minlength=m)
    bounds = np.concatenate(([0], np.cumsum(counts)))
    if len(codes) < 2 or bool((codes[1:] >= codes[:-1]).all()):
        return None, bounds
    return np.argsort(codes, kind="stable"), bounds


def _place(parts, order, n_rows, dtype):
    """Concatenate per-symbol results and put each value back at its input row."""
    grouped = np.concatenate(parts) if parts else np.empty(0, dtype=dtype)
    if order is None:
        return grouped
    out = np.empty(n_rows, dtype=grouped.dtype)
    out[order] = grouped
    return out


def _single(frame, k, parts, order, n_rows, label, dtype):
    out = _place(parts, order, n_rows, dtype)
    if k == "pandas":
        import pandas as pd

        return pd.Series(out, index=frame.index, name=label, copy=False)
    import polars as pl

    return pl.Series(label, out)
