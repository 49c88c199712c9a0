"""ewma and ema2: exact float32 recurrences over any layout."""
import numpy as np
import pytest

import kestrun
from conftest import bits_equal
from helpers import walk32
from reference import averages as ref

inf = np.inf
nan = np.nan


@pytest.mark.parametrize("n", [0, 1, 2, 3, 17, 1000])
@pytest.mark.parametrize("alpha", [0.0, 1e-3, 0.1, 2 / 3, 1.0, -0.5, 1.5, nan, inf])
def test_ewma_matches_reference(n, alpha):
    x = walk32(n, seed=1)
    assert bits_equal(kestrun.ewma(x, alpha), ref.ewma(x, alpha))


@pytest.mark.parametrize(
    "values, alpha, expected",
    [
        ([1.0, 2.0, 3.0], 1.0, [1.0, 2.0, 3.0]),
        ([1.0, inf, 3.0, 4.0], 1.0, [1.0, inf, nan, nan]),
        ([5.0, 6.0, 7.0], 0.0, [5.0, 5.0, 5.0]),
        ([5.0, inf, 7.0], 0.0, [5.0, nan, nan]),
        ([nan, 1.0, 2.0], 0.5, [nan, nan, nan]),
        ([1.0, nan, 2.0], 0.5, [1.0, nan, nan]),
        ([1.0, 2.0, 3.0], nan, [1.0, nan, nan]),
        ([1.0, inf, 2.0, -inf, 3.0], 0.5, [1.0, inf, inf, nan, nan]),
        ([3e38, -3e38], -1.0, [3e38, inf]),
    ],
)
def test_ewma_special_values(values, alpha, expected):
    got = kestrun.ewma(np.array(values, dtype=np.float32), alpha)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, np.array(expected, dtype=np.float32))


def layouts():
    base = walk32(301, seed=3)
    raw = np.zeros(4 * 300 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float32)
    unaligned[:] = base[:300]
    readonly = base.copy()
    readonly.flags.writeable = False
    return {
        "step-2": base[::2],
        "step-3": base[1::3],
        "reversed": base[::-1],
        "unaligned": unaligned,
        "read-only": readonly,
        "zero-stride": np.lib.stride_tricks.as_strided(base[:1], shape=(50,), strides=(0,)),
        "column": np.ascontiguousarray(np.stack([base, base * 2], axis=1))[:, 1],
    }


@pytest.mark.parametrize("layout", list(layouts()))
def test_layouts_read_through_strides(layout):
    x = layouts()[layout]
    assert bits_equal(kestrun.ewma(x, 0.3), ref.ewma(np.ascontiguousarray(x), 0.3))
    assert bits_equal(kestrun.ema2(x, 5), ref.ema2(np.ascontiguousarray(x), 5))


def test_ewma_result_is_new_and_input_untouched():
    x = walk32(10, seed=1)
    before = x.copy()
    out = kestrun.ewma(x, 0.5)
    assert out is not x and type(out) is np.ndarray and out.flags.c_contiguous
    assert bits_equal(x, before)


@pytest.mark.parametrize(
    "length, weight",
    [(1, 1.0), (0, 1.0), (-3, 1.0), (nan, 1.0), (2, 2 / 3), (9, 0.2), (inf, 0.0), (1.5, 0.8), (True, 1.0)],
)
def test_ema2_weight_rule(kestrun_fresh, length, weight):
    seen = []
    kestrun_fresh.ewma = lambda s, a: seen.append((s, a)) or "result"
    x = walk32(4, seed=1)
    assert kestrun_fresh.ema2(x, length) == "result"
    assert seen[0][0] is x and type(seen[0][1]) is float and seen[0][1] == weight


@pytest.mark.parametrize("length", [2, 9, 20.5, 200])
def test_ema2_equals_ewma_with_its_weight(length):
    x = walk32(500, seed=1)
    assert bits_equal(kestrun.ema2(x, length), kestrun.ewma(x, ref.ema2_weight(length)))


def test_ema2_reports_errors_of_ewma_with_both_entries(kestrun_fresh):
    def broken(s, a):
        raise KeyError("inner")

    kestrun_fresh.ewma = broken
    with pytest.raises(KeyError) as info:
        kestrun_fresh.ema2(walk32(3, seed=1), 3)
    names = [e.name for e in info.traceback]
    assert names[-2:] == ["kestrun.ema2", "broken"]


def test_ema2_missing_ewma_is_a_name_error(kestrun_fresh):
    del kestrun_fresh.ewma
    with pytest.raises(NameError, match=r"^name 'ewma' is not defined$"):
        kestrun_fresh.ema2(walk32(3, seed=1), 3)


def test_ewma_with_rebound_np_goes_through_it(kestrun_fresh):
    calls = []

    class FakeNp:
        float32 = np.float32

        @staticmethod
        def empty(n, dtype):
            calls.append((n, dtype))
            return np.empty(n, dtype)

    kestrun_fresh.np = FakeNp
    x = walk32(20, seed=1)
    assert bits_equal(kestrun_fresh.ewma(x, 0.25), ref.ewma(x, 0.25))
    assert calls == [(20, np.float32)] and type(calls[0][0]) is int


@pytest.mark.parametrize(
    "empty, error, message",
    [
        (lambda n, dtype: [0.0] * n, TypeError, "Cannot convert list to numpy.ndarray"),
        (lambda n, dtype: None, TypeError, "Cannot convert NoneType to numpy.ndarray"),
        (lambda n, dtype: np.empty(n, np.float64), ValueError,
         "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
        (lambda n, dtype: np.empty(n - 1, dtype), ValueError,
         "ewma_series has 2 elements, fewer than the 3 elements of series"),
    ],
)
def test_ewma_checks_what_np_empty_returns(kestrun_fresh, empty, error, message):
    class FakeNp:
        float32 = np.float32

    FakeNp.empty = staticmethod(empty)
    kestrun_fresh.np = FakeNp
    with pytest.raises(error) as info:
        kestrun_fresh.ewma(walk32(3, seed=1), 0.5)
    assert str(info.value) == message
    assert info.traceback[-1].name == "kestrun.ewma"


def test_ewma_refuses_read_only_result(kestrun_fresh):
    class FakeNp:
        float32 = np.float32

        @staticmethod
        def empty(n, dtype):
            a = np.empty(n, dtype)
            a.flags.writeable = False
            return a

    kestrun_fresh.np = FakeNp
    with pytest.raises(ValueError, match="read-only"):
        kestrun_fresh.ewma(walk32(3, seed=1), 0.5)
