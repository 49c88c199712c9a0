"""Inputs, argument stand-ins and small helpers shared by the test modules."""
import warnings

import numpy as np


def recorded(fn, *args, **kwargs):
    """Result of fn(*args, **kwargs) and the warnings it issued, as (category, text) pairs."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn(*args, **kwargs)
    return result, [(w.category, str(w.message)) for w in caught]


def walk(n, seed=0, *, start=100.0, step=1.0, columns=None, dtype=np.float64):
    """A random walk of n values from `start` with normal steps of scale
    `step`, rounded to `dtype` at the end; with `columns`, an (n, columns)
    array of independent walks."""
    rng = np.random.default_rng(seed)
    shape = n if columns is None else (n, columns)
    path = np.cumsum(rng.standard_normal(shape), axis=0)
    if step != 1.0:
        path = path * step
    if start:
        path = start + path
    return path.astype(dtype)


def walk32(n, seed=0, *, start=100.0, step=1.0, columns=None):
    """walk() rounded to float32, the element type of the float32 functions."""
    return walk(n, seed, start=start, step=step, columns=columns, dtype=np.float32)


class IntSlot:
    """Converts to int only through __int__."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __repr__(self):
        return f"IntSlot({self.value!r})"


class FloatSlot:
    """Converts to float only through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"FloatSlot({self.value!r})"


class IndexOnly:
    """Converts to int only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"IndexOnly({self.value!r})"


class IntSub(int):
    pass


class Sub(np.ndarray):
    pass
