"""Argument checks run before the core is called.

Every message names the function, the parameter, the value it got and the
range it accepts. The checks look at lengths and scalars only, so a refused
call allocates nothing the size of its data.
"""
import math
import operator


def show(value):
    return repr(value) if isinstance(value, str) else str(value)


def integer(func, name, value, low, high, high_text):
    """An int (Python or NumPy integer, not bool) with ``low <= value <= high`` (no upper
    bound when ``high`` is None)."""
    if high is None:
        high = float("inf")
    if type(value) is int and low <= value <= high:
        return value
    if isinstance(value, bool):
        raise TypeError(f"{func}: {name} must be an integer, got {value!r}")
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{func}: {name} must be an integer, got {show(value)} "
                        f"({type(value).__name__})") from None
    if not low <= v <= high:
        if high_text is None:
            raise ValueError(f"{func}: {name} must be an integer >= {low}, got {v}")
        raise ValueError(f"{func}: {name} must be between {low} and {high_text}, got {v}")
    return v


def real(func, name, value):
    """A real number as a Python float (not bool, not str)."""
    if type(value) is float:
        return value
    if isinstance(value, (bool, str, bytes)) or value is None:
        raise TypeError(f"{func}: {name} must be a real number, got {show(value)} "
                        f"({type(value).__name__})")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{func}: {name} must be a real number, got {show(value)} "
                        f"({type(value).__name__})") from None


def length(func, name, value, n, data):
    """A real period in samples with ``1 <= value <= n`` (``n`` the length of ``data``)."""
    v = real(func, name, value)
    if n is None:
        if not v >= 1.0 or v == math.inf:
            raise ValueError(f"{func}: {name} must be a finite number >= 1, got {show(value)}")
        return v
    if not 1.0 <= v <= n:
        raise ValueError(f"{func}: {name} must be between 1 and {n} ({data}), "
                         f"got {show(value)}")
    return v


def period(func, name, value, n, data):
    """An integer period with ``1 <= value <= n``."""
    return integer(func, name, value, 1, n, None if n is None else f"{n} ({data})")


def alpha(func, value):
    v = real(func, "alpha", value)
    if not 0.0 < v <= 1.0:
        raise ValueError(f"{func}: alpha must lie in (0, 1], got {show(value)}")
    return v


def nonnegative(func, name, value):
    """A finite real number >= 0."""
    v = real(func, name, value)
    if not (math.isfinite(v) and v >= 0.0):
        raise ValueError(f"{func}: {name} must be a finite number >= 0, got {show(value)}")
    return v


def equal_lengths(func, names, lengths):
    if len(set(lengths)) > 1:
        shown = ", ".join(f"{k}={n}" for k, n in zip(names, lengths))
        raise ValueError(f"{func}: {', '.join(names[:-1])} and {names[-1]} must have equal "
                         f"lengths, got {shown}")


def choice(func, name, value, allowed):
    if isinstance(value, str) and value in allowed:
        return value
    raise ValueError(f"{func}: {name} must be one of {', '.join(map(repr, allowed))}, "
                     f"got {show(value)}")


def warmup(func, value):
    """``warmup`` is None (keep every value) or "nan" (mask the warm-up bars)."""
    if value is None:
        return False
    if isinstance(value, str) and value == "nan":
        return True
    raise ValueError(f"{func}: warmup must be None or 'nan', got {show(value)}")
