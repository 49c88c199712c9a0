"""Argument checks run before the core is called.

Every message names the function, the parameter, the value it got and the
range it accepts. The checks look at lengths and scalars only, so a refused
call allocates nothing the size of its data.
"""
import math
import operator


def _show(value):
    return repr(value) if isinstance(value, str) else str(value)


def integer(func, name, value, low, high, high_text):
    """An int (Python or NumPy integer, not bool) with ``low <= value <= high``."""
    if type(value) is int and low <= value <= high:
        return value
    if isinstance(value, bool):
        raise TypeError(f"{func}: {name} must be an integer, got {value!r}")
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{func}: {name} must be an integer, got {_show(value)} "
                        f"({type(value).__name__})") from None
    if not low <= v <= high:
        raise ValueError(f"{func}: {name} must be between {low} and {high_text}, got {v}")
    return v


def real(func, name, value):
    """A real number as a Python float (not bool, not str)."""
    if type(value) is float:
        return value
    if isinstance(value, (bool, str, bytes)) or value is None:
        raise TypeError(f"{func}: {name} must be a real number, got {_show(value)} "
                        f"({type(value).__name__})")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{func}: {name} must be a real number, got {_show(value)} "
                        f"({type(value).__name__})") from None


def length(func, name, value, n, data):
    """A real period in samples with ``1 <= value <= n`` (``n`` the length of ``data``)."""
    v = real(func, name, value)
    if not 1.0 <= v <= n:
        raise ValueError(f"{func}: {name} must be between 1 and {n} (the length of {data}), "
                         f"got {_show(value)}")
    return v


def period(func, name, value, n, data):
    """An integer period with ``1 <= value <= n``."""
    return integer(func, name, value, 1, n, f"{n} (the length of {data})")


def alpha(func, value):
    v = real(func, "alpha", value)
    if not 0.0 < v <= 1.0:
        raise ValueError(f"{func}: alpha must lie in (0, 1], got {_show(value)}")
    return v


def nonnegative(func, name, value):
    """A finite real number >= 0."""
    v = real(func, name, value)
    if not (math.isfinite(v) and v >= 0.0):
        raise ValueError(f"{func}: {name} must be a finite number >= 0, got {_show(value)}")
    return v


def equal_lengths(func, names, lengths):
    if len(set(lengths)) > 1:
        shown = ", ".join(f"{k}={n}" for k, n in zip(names, lengths))
        raise ValueError(f"{func}: {', '.join(names[:-1])} and {names[-1]} must have equal "
                         f"lengths, got {shown}")


def warmup(func, value):
    """``warmup`` is None (keep every value) or "nan" (mask the warm-up bars)."""
    if value is None:
        return False
    if isinstance(value, str) and value == "nan":
        return True
    raise ValueError(f"{func}: warmup must be None or 'nan', got {_show(value)}")
