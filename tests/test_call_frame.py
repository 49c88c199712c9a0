"""Argument binding, conversions, array type tests, buffer checks, tracebacks."""
import builtins
import fractions
import sys

import numpy as np
import pytest

import kestrun
from helpers import IntSub, Sub

f32 = np.arange(5, dtype=np.float32)
f64 = np.arange(5, dtype=np.float64)


def message(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


class Str(str):
    pass


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: kestrun.ewma(f32), "ewma() takes exactly 2 positional arguments (1 given)"),
        (lambda: kestrun.ewma(), "ewma() takes exactly 2 positional arguments (0 given)"),
        (lambda: kestrun.ewma(f32, 1, 2), "ewma() takes exactly 2 positional arguments (3 given)"),
        (lambda: kestrun.ewma(f32, 1, 2, beta=1), "ewma() takes exactly 2 positional arguments (3 given)"),
        (lambda: kestrun.ewma(series=f32), "ewma() takes exactly 2 positional arguments (1 given)"),
        (lambda: kestrun.ewma(alpha=1), "ewma() takes exactly 2 positional arguments (0 given)"),
        (lambda: kestrun.ewma(f32, 1, beta=2), "ewma() got an unexpected keyword argument 'beta'"),
        (lambda: kestrun.ewma(f32, alpha=1, beta=2), "ewma() got an unexpected keyword argument 'beta'"),
        (lambda: kestrun.ewma(f32, series=f32, alpha=1),
         "ewma() got multiple values for keyword argument 'series'"),
        (lambda: kestrun.ewma(f32, 1, series=f32), "ewma() got multiple values for keyword argument 'series'"),
        (lambda: kestrun.ema2(f32, source=f32, length=1),
         "ema2() got multiple values for keyword argument 'source'"),
        (lambda: kestrun.ema2(f32), "ema2() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_binding_messages(call, expected):
    assert message(call) == (TypeError, expected)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"series": f32, "alpha": 0.5},
        {"alpha": 0.5, "series": f32},
        {Str("series"): f32, Str("alpha"): 0.5},
    ],
)
def test_keywords_bind_by_name_in_any_order(kwargs):
    np.testing.assert_array_equal(kestrun.ewma(**kwargs), kestrun.ewma(f32, 0.5))


@pytest.mark.parametrize(
    "nargs, expected",
    [
        (3, "halftrend() takes at least 4 positional arguments (3 given)"),
        (7, "halftrend() takes at most 6 positional arguments (7 given)"),
    ],
)
def test_optional_parameters_change_the_qualifier(nargs, expected):
    assert message(lambda: kestrun.halftrend(*([f32] * nargs))) == (TypeError, expected)


def test_missing_required_keyword_counts_its_position():
    assert message(lambda: kestrun.halftrend(f32, f32, close=f32, amplitude=1)) == (
        TypeError,
        "halftrend() takes at least 4 positional arguments (3 given)",
    )


class Real:
    def __float__(self):
        return 0.25


class Index:
    def __index__(self):
        return 1


@pytest.mark.parametrize("alpha", [0.25, 1, True, np.float32(0.25), np.float64(0.25), fractions.Fraction(1, 4),
                                   Real(), Index()])
def test_real_conversion_accepts_numbers(alpha):
    value = float(alpha) if not isinstance(alpha, Index) else 1.0
    np.testing.assert_array_equal(kestrun.ewma(f32, alpha), kestrun.ewma(f32, value))


@pytest.mark.parametrize(
    "alpha, expected",
    [
        ("x", "must be real number, not str"),
        (None, "must be real number, not NoneType"),
        (1j, "must be real number, not complex"),
    ],
)
def test_real_conversion_errors(alpha, expected):
    assert message(lambda: kestrun.ewma(f32, alpha)) == (TypeError, expected)


def test_scalar_conversion_comes_before_the_array_test():
    assert message(lambda: kestrun.ewma("a", "b")) == (TypeError, "must be real number, not str")


class GivesIntSub:
    def __int__(self):
        return IntSub(3)


class GivesFloat:
    def __int__(self):
        return 3.5


@pytest.mark.parametrize(
    "period, expected",
    [(2.9, 2), (-0.9, 0), (np.int64(3), 3), (True, 1), (IntSub(2), 2)],
)
def test_integer_conversion(period, expected):
    x = np.arange(6, dtype=np.float64)
    np.testing.assert_array_equal(kestrun.ema(x, period), kestrun.ema(x, expected))


@pytest.mark.parametrize(
    "period, error, expected",
    [
        ("2", TypeError, "an integer is required"),
        (Index(), TypeError, "an integer is required"),
        (GivesFloat(), TypeError, "__int__ returned non-int (type float)"),
        (2 ** 40, OverflowError, "value too large to convert to int"),
        (-(2 ** 31) - 1, OverflowError, "value too large to convert to int"),
        (2 ** 70, OverflowError, "Python int too large to convert to C long"),
    ],
)
def test_integer_conversion_errors(period, error, expected):
    assert message(lambda: kestrun.ema(f64, period)) == (error, expected)


def test_int_subclass_from_int_slot_warns_and_is_used():
    x = np.arange(6, dtype=np.float64)
    with pytest.warns(DeprecationWarning) as record:
        got = kestrun.ema(x, GivesIntSub())
    assert str(record[0].message) == (
        "__int__ returned non-int (type IntSub).  The ability to return an instance of a strict "
        "subclass of int is deprecated, and may be removed in a future version of Python."
    )
    np.testing.assert_array_equal(got, kestrun.ema(x, 3))


def test_int_slot_warning_as_error_fails_the_call():
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            kestrun.ema(f64, GivesIntSub())


@pytest.mark.parametrize(
    "series, expected",
    [
        ([1.0, 2.0], "Argument 'series' has incorrect type (expected numpy.ndarray, got list)"),
        (None, "Argument 'series' has incorrect type (expected numpy.ndarray, got NoneType)"),
        (memoryview(f32), "Argument 'series' has incorrect type (expected numpy.ndarray, got memoryview)"),
        (np.float32(1), "Argument 'series' has incorrect type (expected numpy.ndarray, got numpy.float32)"),
    ],
)
def test_array_type_test(series, expected):
    assert message(lambda: kestrun.ewma(series, 0.5)) == (TypeError, expected)


def test_array_subclass_is_accepted():
    np.testing.assert_array_equal(kestrun.ewma(f32.view(Sub), 0.5), kestrun.ewma(f32, 0.5))


def struct(fields, itemsize=None):
    spec = {"names": [f[0] for f in fields], "formats": [f[1] for f in fields]}
    if itemsize:
        spec["itemsize"] = itemsize
    return np.dtype(spec)


@pytest.mark.parametrize(
    "dtype, expected",
    [
        (np.float64, "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
        (np.int64, "Buffer dtype mismatch, expected 'float32_t' but got 'long'"),
        (np.int32, "Buffer dtype mismatch, expected 'float32_t' but got 'int'"),
        (np.uint32, "Buffer dtype mismatch, expected 'float32_t' but got 'unsigned int'"),
        (np.int16, "Buffer dtype mismatch, expected 'float32_t' but got 'short'"),
        (np.uint8, "Buffer dtype mismatch, expected 'float32_t' but got 'unsigned char'"),
        (np.int8, "Buffer dtype mismatch, expected 'float32_t' but got 'signed char'"),
        (np.bool_, "Buffer dtype mismatch, expected 'float32_t' but got 'bool'"),
        (np.longdouble, "Buffer dtype mismatch, expected 'float32_t' but got 'long double'"),
        (np.complex64, "Buffer dtype mismatch, expected 'float32_t' but got 'complex float'"),
        (np.complex128, "Buffer dtype mismatch, expected 'float32_t' but got 'complex double'"),
        (object, "Buffer dtype mismatch, expected 'float32_t' but got Python object"),
        ("S3", "Buffer dtype mismatch, expected 'float32_t' but got a string"),
        ("V8", "Buffer dtype mismatch, expected 'float32_t' but got end"),
        (np.float16, "Does not understand character buffer dtype format string ('e')"),
        ("U1", "Does not understand character buffer dtype format string ('w')"),
        (">f4", "Big-endian buffer not supported on little-endian compiler"),
        (struct([("a", "<f4"), ("b", "<f4")]), "Buffer dtype mismatch, expected end but got 'float'"),
        (struct([("a", "<f4")], itemsize=8), "Item size of buffer (8 bytes) does not match size of 'float32_t' (4 bytes)"),
        (np.dtype([("a", "<f4", (3,))]), "Expected 0 dimension(s), got 1"),
        (struct([("a", "<f8")]), "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
    ],
)
def test_buffer_format_messages(dtype, expected):
    arr = np.zeros(3, dtype=dtype)
    assert message(lambda: kestrun.ewma(arr, 0.5)) == (ValueError, expected)


def test_one_field_struct_of_the_element_type_is_accepted():
    arr = np.zeros(3, dtype=[("price", "<f4")])
    arr["price"] = [1, 2, 3]
    np.testing.assert_array_equal(kestrun.ewma(arr, 1.0), [1, 2, 3])


@pytest.mark.parametrize(
    "arr, expected",
    [
        (np.zeros((3, 3), np.float32), "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (np.zeros((), np.float32), "Buffer has wrong number of dimensions (expected 1, got 0)"),
    ],
)
def test_dimension_count(arr, expected):
    assert message(lambda: kestrun.ewma(arr, 0.5)) == (ValueError, expected)


def test_float64_path_names_double():
    assert message(lambda: kestrun.ema(f32, 2)) == (
        ValueError,
        "Buffer dtype mismatch, expected 'double' but got 'float'",
    )


def test_traceback_entry_names_the_function_and_file():
    with pytest.raises(ValueError) as info:
        kestrun.ewma(f64, 0.5)
    tb = info.value.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    assert code.co_name == "kestrun.ewma"
    assert code.co_filename == "kestrun/kestrun_v1"
    assert tb.tb_lineno > 0
    assert tb.tb_frame.f_globals is vars(kestrun)


def test_traceback_line_identifies_the_failing_statement():
    def last_line(call):
        with pytest.raises(Exception) as info:
            call()
        return info.traceback[-1].lineno

    binding = last_line(lambda: kestrun.ewma(f32))
    buffer = last_line(lambda: kestrun.ewma(f64, 0.5))
    assert binding != buffer
    assert last_line(lambda: kestrun.ewma(f64, 0.5)) == buffer


def test_lookups_happen_at_call_time(kestrun_fresh):
    original = kestrun_fresh.ewma
    kestrun_fresh.ewma = lambda s, a: ("rebound", a)
    assert kestrun_fresh.ema2(f32, 3) == ("rebound", 0.5)
    kestrun_fresh.ewma = original
    np.testing.assert_array_equal(kestrun_fresh.ema2(f32, 3), original(f32, 0.5))


def test_globals_fall_back_to_builtins(kestrun_fresh, monkeypatch):
    del kestrun_fresh.np
    with pytest.raises(NameError) as info:
        kestrun_fresh.ewma(f32, 0.5)
    assert str(info.value) == "name 'np' is not defined"
    monkeypatch.setattr(builtins, "np", np, raising=False)
    np.testing.assert_array_equal(kestrun_fresh.ewma(f32, 1.0), f32)


def test_calls_out_observe_the_recursion_limit(kestrun_fresh):
    kestrun_fresh.ewma = lambda s, a: kestrun_fresh.ema2(s, 3)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
            kestrun_fresh.ema2(f32, 3)
    finally:
        sys.setrecursionlimit(limit)
