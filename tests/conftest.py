import numpy as np
import pytest


def bits_equal(a, b):
    """Arrays equal bit for bit (dtype, shape and every bit of every element)."""
    a = np.asarray(a)
    b = np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    a = np.ascontiguousarray(a)
    b = np.ascontiguousarray(b)
    return a.tobytes() == b.tobytes()


def same_values(a, b):
    """Arrays equal with NaN equal to NaN, whatever its payload."""
    a = np.asarray(a)
    b = np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


@pytest.fixture
def kestrun_fresh():
    """The module, with every rebound attribute restored after the test."""
    import kestrun

    saved = dict(vars(kestrun))
    yield kestrun
    for k in list(vars(kestrun)):
        if k not in saved:
            delattr(kestrun, k)
    for k, v in saved.items():
        setattr(kestrun, k, v)
