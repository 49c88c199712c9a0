import traceback
import warnings

import numpy as np
import pytest

import kestrun
from conftest import bits_equal
from helpers import recorded, walk32
from reference import averages
from reference import halftrend as ref

F32 = np.float32


def with_values(a, changes):
    a = a.copy()
    for i, v in changes.items():
        a[i] = v
    return a


@pytest.fixture
def generic_tema3(kestrun_fresh):
    """tema3 forced onto the generic path: ema2 rebound to a thin wrapper of itself."""
    original = kestrun_fresh.ema2
    calls = []

    def ema2(source, length):
        calls.append(length)
        return original(source, length)

    def run(*args):
        calls.clear()
        kestrun_fresh.ema2 = ema2
        try:
            r = kestrun_fresh.tema3(*args)
        finally:
            kestrun_fresh.ema2 = original
        assert len(calls) == 3
        return r

    return run


SERIES = {
    "empty": np.empty(0, F32),
    "one": np.array([3.5], F32),
    "two": np.array([1.0, -2.0], F32),
    "three": np.array([1.0, -2.0, 4.5], F32),
    "four": np.array([1.0, -2.0, 4.5, 0.25], F32),
    "walk100": walk32(100, 1),
    "walk3000": walk32(3000, 2),
    "walk4097": walk32(4097, 20),
    "flat": np.full(50, 7.25, F32),
    "nan_at_0": with_values(walk32(20, 3), {0: np.nan}),
    "nan_at_7": with_values(walk32(20, 4), {7: np.nan}),
    "huge": np.array([3e38, -3e38, 3e38, 1.0], F32),
    "subnormal": np.array([1e-45, 3e-39, -2e-40, 0.0, -0.0], F32),
}
LENGTHS = [2.0, 9.0, 4.5, 1.0, 0.0, -3.0, np.nan, np.inf, 1.0000001]


@pytest.mark.parametrize("name", SERIES)
@pytest.mark.parametrize("length", LENGTHS)
def test_matches_reference(name, length):
    s = SERIES[name]
    expected, expected_warnings = recorded(ref.tema3, s, length)
    got, got_warnings = recorded(kestrun.tema3, s, length)
    assert bits_equal(got, expected)
    assert got_warnings == expected_warnings


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
@pytest.mark.parametrize("name", SERIES)
@pytest.mark.parametrize("length", [2.0, 4.5, 1.0, np.inf])
def test_fused_equals_generic(generic_tema3, name, length):
    s = SERIES[name]
    fused = kestrun.tema3(s, length)
    assert bits_equal(generic_tema3(s, length), fused)


@pytest.mark.parametrize(
    "series",
    [
        with_values(walk32(30, 5), {9: np.inf}),
        with_values(walk32(30, 6), {0: -np.inf}),
        np.array([1.0, 2.0, np.inf, -np.inf, 5.0], F32),
        # In a later block than the first: the fused pass has written results by then.
        with_values(walk32(6000, 21), {4500: np.inf}),
        # Finite averages whose difference overflows.
        np.array([3e38, -3e38, 3e38, -3e38], F32),
        # A signalling NaN copied into all three averages at element 0.
        np.array([0x7F800001, 0x3F800000, 0x40000000], np.uint32).view(F32),
    ],
    ids=["inf", "minus_inf_first", "both_infs", "late_inf", "overflow", "signalling_nan"],
)
def test_floating_point_conditions_warn_as_numpy_does(series):
    expected, expected_warnings = recorded(ref.tema3, series, 4.0)
    got, got_warnings = recorded(kestrun.tema3, series, 4.0)
    assert expected_warnings
    assert got_warnings == expected_warnings
    assert bits_equal(got, expected)


def test_floating_point_condition_raises_under_errstate():
    s = with_values(walk32(10, 7), {4: np.inf})
    with np.errstate(invalid="raise"):
        with pytest.raises(FloatingPointError, match="invalid value encountered in subtract"):
            kestrun.tema3(s, 3.0)


def test_nan_and_inf_propagate():
    s = with_values(walk32(12, 8), {5: np.nan})
    r = kestrun.tema3(s, 3.0)
    assert not np.isnan(r[:5]).any() and np.isnan(r[5:]).all()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = kestrun.tema3(with_values(walk32(12, 8), {5: np.inf}), 3.0)
    assert np.isnan(r[5:]).all()


def test_short_length_copies_finite_input():
    s = walk32(40, 9)
    for length in (1.0, 0.5, -2.0, np.nan):
        assert bits_equal(kestrun.tema3(s, length), s)


def test_layouts_and_keywords():
    base = walk32(301, 10)
    strided = base[::3]
    reversed_ = base[::-1]
    readonly = base.copy()
    readonly.flags.writeable = False
    for s in (strided, reversed_, readonly):
        assert bits_equal(kestrun.tema3(s, 5.0), ref.tema3(np.ascontiguousarray(s), 5.0))
    assert bits_equal(kestrun.tema3(source=base, length=5), kestrun.tema3(base, 5.0))
    assert bits_equal(kestrun.tema3(base, length=5), kestrun.tema3(base, 5.0))


def test_unaligned_input():
    raw = np.zeros(4 * 200 + 1, np.uint8)
    s = raw[1:].view(F32)
    s[:] = walk32(200, 11)
    assert not s.flags.aligned
    assert bits_equal(kestrun.tema3(s, 6.0), ref.tema3(s.copy(), 6.0))


def test_result_is_a_new_float32_array():
    s = walk32(10, 12)
    r = kestrun.tema3(s, 3)
    assert type(r) is np.ndarray and r.dtype == F32 and r.shape == (10,)
    assert r.flags.c_contiguous and r.flags.writeable and r.base is None


def test_subclass_input_takes_generic_path(kestrun_fresh):
    class Tagged(np.ndarray):
        pass

    calls = []
    original = kestrun_fresh.ema2

    def ema2(source, length):
        calls.append(type(source))
        return original(source, length)

    s = walk32(50, 13)
    expected = kestrun.tema3(s, 4.0)
    kestrun_fresh.ema2 = ema2
    got = kestrun_fresh.tema3(s.view(Tagged), 4.0)
    assert calls == [Tagged, np.ndarray, np.ndarray]
    assert bits_equal(np.asarray(got), expected)


def test_calls_ema2_three_times_through_the_namespace(kestrun_fresh):
    seen = []

    def ema2(source, length):
        seen.append((source.copy(), length, type(length)))
        return averages.ema2(source, length)

    kestrun_fresh.ema2 = ema2
    s = walk32(20, 14)
    r = kestrun_fresh.tema3(s, 5)
    assert [(l, t) for _, l, t in seen] == [(5.0, float)] * 3
    assert bits_equal(seen[0][0], s)
    assert bits_equal(seen[1][0], averages.ema2(s, 5.0))
    assert bits_equal(r, ref.tema3(s, 5.0))


def test_rebound_ewma_is_used(kestrun_fresh):
    kestrun_fresh.ewma = lambda series, alpha: np.full(series.shape[0], alpha, F32)
    r = kestrun_fresh.tema3(walk32(4, 15), 3.0)
    # Every average is 0.5, so 3 * (0.5 - 0.5) + 0.5.
    assert bits_equal(r, np.full(4, 0.5, F32))


@pytest.mark.parametrize(
    "returned, exc, message",
    [
        (lambda s: s.astype(np.float64), ValueError,
         "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
        (lambda s: None, TypeError, "Cannot convert NoneType to numpy.ndarray"),
        (lambda s: list(s), TypeError, "Cannot convert list to numpy.ndarray"),
        (lambda s: s.reshape(1, -1), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ],
    ids=["float64", "none", "list", "two_dims"],
)
def test_rebound_ema2_results_are_validated(kestrun_fresh, returned, exc, message):
    kestrun_fresh.ema2 = lambda source, length: returned(source)
    with pytest.raises(exc) as info:
        kestrun_fresh.tema3(walk32(5, 16), 3.0)
    assert str(info.value) == message


def test_shape_error_of_the_combination_propagates(kestrun_fresh):
    lengths = iter([5, 5, 4])
    kestrun_fresh.ema2 = lambda source, length: np.zeros(next(lengths), F32)
    with pytest.raises(ValueError, match="could not be broadcast"):
        kestrun_fresh.tema3(walk32(5, 17), 3.0)


def test_missing_ema2_is_a_name_error(kestrun_fresh):
    del kestrun_fresh.ema2
    with pytest.raises(NameError) as info:
        kestrun_fresh.tema3(walk32(5, 18), 3.0)
    assert str(info.value) == "name 'ema2' is not defined"


def test_exception_inside_ema2_gets_a_traceback_entry(kestrun_fresh):
    def ema2(source, length):
        raise KeyError("inner")

    kestrun_fresh.ema2 = ema2
    with pytest.raises(KeyError) as info:
        kestrun_fresh.tema3(walk32(5, 19), 3.0)
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["kestrun.tema3", "ema2"]


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((None, 3.0), TypeError,
         "Argument 'source' has incorrect type (expected numpy.ndarray, got NoneType)"),
        ((np.zeros(3), 3.0), ValueError,
         "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
        ((np.zeros((2, 2), F32), 3.0), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ((np.zeros(3, F32), "x"), TypeError, "must be real number, not str"),
        ((np.zeros(3, F32),), TypeError, "tema3() takes exactly 2 positional arguments (1 given)"),
    ],
    ids=["none", "float64", "two_dims", "length_str", "count"],
)
def test_argument_errors(args, exc, message):
    with pytest.raises(exc) as info:
        kestrun.tema3(*args)
    assert str(info.value) == message
