import traceback

import numpy as np
import pytest

from conftest import bits_equal
from helpers import Sub, walk
from reference import range_filter as ref


def kestrun_entries(exc_info):
    """Names of the module's own traceback entries, outermost first."""
    return [f.name for f in traceback.extract_tb(exc_info.tb) if f.filename == "kestrun/kestrun_v1"]


def outcome(fn, *args):
    """The result, or the type and message of the exception raised."""
    try:
        return ("returned", fn(*args))
    except Exception as e:  # noqa: BLE001 - the exception is the outcome compared
        return ("raised", type(e), str(e))


def dot_windows(x, period):
    """np.dot of every window with the weights, as the definition states it."""
    weights = np.ones(period) / period
    return np.array([np.dot(x[i:i + period], weights) for i in range(x.shape[0] - period + 1)],
                    dtype=np.float64)


class NumpyNamespace:
    """Stands in for `np` in the module namespace: forwards to numpy and counts
    the calls of a few functions. Any caller then takes the namespace path."""

    counted = ("dot", "ones", "empty", "zeros", "vstack")

    def __init__(self):
        self.calls = dict.fromkeys(self.counted, 0)

    def __getattr__(self, name):
        attr = getattr(np, name)
        if name not in self.counted:
            return attr

        def counting(*args, **kwargs):
            self.calls[name] += 1
            return attr(*args, **kwargs)

        return counting


# Each layout returns an array holding the values `v` in another memory layout.
def strided(v, step):
    buf = np.full(v.shape[0] * abs(step), -1.0)
    view = buf[::step]
    view[:] = v
    return view


def unaligned(v, step=1):
    raw = np.zeros(v.shape[0] * step * 8 + 1, dtype=np.uint8)
    out = raw[1:].view(np.float64)[::step]
    out[:] = v
    assert not out.flags.aligned
    return out


def byte_stride(v, stride):
    raw = np.zeros(v.shape[0] * stride + 8, dtype=np.uint8)
    out = np.ndarray(v.shape, dtype=np.float64, buffer=raw, strides=(stride,))
    out[:] = v
    return out


def read_only(v):
    out = v.copy()
    out.flags.writeable = False
    return out


LAYOUTS = {
    "contiguous": lambda v: v.copy(),
    "step 2": lambda v: strided(v, 2),
    "step 3": lambda v: strided(v, 3),
    "reversed": lambda v: strided(v, -1),
    "reversed step 2": lambda v: strided(v, -2),
    "read-only": read_only,
    "unaligned": unaligned,
    "unaligned step 2": lambda v: unaligned(v, 2),
    "byte stride 12": lambda v: byte_stride(v, 12),
    "zero stride": lambda v: np.broadcast_to(v[:1], v.shape),
    "subclass": lambda v: v.copy().view(Sub),
}

PERIODS = [0, 1, 2, 3, 7, 16, 17, 20, 33]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("period", PERIODS + ["n", "n+1"])
def test_each_element_is_numpys_dot_of_its_window(kestrun_fresh, layout, period):
    x = LAYOUTS[layout](walk(120, seed=7, step=3.7))
    n = x.shape[0]
    p = {"n": n, "n+1": n + 1}.get(period, period)
    assert bits_equal(kestrun_fresh.ema(x, p), dot_windows(x, p))


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("period", [1, 2, 7, 20])
def test_direct_and_namespace_paths_agree(kestrun_fresh, layout, period):
    x = LAYOUTS[layout](walk(200, seed=3, step=3.7))
    direct = kestrun_fresh.ema(x, period)
    kestrun_fresh.np = NumpyNamespace()
    through_namespace = kestrun_fresh.ema(x, period)
    assert kestrun_fresh.np.calls["dot"] == x.shape[0] - period + 1
    assert bits_equal(direct, through_namespace)


@pytest.mark.parametrize("n", [0, 1, 2, 5, 10_000])
@pytest.mark.parametrize("period", [0, 1, 2, 3, 20, "n", "n+1"])
def test_matches_literal_version(kestrun_fresh, n, period):
    x = walk(n, seed=n, step=3.7)
    p = {"n": n, "n+1": n + 1}.get(period, period)
    assert bits_equal(outcome(kestrun_fresh.ema, x, p), outcome(ref.ema, x, p))


def test_worked_examples(kestrun_fresh):
    ema = kestrun_fresh.ema
    assert ema(np.array([1.0, 2.0, 3.0, 4.0]), 2).tolist() == [1.5, 2.5, 3.5]
    x = np.array([3.0, -0.0, np.inf, 1e300])
    assert bits_equal(ema(x, 1), x)
    assert bits_equal(ema(x, 0), np.zeros(5))
    assert ema(np.empty(0), 1).shape == (0,)
    assert ema(np.empty(0), 0).tolist() == [0.0]
    assert ema(x, 5).shape == (0,)


def test_nan_reaches_every_window_that_holds_it(kestrun_fresh):
    x = walk(40, seed=7, step=3.7)
    x[0] = np.nan
    x[17] = np.nan
    out = kestrun_fresh.ema(x, 5)
    assert bits_equal(out, dot_windows(x, 5))
    nan_at = set(np.flatnonzero(np.isnan(out)).tolist())
    assert nan_at == {0} | set(range(13, 18))


@pytest.mark.parametrize("period", [-1, "n+2", -(2**31)])
def test_out_of_range_periods_raise_numpys_error(kestrun_fresh, period):
    x = walk(10, seed=7, step=3.7)
    p = 12 if period == "n+2" else period
    with pytest.raises(ValueError) as exc:
        kestrun_fresh.ema(x, p)
    with pytest.raises(ValueError) as lit:
        ref.ema(x, p)
    assert str(exc.value) == str(lit.value) == "negative dimensions are not allowed"
    assert kestrun_entries(exc) == ["kestrun.ema"]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((np.zeros(3),), {}, TypeError, "ema() takes exactly 2 positional arguments (1 given)"),
        ((), {"x": np.zeros(3)}, TypeError, "ema() takes exactly 2 positional arguments (1 given)"),
        ((np.zeros(3), "2"), {}, TypeError, "an integer is required"),
        ((np.zeros(3), 2**40), {}, OverflowError, "value too large to convert to int"),
        ((None, 2), {}, TypeError,
         "Argument 'x' has incorrect type (expected numpy.ndarray, got NoneType)"),
        (([1.0, 2.0], 2), {}, TypeError,
         "Argument 'x' has incorrect type (expected numpy.ndarray, got list)"),
        ((np.zeros(3, np.float32), 2), {}, ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'float'"),
        ((np.zeros(3, np.int64), 2), {}, ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'long'"),
        ((np.zeros((3, 3)), 2), {}, ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ],
)
def test_argument_errors(kestrun_fresh, args, kwargs, error, message):
    with pytest.raises(error) as exc:
        kestrun_fresh.ema(*args, **kwargs)
    assert str(exc.value) == message
    assert kestrun_entries(exc) == ["kestrun.ema"]


def test_keywords_and_period_conversion(kestrun_fresh):
    x = walk(30, seed=7, step=3.7)
    expected = dot_windows(x, 2)
    assert bits_equal(kestrun_fresh.ema(period=2, x=x), expected)
    assert bits_equal(kestrun_fresh.ema(x, 2.9), expected)


def test_lengths_beyond_32_bits_are_refused(kestrun_fresh):
    x = np.broadcast_to(np.float64(1.0), (2**31,))
    with pytest.raises(OverflowError) as exc:
        kestrun_fresh.ema(x, 3)
    assert str(exc.value) == "len(x) (2147483648) does not fit in a 32-bit int"


def test_rebound_numpy_functions_are_used(kestrun_fresh):
    """With `np` rebound, the weights, the result and every dot product come
    from the namespace, in the order the definition gives."""
    seen = []

    class Recording(NumpyNamespace):
        def __getattr__(self, name):
            seen.append(name)
            return super().__getattr__(name)

    kestrun_fresh.np = Recording()
    x = walk(6, seed=7, step=3.7)
    out = kestrun_fresh.ema(x, 4)
    assert seen == ["ones", "float64", "empty", "float64", "dot", "dot", "dot"]
    assert bits_equal(out, dot_windows(x, 4))


def test_rebound_np_empty_must_give_a_float64_array(kestrun_fresh):
    fake = NumpyNamespace()
    fake.empty = lambda n, dtype: np.empty(n, dtype=np.float32)
    kestrun_fresh.np = fake
    with pytest.raises(ValueError) as exc:
        kestrun_fresh.ema(walk(6, seed=7, step=3.7), 2)
    assert str(exc.value) == "Buffer dtype mismatch, expected 'double' but got 'float'"
    fake.empty = lambda n, dtype: [0.0] * n
    with pytest.raises(TypeError) as exc:
        kestrun_fresh.ema(walk(6, seed=7, step=3.7), 2)
    assert str(exc.value) == "Cannot convert list to numpy.ndarray"


def test_rebound_np_empty_too_short_is_refused(kestrun_fresh):
    fake = NumpyNamespace()
    fake.empty = lambda n, dtype: np.empty(n - 1, dtype=dtype)
    kestrun_fresh.np = fake
    with pytest.raises(ValueError) as exc:
        kestrun_fresh.ema(walk(6, seed=7, step=3.7), 2)
    assert str(exc.value) == "result has 4 elements, fewer than the 5 windows of x"


@pytest.mark.parametrize("period", [10_001])
@pytest.mark.parametrize("layout", ["contiguous", "step 2", "reversed"])
def test_long_windows(kestrun_fresh, period, layout):
    """Windows long enough for the BLAS to split each sum across its threads."""
    x = LAYOUTS[layout](walk(10_600, seed=period, step=3.7))
    assert bits_equal(kestrun_fresh.ema(x, period), dot_windows(x, period))


def test_window_error_does_not_grow_along_the_series(kestrun_fresh):
    """Each window is a fresh dot product: its error is that of one window's
    sum, in the last windows of a long series as in the first (a running sum's
    grows along the series, to about 10^3 ulp here)."""
    import math

    x = walk(200_000, 21, start=1e4, step=5.0)
    got = kestrun_fresh.ema(x, 20)
    for start in (0, got.shape[0] - 500):
        idx = np.arange(start, start + 500)
        exact = np.array([math.fsum(x[i:i + 20]) / 20 for i in idx])
        assert (np.abs(got[idx] - exact) / np.spacing(np.abs(exact))).max() <= 8
