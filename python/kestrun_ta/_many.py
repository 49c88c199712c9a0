"""One indicator for every symbol of a long frame, in one batch call.

Each row's symbol becomes a code (pandas: its categorical codes, an index
level's codes, the run starts of grouped strings read off their Arrow
buffers or their str objects, or ``pd.factorize``; polars: its physical
codes, the run starts read off its string views, its own run-length and
categorical casts; run starts come from the engine's ``run_starts``, or
``_runs``' NumPy scans without it), the rows of each symbol are gathered (no gather at all when they
already are contiguous and in time order), the symbols go to the batch
engine ``kestrun_many`` in one call (a 2-D array when every symbol has the
same length, else a sequence of 1-D arrays), each symbol's result is shaped
exactly as the single-symbol function shapes it, and the values are put back
at the input's rows. Without the engine the same rows go through per-symbol
kestrun calls.

The grouping is each library's own: narwhals, the one API over both, has no
run lengths, categorical codes or buffers to read, and its ways to the same
grouping were several times slower on 400 grouped string symbols x 5000 rows
(``s != s.shift(1)`` 19 ms on pandas and 77 ms on polars, ``is_first_distinct``
38-92 ms, dense ``rank`` 53-327 ms, against 4-6 ms here and a 4-5 ms batch
call), which would break the 3x bound on by_symbol. LazyFrames and Dask go
through ``map_batches`` and ``map_partitions``, which narwhals does not offer.
"""
import sys

import numpy as np

import kestrun

from . import _check
from . import _convert
from . import _runs as _strings
from ._api import ATR_PERIOD
from ._indicators import (ATR, ATR_DEFAULT, EMA_SMA, HALFTREND, HALFTREND_ATR, HT_KEYS, IND,
                          POLICIES, TEMA_SMA, TRUE_RANGE, F32, F64, _atr, default, scatter,
                          _last_is_number, select, true_range64)
from ._table import FUNCTIONS

SUPPORTED = ("ewma", "ema2", "tema3", "ema", "tema", "sma", "halftrend", "range_size",
             "range_filter", "dalvorex_swing", "true_range", "atr")
# Where an input's column is found when ``columns`` does not name it.
DEFAULT_COLUMN = {"series": "close", "source": "close", "x": "close", "arr": "close",
                  "high": "high", "low": "low", "close": "close"}


def _engine():
    """The batch engine, or None when it is not built (per-symbol calls then)."""
    try:
        import kestrun_many
    except ImportError:
        return None
    return kestrun_many


def _batch(name, rows, args, threads):
    """``kestrun.<name>`` on every symbol: one engine call, or one core call per symbol.

    ``rows`` holds per input a 2-D array (equal lengths) or a list of 1-D arrays.
    """
    engine = _engine()
    if engine is not None and FUNCTIONS[name]["batch"]:
        return getattr(engine, name)(*rows, *args, threads=threads)
    core = getattr(kestrun, name)
    out = [core(*row, *args) for row in zip(*rows)]
    if isinstance(rows[0], np.ndarray):
        if isinstance(out[0], dict):
            return {k: np.stack([o[k] for o in out]) for k in out[0]}
        return np.stack(out)
    return out


def _pick(indicator, seed, has_tr):
    if indicator == "atr":
        return ATR[_check.choice("by_symbol", "seed", seed, ("first", "sma"))]
    if indicator == "true_range":
        return TRUE_RANGE
    if indicator in ("ema", "tema") and _check.choice("by_symbol", "seed", seed,
                                                      ("first", "sma")) == "sma":
        return EMA_SMA if indicator == "ema" else TEMA_SMA
    if indicator == "halftrend" and not has_tr:
        return HALFTREND_ATR
    return IND[indicator]


def _scalar_names(ind):
    if ind.core_name is None:
        return (["period"], {"period": ATR_PERIOD}) if ind.name == "atr" else ([], {})
    row = FUNCTIONS[ind.core_name]["scalars"]
    return [s[0] for s in row], {s[0]: s[2] for s in row if s[2] is not None}


def _is_dask(frame):
    dd = sys.modules.get("dask.dataframe")
    return dd is not None and isinstance(frame, dd.DataFrame)


def by_symbol(frame, indicator, *, symbol="symbol", columns=None, order_by=None, threads=None,
              nan="skip", warmup=None, seed="first", progress=False, **params):
    """Apply ``indicator`` to every symbol of a long frame; results aligned to the input rows.

    Parameters
    ----------
    frame : pandas or polars DataFrame, a polars LazyFrame (gives a LazyFrame
        of the result's columns), a Dask DataFrame, or a wide pandas
        frame with (field, ticker) column levels as yfinance gives (computed
        per ticker; the result has (output, ticker) columns).
    indicator : one of "ewma", "ema2", "tema3", "ema", "tema", "sma",
        "halftrend", "range_size", "range_filter", "dalvorex_swing",
        "true_range", "atr" (the single-symbol functions' names and meanings).
    symbol : the column (pandas: or index level) naming each row's symbol.
    columns : str or dict: the input column of a one-input indicator, or a
        dict from input names to columns ({"high": "H", ...}). Defaults:
        "close", "high", "low" found ignoring case; halftrend's "tr" defaults
        to a per-symbol ATR(100); range_filter's "r" has no default.
    order_by : the column (pandas: or index level) giving each row's time.
        Rows are put in its order within each symbol (stable). None: the row
        order is the time order; a pandas DatetimeIndex (or datetime index
        level) is then checked to increase within each symbol.
    threads : None or a positive int for the batch engine (its calls and its scan for
        grouped symbols).
    nan, warmup, seed : as in the single-symbol functions, per symbol.
    progress : show a progress bar (tqdm, the ``progress`` extra) while the
        symbols are computed in chunks; Ctrl-C stops between chunks.
    **params : the indicator's parameters (``length=20``, ``period=20``, ...).

    Returns the single-symbol function's result for each symbol at that
    symbol's rows: a Series or a DataFrame on the input's index (pandas,
    Dask), a polars Series or DataFrame in the input's row order.
    """
    func = "by_symbol"
    if not isinstance(indicator, str) or indicator not in SUPPORTED:
        raise ValueError(f"{func}: indicator must be one of {', '.join(SUPPORTED)}, "
                         f"got {indicator!r}")
    if threads is not None:
        threads = _check.integer(func, "threads", threads, 1, 1 << 16, "65536")
    _check.choice(func, "nan", nan, POLICIES)
    mask = _check.warmup(indicator, warmup)
    options = dict(symbol=symbol, columns=columns, order_by=order_by, threads=threads, nan=nan,
                   warmup=warmup, seed=seed, progress=progress)
    if _is_dask(frame):
        return _dask(frame, indicator, options, params)
    pl = sys.modules.get("polars")
    if pl is not None and isinstance(frame, pl.LazyFrame):
        return _lazy(frame, indicator, options, params)
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(frame, pd.DataFrame) and frame.columns.nlevels == 2:
        return _wide(frame, indicator, options, params)
    k = _convert.kind(frame)
    if k == "numpy" or not hasattr(frame, "columns") or \
            (pd is not None and isinstance(frame, pd.Series)):
        raise TypeError(f"{func}: frame must be a pandas, polars or Dask DataFrame, "
                        f"got {type(frame).__name__}")
    names = list(frame.columns)
    has_tr = isinstance(columns, dict) and "tr" in columns
    ind = _pick(indicator, seed, has_tr)
    cols = _resolve(func, indicator, ind, names, columns)
    scalar_names, defaults = _scalar_names(ind)
    unknown = set(params) - set(scalar_names)
    if unknown:
        raise TypeError(f"{func}: {indicator} takes no parameter {sorted(unknown)[0]!r}")
    scalars = []
    for nm in scalar_names:
        if nm in params:
            scalars.append(params[nm])
        elif nm in defaults:
            scalars.append(defaults[nm])
        else:
            raise TypeError(f"{func}: {indicator} needs its parameter {nm!r}")
    ind.limits(None, *scalars)

    if k == "pandas":
        order, bounds, symbols = _groups_pandas(func, frame, symbol, order_by, threads)
    else:
        order, bounds, symbols = _groups_polars(func, frame, symbol, order_by, threads)
    n_rows = len(frame)
    lengths = np.diff(bounds)

    arrays = []
    for role in ind.inputs:
        series = frame[cols[role]]
        _convert.length(indicator, role, series)
        a = _convert.array(indicator, role, series, ind.dtype)
        arrays.append(a if order is None else a[order])

    def named(i, exc):
        sym = symbols[i]
        sym = sym.item() if isinstance(sym, np.generic) else sym
        return type(exc)(f"{func}: symbol {sym!r} ({int(lengths[i])} rows): {exc}")

    grouped = _compute(func, ind, arrays, bounds, lengths, scalars, nan, mask, threads, named,
                       progress)
    if ind.columns is None:
        return _single(frame, k, _place(grouped, order, n_rows), ind.label(
            ind.limits(None, *scalars)))
    out = {name: _place(grouped[name], order, n_rows) for name in ind.columns}
    if k == "pandas":
        import pandas as pd

        return pd.DataFrame(out, index=frame.index, copy=False)
    import polars as pl

    return pl.DataFrame([_convert.polars_series(name, v, own=True) for name, v in out.items()])


def _compute(func, ind, arrays, bounds, lengths, scalars, nan, mask, threads, named, progress):
    """The indicator over the grouped arrays: one grouped result (a dict of columns for
    multi-output indicators)."""
    m = len(lengths)
    if m == 0:
        e = ind.empty(0)
        return ind.columns_of(e) if ind.columns is not None else e
    # The scalars are the same for every symbol; each distinct length is
    # checked once, naming the first symbol of that length that fails.
    args = None
    for n in np.unique(lengths).tolist():
        try:
            args = ind.limits(n, *scalars)
        except (TypeError, ValueError) as exc:
            raise named(int(np.flatnonzero(lengths == n)[0]), exc) from None
    n0 = int(lengths[0])
    square = bool((lengths == n0).all()) and progress is False and not (
        mask and ind.data_warm is not None)
    # Every symbol of one length: 2-D in, 2-D out, no copies, when clean.
    res = None
    if square and ind.clean is _last_is_number:
        # A NaN anywhere in a row reaches the row's last value: computed
        # first, the rows' last values prove the input clean without a scan.
        res = _many(ind, [a.reshape(m, n0) for a in arrays], args, threads)
        if n0 == 0 or not np.isnan(np.minimum.reduce(res[:, -1])):
            return _finish2d(ind, res, args, mask, m, n0)
    clean = not any(arrays[i].shape[0] and np.isnan(np.minimum.reduce(arrays[i]))
                    for i in ind.nan_inputs)
    if clean and square:
        # (A NaN last value from infinities alone: the result already made.)
        if res is None:
            res = _many(ind, [a.reshape(m, n0) for a in arrays], args, threads)
        return _finish2d(ind, res, args, mask, m, n0)
    parts = []
    chunks = _chunks(m, progress)
    for lo, hi in chunks:
        sel = []
        for i in range(lo, hi):
            s = slice(int(bounds[i]), int(bounds[i + 1]))
            cut = [a[s] for a in arrays]
            if clean:
                sel.append((None, cut))
                continue
            try:
                take, core = select(func, ind, cut, nan)
                if take is not None and core[0].shape[0]:
                    ind.limits(core[0].shape[0], *scalars, valid=True)
            except (TypeError, ValueError) as exc:
                raise named(i, exc) from None
            sel.append((take, core))
        live = [j for j, (t, c) in enumerate(sel) if c[0].shape[0]]
        rows = [[sel[j][1][r] for j in live] for r in range(len(arrays))]
        res = _many(ind, rows, args, threads) if live else []
        done = {j: r for j, r in zip(live, res)}
        for j, (take, core) in enumerate(sel):
            n = int(lengths[lo + j])
            if j not in done:
                parts.append(ind.empty(n))
                continue
            r = done[j]
            if ind.shape == "dict":
                r["buy"][0] = 0
                r["sell"][0] = 0
            if mask:
                warm = ind.warm(*args) if ind.data_warm is None else ind.data_warm(core)
                ind.mask_warm(r, min(core[0].shape[0], warm))
            parts.append(scatter(ind, r, take, n))
    if ind.columns is None:
        return np.concatenate(parts)
    if ind.shape == "dict":
        return {k: np.concatenate([p[k] for p in parts]) for k in HT_KEYS}
    whole = np.concatenate(parts)
    return {k: whole[:, j] for j, k in enumerate(ind.columns)}


def _chunks(m, progress):
    if progress is False or progress is None:
        return [(0, m)]
    try:
        from tqdm.auto import tqdm
    except ImportError:
        raise ImportError("by_symbol: progress=True needs tqdm: pip install "
                          "\"kestrun[progress]\"") from None
    step = max(1, -(-m // 50))
    bounds = [(lo, min(m, lo + step)) for lo in range(0, m, step)]
    return tqdm(bounds, desc="by_symbol", unit="chunk")


def _many(ind, rows, args, threads):
    """The core of ``ind`` over many symbols' clean rows (2-D or lists)."""
    name = ind.core_name
    if ind is HALFTREND_ATR:
        h, l, c = rows
        tr = [true_range64(*t).astype(F32) for t in zip(h, l, c)]
        if isinstance(h, np.ndarray):
            tr = np.stack(tr) if tr else np.empty((0, 0), F32)
        tr = _batch("ewma", [tr], (1.0 / ATR_DEFAULT,), threads)
        f32 = [np.asarray(a, dtype=F32) if isinstance(a, np.ndarray) and a.ndim == 2
               else [x.astype(F32) for x in a] for a in (h, l, c)]
        return _split(_batch("halftrend", [*f32, tr], args, threads))
    if ind is ATR["first"]:
        h, l, c = rows
        tr = [true_range64(*t).astype(F32) for t in zip(h, l, c)]
        if isinstance(h, np.ndarray):
            tr = np.stack(tr)
        return _batch("ewma", [tr], (1.0 / args[0],), threads)
    if ind._call is not None and ind.name != "sma" or name is None:
        # Seeded averages and the true range: their own per-symbol steps.
        out = [ind.call(list(row), args) for row in zip(*rows)]
        return np.stack(out) if isinstance(rows[0], np.ndarray) else out
    res = _batch(name, rows, args, threads)
    if ind.name == "sma":
        p = args[0]
        if isinstance(res, np.ndarray):
            out = np.empty((res.shape[0], res.shape[1] + p - 1), dtype=F64)
            out[:, :p - 1] = np.nan
            out[:, p - 1:] = res
            return out
        pad = np.full(p - 1, np.nan)
        return [np.concatenate((pad, r)) for r in res]
    return _split(res) if ind.shape == "dict" else res


def _split(res):
    """halftrend's batch result as the single-symbol form: a dict of 2-D arrays, or a list of dicts."""
    return res


def _finish2d(ind, res, args, mask, m, n0):
    warm = min(n0, ind.warm(*args)) if mask and ind.data_warm is None else 0
    if ind.shape == "dict":
        res = dict(res)
        res["buy"][:, 0] = 0
        res["sell"][:, 0] = 0
        if mask and warm:
            for k in HT_KEYS:
                res[k][:, :warm] = 0 if k in ("buy", "sell") else np.nan
        return {k: res[k].reshape(-1) for k in HT_KEYS}
    if mask and warm:
        res[:, :warm] = np.nan
    if ind.shape == "rows":
        # The engine's 2-D result holds each column as one C-contiguous (m, n)
        # block, so this copies nothing; the stacked per-symbol calls
        # (no engine) are copied here once per column.
        return {k: np.ascontiguousarray(res[:, :, j]).reshape(-1)
                for j, k in enumerate(ind.columns)}
    return res.reshape(-1)


def _resolve(func, indicator, ind, names, columns):
    """The frame column of each input of ``ind``."""
    roles = ind.inputs
    if isinstance(columns, str):
        columns = {roles[0]: columns}
    columns = dict(columns or {})
    allowed = set(roles) | ({"tr"} if indicator == "halftrend" else set())
    unknown = set(columns) - allowed
    if unknown:
        raise ValueError(f"{func}: {indicator} has no input {sorted(unknown)[0]!r}; its inputs "
                         f"are {', '.join(sorted(allowed, key=list(allowed).index))}")
    from ._api import find_column

    out = {}
    for role in roles:
        if role in columns:
            if columns[role] not in names:
                raise ValueError(f"{func}: no column {columns[role]!r} among {names}")
            out[role] = columns[role]
        elif role in DEFAULT_COLUMN:
            out[role] = find_column(func, names, DEFAULT_COLUMN[role])
        elif role == "r":
            raise ValueError(f"{func}: range_filter needs its range column: columns={{'r': ...}}")
    return out


# --- grouping -----------------------------------------------------------------------------

def _values(func, frame, name, what):
    """A pandas column or index level."""
    if name in frame.columns:
        return frame[name]
    if name in frame.index.names:
        return frame.index.get_level_values(name)
    raise ValueError(f"{func}: no column or index level {name!r} among {list(frame.columns)} "
                     f"and {list(frame.index.names)} ({what})")


def _groups_pandas(func, frame, symbol, order_by, threads=None):
    import pandas as pd

    index = frame.index
    if order_by is not None:
        time = _values(func, frame, order_by, "order_by")
    else:
        time = _datetime_level(frame, symbol)
    t = None if time is None else _sortable(time)
    if symbol not in frame.columns and isinstance(index, pd.MultiIndex) and symbol in index.names:
        # An index level is already factorised.
        level = index.names.index(symbol)
        return _group_codes(func, np.asarray(index.codes[level]), index.levels[level].tolist(), t,
                            order_by, threads=threads)
    values = _values(func, frame, symbol, "the symbol")
    if isinstance(values.dtype, pd.CategoricalDtype):
        cat = values.cat if isinstance(values, pd.Series) else values
        return _group_codes(func, np.asarray(cat.codes), cat.categories.tolist(), t, order_by,
                            threads=threads)
    runs = _runs(values, threads)
    if runs is not None:
        starts, heads = runs
        bounds = np.concatenate((starts, [len(values)]))
        return _in_time(func, None, heads, bounds, None, t, order_by)
    codes, uniques = pd.factorize(values, sort=False)
    return _group_codes(func, codes, list(uniques), t, order_by, threads=threads)


_PROBE = 4096


def _few_runs(head):
    """Whether the first rows look grouped by symbol: only a guess that picks the faster
    path (comparing neighbours or hashing); both give the same grouping."""
    return 4 * int(np.count_nonzero(head[1:] != head[:-1])) <= len(head)


def _runs(values, threads=None):
    """(run starts, run values) of a symbol column whose symbols are contiguous, else None.

    Comparing neighbours is several times cheaper than hashing every row, and
    long frames are mostly stored one symbol after the other.
    """
    n = len(values)
    if n < 2:
        return None
    arrow = getattr(values.array, "__arrow_array__", None)
    if arrow is not None:
        try:
            import pyarrow as pa
            import pyarrow.compute as pc
        except ImportError:
            return None
        arr = arrow()
        if isinstance(arr, pa.ChunkedArray):
            # One chunk is used as it is (combining would copy it).
            arr = arr.chunk(0) if arr.num_chunks == 1 else arr.combine_chunks()
        if arr.null_count:
            return None
        head = arr[:_PROBE]
        if 4 * (pc.sum(pc.not_equal(head[1:], head[:-1])).as_py() or 0) > len(head):
            return None  # the first rows look interleaved: hashing
        starts = _arrow_offsets(arr, n // 4, threads)
        if starts is _strings.MANY:
            return None
        if starts is None:
            change = pc.not_equal(arr[1:], arr[:-1])
            if 4 * pc.sum(change).as_py() > n:
                return None  # interleaved rows: hashing is cheaper than these runs
            starts = np.concatenate(([0], pc.indices_nonzero(change).to_numpy().astype(
                np.int64) + 1))
        heads = arr.take(starts).to_pylist()
    elif values.dtype == object:
        v = np.asarray(values)
        if not _few_runs(v[:_PROBE]):
            return None
        starts = _object_starts(v, n // 4, threads)
        if starts is _strings.MANY:
            return None
        heads = v[starts].tolist()
    else:
        return None
    if any(h is None or h != h for h in heads) or len(set(heads)) != len(heads):
        return None
    return starts, heads


def _run_starts():
    """The engine's scan for run starts, or None without the engine."""
    engine = _engine()
    return None if engine is None else engine.run_starts


def _code_starts(codes, threads):
    """The rows (1 ... n-1) whose code differs from the row above."""
    scan = _run_starts()
    if scan is None or not codes.flags.c_contiguous:
        return np.flatnonzero(codes[1:] != codes[:-1]) + 1
    return scan(codes, threads=threads)[1:]


def _arrow_offsets(arr, limit, threads):
    """Run starts of a null-free Arrow (large_)string or binary array, MANY past
    ``limit`` runs, or None for another type."""
    scan = _run_starts()
    if scan is None:
        return _strings.offsets(arr, limit)
    found = _strings.arrow_offsets(arr)
    if found is None:
        return None
    off, data = found
    starts = scan(off, data if data is not None else b"", limit=limit, threads=threads)
    return _strings.MANY if starts is None else starts


def _object_starts(v, limit, threads):
    """Run starts of an object array, MANY past ``limit`` runs."""
    scan = _run_starts()
    if scan is not None:
        try:
            starts = scan(v, limit=limit, threads=threads)
        except TypeError:
            pass  # not only str: compared as objects below
        else:
            return _strings.MANY if starts is None else starts
    change = v[1:] != v[:-1]
    if 4 * int(np.count_nonzero(change)) > len(v):
        return _strings.MANY
    return np.concatenate(([0], np.flatnonzero(change) + 1))


def _datetime_level(frame, symbol):
    import pandas as pd

    index = frame.index
    if isinstance(index, pd.DatetimeIndex):
        return index
    if isinstance(index, pd.MultiIndex):
        for nm in index.names:
            lv = index.get_level_values(nm)
            if nm != symbol and isinstance(lv, pd.DatetimeIndex):
                return lv
    return None


def _sortable(values):
    a = np.asarray(values)
    if a.dtype.kind == "M":
        return a.view(np.int64)
    return a


def _small(codes, m):
    """Codes in the narrowest unsigned type: NumPy's stable sort of 8- and 16-bit keys is a radix sort."""
    for t in (np.uint8, np.uint16, np.uint32):
        if m <= np.iinfo(t).max:
            if codes.dtype.kind == "i" and codes.dtype.itemsize == np.dtype(t).itemsize:
                # Codes are never negative here: the same bits read unsigned, no copy.
                return codes.view(t)
            return codes.astype(t, copy=False)
    return codes


def _group_codes(func, codes, uniques, t, order_by, names_of=None, threads=None):
    """The row order that makes every symbol's rows contiguous (and, with ``t``, in time
    order), each symbol's bounds and the symbols. The order is None when nothing moves.

    ``uniques`` names each code; when it is None, ``names_of(rows)`` names the
    symbols of the given rows (codes of a process-wide mapping).
    """
    order = None
    n = len(codes)
    heads = None
    if n > 1 and _few_runs(codes[:_PROBE]):
        starts = _code_starts(codes, threads)
        # More runs than symbols: some symbol comes back after another (without
        # the names, repeated heads tell it).
        if uniques is None or len(starts) < len(uniques):
            heads = codes[np.concatenate(([0], starts))]
    elif n == 1:
        starts, heads = np.empty(0, np.intp), codes[:1]
    # Every row holds its run's code: with the heads at hand, they alone tell
    # whether a code is missing.
    signed = codes.dtype.kind == "i"
    if signed and ((heads < 0).any() if heads is not None else (codes < 0).any()):
        raise ValueError(f"{func}: the symbol has missing values")
    if n == 0:
        bounds, uniques = np.zeros(1, np.intp), []
    elif heads is not None and len(np.unique(heads)) == len(heads):
        # Every symbol is one run: nothing moves, the symbols in row order.
        bounds = np.concatenate(([0], starts, [n]))
        uniques = [uniques[int(c)] for c in heads] if uniques is not None else None
    else:
        m = len(uniques) if uniques is not None else int(codes.max()) + 1
        codes = _small(codes, m)
        counts = np.bincount(codes, minlength=m)
        keep = counts > 0
        if not keep.all():
            # Unused categories.
            if uniques is not None:
                uniques = [u for u, k in zip(uniques, keep) if k]
            codes = _small((np.cumsum(keep) - 1)[codes], int(keep.sum()))
            counts = counts[keep]
        bounds = np.concatenate(([0], np.cumsum(counts)))
        order = np.argsort(codes, kind="stable")
    if uniques is None:
        first = bounds[:-1] if order is None else order[bounds[:-1]]
        uniques = names_of(first)
    return _in_time(func, codes, uniques, bounds, order, t, order_by)


def _in_time(func, codes, uniques, bounds, order, t, order_by):
    if t is not None:
        tg = t if order is None else t[order]
        bad = _time_breaks(tg, bounds)
        if bad is not None:
            if order_by is None:
                sym = uniques[int(np.searchsorted(bounds, bad, side="right") - 1)]
                raise ValueError(f"{func}: the rows of symbol {sym!r} are not in time order "
                                 f"(the datetime index falls at its row {bad}); pass order_by= "
                                 f"to sort them")
            if codes is None:
                codes = np.repeat(np.arange(len(uniques)), np.diff(bounds))
                if order is not None:
                    c = np.empty_like(codes)
                    c[order] = codes
                    codes = c
            order = np.lexsort((t, codes))
    return order, bounds, uniques


def _time_breaks(tg, bounds):
    """The first grouped row whose time is before the row above it in the same symbol."""
    if len(tg) < 2:
        return None
    fall = tg[1:] < tg[:-1]
    fall[bounds[1:-1] - 1] = False
    at = np.flatnonzero(fall)
    return int(at[0]) + 1 if at.size else None


def _groups_polars(func, frame, symbol, order_by, threads=None):
    import polars as pl

    if symbol not in frame.columns:
        raise ValueError(f"{func}: no column {symbol!r} among {list(frame.columns)}")
    s = frame[symbol]
    if s.null_count():
        raise ValueError(f"{func}: the symbol {symbol!r} has missing values")
    t = None
    if order_by is not None:
        if order_by not in frame.columns:
            raise ValueError(f"{func}: no column {order_by!r} among {list(frame.columns)} "
                             f"(order_by)")
        t = _sortable(frame[order_by].to_physical().to_numpy())
    n = len(s)
    def names_of(rows):
        return s.gather(rows).cast(pl.String).to_list()

    if isinstance(s.dtype, (pl.Categorical, pl.Enum)):
        return _group_codes(func, s.to_physical().to_numpy(), None, t, order_by, names_of,
                            threads)
    head = s.head(_PROBE)
    few = n > 1 and 4 * (head.slice(1) != head.slice(0, len(head) - 1)).sum() <= len(head)
    starts = _polars_views(s, n // 4, threads) if few else None
    # Views of strings longer than 12 bytes differ even where the strings are
    # equal, so too many changed views still leaves polars' own runs to try.
    if isinstance(starts, np.ndarray):
        heads = s.gather(starts)
        if heads.n_unique() == len(heads):
            # Already grouped: every symbol is one run.
            bounds = np.concatenate((starts, [n]))
            return _in_time(func, None, heads.to_list(), bounds, None, t, order_by)
        few = False
    runs = s.rle() if few else None
    if runs is not None and 4 * len(runs) <= n:
        values = runs.struct.field("value")
        if values.n_unique() == len(values):
            # Already grouped: every symbol is one run.
            lens = runs.struct.field("len").to_numpy().astype(np.int64)
            bounds = np.concatenate(([0], np.cumsum(lens)))
            return _in_time(func, None, values.to_list(), bounds, None, t, order_by)
    # polars' own hashing gives the codes; NumPy's radix sort of them the order.
    codes = s.cast(pl.Categorical).to_physical().to_numpy()
    return _group_codes(func, codes, None, t, order_by, names_of, threads)


def _polars_views(s, limit, threads=None):
    """Run starts of a polars String column from its string views, MANY, or None
    (another dtype, or no pyarrow to hand the views over)."""
    import polars as pl

    level = getattr(pl, "CompatLevel", None)
    if s.dtype != pl.String or level is None:
        return None
    try:
        import pyarrow as pa
    except ImportError:
        return None
    arr = s.to_arrow(compat_level=level.newest())
    if isinstance(arr, pa.ChunkedArray):
        arr = arr.chunk(0) if arr.num_chunks == 1 else arr.combine_chunks()
    is_view = getattr(pa.types, "is_string_view", None)  # pyarrow 16 and later
    if is_view is None or not is_view(arr.type) or arr.null_count:
        return None

    scan = _run_starts()
    if scan is not None:
        buffers = arr.buffers()
        n = len(arr)
        v = np.frombuffer(buffers[1], dtype=np.uint8)[16 * arr.offset:16 * (arr.offset + n)]
        starts = scan(v.reshape(n, 16), buffers[2:], limit=limit, threads=threads)
        return _strings.MANY if starts is None else starts

    def differs(rows):
        return (s.gather(rows) != s.gather(rows - 1)).to_numpy()

    return _strings.views(arr, limit, differs)


def _place(grouped, order, n_rows):
    """Put each grouped value back at its input row."""
    if order is None:
        return grouped
    out = np.empty(n_rows, dtype=grouped.dtype)
    out[order] = grouped
    return out


def _single(frame, k, out, label):
    if k == "pandas":
        import pandas as pd

        return pd.Series(out, index=frame.index, name=label, copy=False)
    return _convert.polars_series(label, out, own=True)


# --- Dask and wide frames ---------------------------------------------------------------------

def _dask(frame, indicator, options, params):
    """by_symbol per partition, refused where a partition split would change the answer."""
    import pandas as pd

    symbol, order_by = options["symbol"], options["order_by"]
    meta_frame = frame._meta
    if order_by is None and _datetime_level(meta_frame, symbol) is None:
        raise ValueError("by_symbol: on a Dask DataFrame pass order_by= (the time column): "
                         "set_index, shuffle and repartitioning do not keep the row order "
                         "within a symbol")

    def symbols_of(part):
        v = _values("by_symbol", part, symbol, "the symbol")
        return pd.Series(pd.unique(np.asarray(v)), dtype=object)

    seen = frame.map_partitions(symbols_of, meta=pd.Series([], dtype=object)).compute()
    dup = seen[seen.duplicated()]
    if len(dup):
        raise ValueError(f"by_symbol: symbol {dup.iloc[0]!r} is split over several partitions "
                         f"of the Dask DataFrame; put each symbol in one partition first, e.g. "
                         f"ddf.shuffle({symbol!r}) or ddf.set_index({symbol!r}), with order_by=")
    opts = dict(options, progress=False)
    meta = by_symbol(meta_frame, indicator, **opts, **params)
    return frame.map_partitions(by_symbol, indicator, meta=meta, **opts, **params)


def _lazy(frame, indicator, options, params):
    """A polars LazyFrame of the result's columns, in the input's row order.

    The plan runs by_symbol once on the whole collected frame (not in
    streaming batches, which would cut symbols apart).
    """
    import polars as pl

    opts = dict(options, progress=False)

    def run(df):
        out = by_symbol(df, indicator, **opts, **params)
        return out.to_frame() if isinstance(out, pl.Series) else out

    empty = pl.DataFrame(schema=frame.collect_schema())
    schema = run(empty).schema
    return frame.map_batches(run, schema=schema, streamable=False)


def _wide(frame, indicator, options, params):
    """A yfinance-style frame with (field, ticker) columns: per ticker, (output, ticker) out."""
    import pandas as pd

    fields = {"close", "high", "low", "open", "adj close", "volume"}
    lv = [set(str(v).lower() for v in frame.columns.get_level_values(i)) for i in (0, 1)]
    field_level = 0 if lv[0] & fields else (1 if lv[1] & fields else None)
    if field_level is None:
        raise ValueError("by_symbol: a frame with two column levels must have one level of "
                         "fields (Close, High, Low, ...) and one of tickers, as "
                         "yfinance.download gives it")
    ticker_level = 1 - field_level
    name = frame.columns.names[ticker_level] or "ticker"
    long = frame.stack(level=ticker_level, future_stack=True)
    long.index = long.index.set_names(list(long.index.names[:-1]) + [name])
    opts = dict(options, symbol=name)
    out = by_symbol(long, indicator, **opts, **params)
    wide = out.unstack(name)
    if isinstance(wide, pd.Series):
        wide = wide.to_frame()
    return wide.reindex(frame.index)
