"""Inputs in, outputs out: array kinds, element types and result wrapping.

pandas and polars are never imported here. An object can only be a pandas or
polars Series if its library is already loaded, so the type tests look the
module up in ``sys.modules`` and skip it when absent.

The pandas and polars branches call each library directly rather than
through a dataframe layer such as narwhals: measured at 10^5 float32 values
against a 412 us core call, narwhals' ``from_native`` + ``to_numpy`` took
188 us for a pandas Series (12 us here) and 72 us for a polars Series (5 us),
and building a pandas result through it and putting the index back 108 us
(21 us), each far beyond the 5 % the companion may add to the core call.
"""
import sys

import numpy as np

F32 = np.dtype(np.float32)
F64 = np.dtype(np.float64)

_KINDS = "a NumPy array, a list, a pandas Series or a polars Series"


def _pandas_series(obj):
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(obj, pd.Series)


def _polars_series(obj):
    pl = sys.modules.get("polars")
    return pl is not None and isinstance(obj, pl.Series)


def _pandas_real(dtype):
    from pandas.api import types

    return (types.is_numeric_dtype(dtype) and not types.is_bool_dtype(dtype)
            and not types.is_complex_dtype(dtype))


def length(func, name, obj):
    """The number of elements of a 1-D input, found without converting it.

    Refuses what can never be a real series (wrong kind, more dimensions, a
    complex, boolean, string or object dtype) so that a bad call fails before
    anything the size of the data is allocated.
    """
    if isinstance(obj, np.ndarray):
        if obj.ndim != 1:
            raise ValueError(f"{func}: {name} must be one-dimensional, got {obj.ndim} dimensions")
        if obj.dtype.kind not in "fiu":
            raise TypeError(f"{func}: {name} must hold real numbers, got dtype {obj.dtype}")
        return obj.shape[0]
    if isinstance(obj, (list, tuple)):
        return len(obj)
    if _pandas_series(obj):
        if not _pandas_real(obj.dtype):
            raise TypeError(f"{func}: {name} must hold real numbers, got dtype {obj.dtype}")
        return len(obj)
    if _polars_series(obj):
        if not (obj.dtype.is_numeric()):
            raise TypeError(f"{func}: {name} must hold real numbers, got dtype {obj.dtype}")
        return len(obj)
    raise TypeError(f"{func}: {name} must be {_KINDS}, got {type(obj).__name__}")


def array(func, name, obj, dtype):
    """``obj`` as a 1-D ndarray of ``dtype``: itself when it already is one, else one conversion.

    ``length`` has vetted ``obj`` already. Strides are left alone: the core
    reads any stride, so a column view or a sliced array goes in as it is.
    """
    if isinstance(obj, np.ndarray):
        if obj.dtype == dtype:
            return obj
        return obj.astype(dtype)
    if isinstance(obj, (list, tuple)):
        try:
            arr = np.asarray(obj, dtype=dtype)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"{func}: {name} must hold real numbers ({exc})") from None
        if arr.ndim != 1:
            raise ValueError(f"{func}: {name} must be one-dimensional, got {arr.ndim} dimensions")
        return arr
    if _pandas_series(obj):
        if isinstance(obj.dtype, np.dtype):
            return obj.to_numpy(dtype=dtype, copy=False)
        # Nullable and Arrow-backed columns have no NumPy memory to share;
        # their missing values become NaN in the one conversion.
        return obj.to_numpy(dtype=dtype, na_value=np.nan)
    # polars' own buffer when it fits (nulls become NaN in a copy), then at
    # most one NumPy conversion.
    arr = obj.to_numpy()
    return arr if arr.dtype == dtype else arr.astype(dtype)


def matrix(func, name, obj, dtype):
    """A 2-D input (``run_nwe``) as an ndarray of ``dtype``; a 1-D input becomes one column."""
    pd = sys.modules.get("pandas")
    pl = sys.modules.get("polars")
    if pd is not None and isinstance(obj, pd.DataFrame):
        if not all(_pandas_real(t) for t in obj.dtypes):
            raise TypeError(f"{func}: {name} must hold real numbers, got dtypes {list(map(str, obj.dtypes))}")
        arr = obj.to_numpy(dtype=dtype, na_value=np.nan)
    elif pl is not None and isinstance(obj, pl.DataFrame):
        if not all(t.is_numeric() for t in obj.dtypes):
            raise TypeError(f"{func}: {name} must hold real numbers, got dtypes {obj.dtypes}")
        arr = obj.to_numpy()
        arr = arr if arr.dtype == dtype else arr.astype(dtype)
    elif isinstance(obj, np.ndarray) and obj.ndim == 2:
        if obj.dtype.kind not in "fiu":
            raise TypeError(f"{func}: {name} must hold real numbers, got dtype {obj.dtype}")
        arr = obj if obj.dtype == dtype else obj.astype(dtype)
    elif isinstance(obj, (list, tuple)):
        try:
            arr = np.asarray(obj, dtype=dtype)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"{func}: {name} must hold real numbers ({exc})") from None
        if arr.ndim not in (1, 2):
            raise ValueError(f"{func}: {name} must have one or two dimensions, got {arr.ndim}")
    else:
        if isinstance(obj, np.ndarray) and obj.ndim > 2:
            raise ValueError(f"{func}: {name} must have one or two dimensions, got {obj.ndim}")
        length(func, name, obj)
        arr = array(func, name, obj, dtype)
    if arr.ndim == 1:
        arr = arr.reshape(-1, 1)
    return arr


# --- index alignment and time order (pandas) ----------------------------------

def aligned(func, names, objs, align):
    """The pandas Series among ``objs`` on one index: refused when their indexes
    differ, unless ``align`` ("inner" or "outer") asks to join them."""
    pd = sys.modules.get("pandas")
    if pd is None:
        return objs
    at = [i for i, o in enumerate(objs) if isinstance(o, pd.Series)]
    if len(at) < 2:
        return objs
    first = objs[at[0]].index
    differ = [i for i in at[1:] if not objs[i].index.equals(first)]
    if not differ:
        return objs
    if align is None:
        j = differ[0]
        raise ValueError(f"{func}: {names[at[0]]} and {names[j]} have different indexes "
                         f"({len(first)} and {len(objs[j].index)} labels); pass "
                         f"align='inner' or align='outer' to align them")
    if align not in ("inner", "outer"):
        raise ValueError(f"{func}: align must be None, 'inner' or 'outer', got {align!r}")
    joined = pd.concat([objs[i].rename(k) for k, i in enumerate(at)], axis=1, join=align)
    if not joined.index.is_monotonic_increasing and isinstance(joined.index, pd.DatetimeIndex):
        joined = joined.sort_index(kind="stable")
    out = list(objs)
    for k, i in enumerate(at):
        out[i] = joined[k]
    return out


def time_order(func, name, like, sort):
    """The order that puts ``like``'s DatetimeIndex in time order, or None when it is.

    A pandas input whose DatetimeIndex is out of order is refused unless
    ``sort`` asks to compute in time order (the result stays on the input's
    rows).
    """
    pd = sys.modules.get("pandas")
    if pd is None or not isinstance(like, (pd.Series, pd.DataFrame)):
        return None
    index = like.index
    if not isinstance(index, pd.DatetimeIndex) or index.is_monotonic_increasing:
        return None
    if not sort:
        pos = int(np.flatnonzero(np.diff(index.asi8) < 0)[0]) + 1 if len(index) > 1 else 0
        raise ValueError(f"{func}: the DatetimeIndex of {name} is not in time order (label "
                         f"{index[pos]} at row {pos} is earlier than the row above it); sort it "
                         f"or pass sort=True")
    return np.argsort(index.asi8, kind="stable")


def unsort(result, order, shape):
    """A result computed in ``order`` put back on the input's rows."""
    if order is None:
        return result
    if shape == "dict":
        out = {}
        for k, v in result.items():
            o = np.empty_like(v)
            o[order] = v
            out[k] = o
        return out
    out = np.empty_like(result)
    out[order] = result
    return out


# --- outputs -----------------------------------------------------------------

def kind(obj):
    """"numpy", "pandas" or "polars": the kind of result an input asks for."""
    if isinstance(obj, np.ndarray):
        return "numpy"
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(obj, (pd.Series, pd.DataFrame)):
        return "pandas"
    pl = sys.modules.get("polars")
    if pl is not None and isinstance(obj, (pl.Series, pl.DataFrame)):
        return "polars"
    return "numpy"


def series_out(like, values, name):
    """A 1-D result in the kind of ``like``: the array itself, a pandas or a polars Series."""
    if isinstance(like, np.ndarray):
        return values
    k = kind(like)
    if k == "pandas":
        import pandas as pd

        return pd.Series(values, index=like.index, name=name, copy=False)
    if k == "polars":
        return polars_series(name, values)
    return values


def polars_series(name, values, own=False):
    """A polars Series of ``values``: values the indicator does not have (NaN) are null.

    Nulls are made while the Series is built: ``fill_nan(None)`` afterwards
    costs about 30 times as much (775 against 26 us at 10^5 float32 values).
    With ``own`` (an array no one else holds, 1-D) and no NaN at all, the
    Series takes the array as it is, found by one reduction (a NaN propagates
    through ``minimum``); this saves the copy and the NaN scan of
    ``nan_to_null`` on a by_symbol column of millions of rows.
    """
    import polars as pl

    f = values.dtype.kind == "f"
    if own and f and values.shape[0] and values.flags.c_contiguous and \
            not np.isnan(values[0]) and not np.isnan(np.minimum.reduce(values)):
        return pl.Series(name, values)
    return pl.Series(name, values, nan_to_null=f)


def frame_out(like, columns, numpy_result):
    """A multi-output result: ``numpy_result`` for NumPy-like input, else a frame of ``columns``.

    ``columns`` maps output names to 1-D arrays, in column order.
    """
    if isinstance(like, np.ndarray):
        return numpy_result
    k = kind(like)
    if k == "pandas":
        import pandas as pd

        return pd.DataFrame(columns, index=like.index, copy=False)
    if k == "polars":
        import polars as pl

        return pl.DataFrame([polars_series(name, v) for name, v in columns.items()])
    return numpy_result
