import threading

import numpy as np
import pytest

from conftest import bits_equal, same_values
from reference import range_filter as ref
from test_ema import LAYOUTS, NumpyNamespace, kestrun_entries, outcome, walk

nan = np.nan


def with_nans(v, *at):
    v = v.copy()
    v[list(at)] = nan
    return v


# ---- range_size --------------------------------------------------------------


@pytest.mark.parametrize("n", [0, 1, 2, 7, 60, 10_000])
@pytest.mark.parametrize("period", [0, 1, 2, 3, 20, "n", "n+1", "n+2", -1])
@pytest.mark.parametrize("multiplier", [1.0, 3.5, -2.0, nan])
def test_range_size_matches_literal_version(kestrun_fresh, n, period, multiplier):
    arr = walk(n, seed=n + 1)
    p = {"n": n, "n+1": n + 1, "n+2": n + 2}.get(period, period)
    got = outcome(kestrun_fresh.range_size, arr, p, multiplier)
    assert bits_equal(got, outcome(ref.range_size, arr, p, multiplier))


@pytest.mark.parametrize(
    "arr",
    [with_nans(walk(80), 0), with_nans(walk(80), 30), with_nans(walk(80), 79), np.full(80, nan)],
    ids=["first", "inside", "last", "all"],
)
@pytest.mark.parametrize("period", [1, 2, 5])
def test_range_size_nan_in_series(kestrun_fresh, arr, period):
    assert bits_equal(kestrun_fresh.range_size(arr, period, 2.5), ref.range_size(arr, period, 2.5))


@pytest.mark.parametrize("layout", LAYOUTS)
def test_range_size_reads_any_layout(kestrun_fresh, layout):
    arr = LAYOUTS[layout](walk(300, seed=11))
    assert bits_equal(kestrun_fresh.range_size(arr, 7, 1.5), ref.range_size(arr, 7, 1.5))


def test_range_size_worked_examples(kestrun_fresh):
    arr = np.array([1.0, 2.0, 4.0, 7.0, 11.0])
    assert kestrun_fresh.range_size(arr, 1, 2.0).tolist() == [0.0, 2.0, 4.0, 6.0, 8.0]
    out = kestrun_fresh.range_size(arr, 2, 1.0)
    assert np.isnan(out[:3]).all()
    assert out[3:] == pytest.approx([1.5, 2.5])
    assert bits_equal(out, ref.range_size(arr, 2, 1.0))
    assert np.isnan(kestrun_fresh.range_size(walk(12), 5, 1.0)).all()  # n = 3p - 3
    assert np.isnan(kestrun_fresh.range_size(arr, 1, nan)).all()
    assert kestrun_fresh.range_size(np.empty(0), 1, 1.0).shape == (0,)


@pytest.mark.parametrize(
    "n, period, entries",
    [
        (11, 5, ["kestrun.range_size", "kestrun.ema"]),  # second window too long
        (2, 5, ["kestrun.range_size", "kestrun.ema"]),  # first window too long
        (0, 2, ["kestrun.range_size", "kestrun.ema"]),
        (10, 0, ["kestrun.range_size", "kestrun.ema"]),  # second window -1
        (10, -1, ["kestrun.range_size", "kestrun.ema"]),
        (10, 2**30 + 1, ["kestrun.range_size", "kestrun.ema"]),  # fails in ema first
    ],
)
def test_range_size_period_errors_come_from_numpy_inside_ema(kestrun_fresh, n, period, entries):
    with pytest.raises(ValueError) as exc:
        kestrun_fresh.range_size(walk(n), period, 1.0)
    assert str(exc.value) == "negative dimensions are not allowed"
    assert kestrun_entries(exc) == entries


class SizeRecorder:
    """`np` rebound: records the lengths asked of np.ones and np.empty and
    serves them without allocating (a length-1 array of ones stands in for
    long weights), so that the namespace path runs in its own order."""

    def __init__(self):
        self.asked = []

    def __getattr__(self, name):
        attr = getattr(np, name)
        if name not in ("ones", "empty"):
            return attr

        def recording(n, *args, **kwargs):
            self.asked.append((name, n))
            return attr(n if n < 1000 else 1, *args, **kwargs)
        return recording


def test_range_size_huge_period_fails_in_ema_with_np_rebound(kestrun_fresh):
    # with np rebound nothing is decided early: ema asks np.ones for the
    # period first and np.empty's error for the negative length follows, still
    # before range_size's own check of the second window's 32 bits
    recorder = SizeRecorder()
    kestrun_fresh.np = recorder
    period = 2**30 + 1
    with pytest.raises(ValueError) as exc:
        kestrun_fresh.range_size(walk(10), period, 1.0)
    assert str(exc.value) == "negative dimensions are not allowed"
    assert kestrun_entries(exc) == ["kestrun.range_size", "kestrun.ema"]
    assert recorder.asked == [("empty", 10), ("ones", period), ("empty", 10 - period + 1)]


HUGE = 2**31 - 1


@pytest.mark.parametrize(
    "call, entries",
    [
        (lambda k: k.ema(walk(64), 500_000_000), ["kestrun.ema"]),
        (lambda k: k.ema(walk(64), HUGE), ["kestrun.ema"]),
        (lambda k: k.ema(np.empty(0), HUGE), ["kestrun.ema"]),
        (lambda k: k.range_size(walk(64), 500_000_000, 1.0), ["kestrun.range_size", "kestrun.ema"]),
        (lambda k: k.range_size(walk(64), 2**30 + 1, 1.0), ["kestrun.range_size", "kestrun.ema"]),
        (lambda k: k.range_size(walk(64), HUGE, 1.0), ["kestrun.range_size", "kestrun.ema"]),
        (lambda k: k.dalvorex_swing(walk(64), 2**30 + 1, 1.0),
         ["kestrun.dalvorex_swing", "kestrun.range_size", "kestrun.ema"]),
        (lambda k: k.dalvorex_swing(walk(64), HUGE, 1.0),
         ["kestrun.dalvorex_swing", "kestrun.range_size", "kestrun.ema"]),
    ],
    ids=["ema-5e8", "ema-2**31-1", "ema-empty", "range_size-5e8", "range_size-2**30+1",
         "range_size-2**31-1", "dalvorex_swing-2**30+1", "dalvorex_swing-2**31-1"],
)
def test_huge_periods_fail_before_allocating(kestrun_fresh, call, entries):
    import tracemalloc

    tracemalloc.start()
    try:
        with pytest.raises(ValueError) as exc:
            call(kestrun_fresh)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(exc.value) == "negative dimensions are not allowed"
    assert kestrun_entries(exc) == entries
    assert peak < 1_000_000


@pytest.mark.parametrize("period, window", [(2**30, 2**31 - 1), (2**30 + 1, None), (-(2**30), None)])
def test_range_size_second_window_must_fit_32_bits(kestrun_fresh, period, window):
    windows = []

    def ema(x, p):
        windows.append(p)
        return x

    kestrun_fresh.ema = ema
    if window is None:
        with pytest.raises(OverflowError) as exc:
            kestrun_fresh.range_size(walk(5), period, 1.0)
        assert str(exc.value) == (
            f"range_period * 2 - 1 ({2 * period - 1}) does not fit in a 32-bit int")
        assert kestrun_entries(exc) == ["kestrun.range_size"]
        assert windows == [period]
    else:
        kestrun_fresh.range_size(walk(5), period, 1.0)
        assert windows == [period, window]


def test_range_size_calls_ema_through_the_namespace(kestrun_fresh):
    original = kestrun_fresh.ema
    calls = []

    def ema(x, p):
        calls.append((x.shape, type(p), p))
        return original(x, p)

    arr = walk(100)
    expected = kestrun_fresh.range_size(arr, 4, 3.0)
    kestrun_fresh.ema = ema
    assert bits_equal(kestrun_fresh.range_size(arr, 4, 3.0), expected)
    assert calls == [((100,), int, 4), ((97,), int, 7)]


@pytest.mark.parametrize(
    "returned, error, message",
    [
        ([1.0], TypeError, "Cannot convert list to numpy.ndarray"),
        (None, TypeError, "Cannot convert NoneType to numpy.ndarray"),
        (np.zeros((2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (np.zeros(3, np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
    ],
)
def test_range_size_validates_what_ema_returns(kestrun_fresh, returned, error, message):
    kestrun_fresh.ema = lambda x, p: returned
    with pytest.raises(error) as exc:
        kestrun_fresh.range_size(walk(10), 2, 1.0)
    assert str(exc.value) == message
    assert kestrun_entries(exc) == ["kestrun.range_size"]


def test_range_size_longer_second_average_fails_like_the_literal_version(kestrun_fresh, monkeypatch):
    def ema(x, p):
        return np.ones(x.shape[0] + 2)

    kestrun_fresh.ema = ema
    monkeypatch.setattr(ref, "ema", ema)
    arr = walk(10)
    got = outcome(kestrun_fresh.range_size, arr, 2, 1.0)
    assert got[0] == "raised" and got[1] is ValueError
    assert bits_equal(got, outcome(ref.range_size, arr, 2, 1.0))


def test_range_size_direct_and_namespace_paths_agree(kestrun_fresh):
    arr = walk(500, seed=5)
    direct = kestrun_fresh.range_size(arr, 6, 3.5)
    kestrun_fresh.np = NumpyNamespace()
    assert bits_equal(kestrun_fresh.range_size(arr, 6, 3.5), direct)
    assert kestrun_fresh.np.calls["dot"] == (500 - 6 + 1) + (500 - 6 + 1 - 11 + 1)


@pytest.mark.parametrize(
    "n, period",
    [(1, 1), (5, 1), (3, 2), (4, 2), (12, 5), (13, 5), (1000, 1), (1000, 20), (10_000, 200)],
)
@pytest.mark.parametrize("nans", [(), (0,), (3,), ("last",)])
def test_range_size_fused_smoothing_equals_two_ema_calls(kestrun_fresh, n, period, nans):
    arr = walk(n, seed=n)
    for at in nans:
        arr[-1 if at == "last" else min(at, n - 1)] = nan
    fused = kestrun_fresh.range_size(arr, period, 3.5)
    ema = kestrun_fresh.ema
    calls = []
    kestrun_fresh.ema = lambda x, p: calls.append(p) or ema(x, p)
    assert bits_equal(kestrun_fresh.range_size(arr, period, 3.5), fused)
    assert calls == [period, 2 * period - 1]


# ---- range_filter ------------------------------------------------------------

FILTER_EXAMPLES = [
    # (x, r, rows)
    ([10.0, 11, 12, 15, 14, 9], [2.0] * 6,
     [[0, 0, 10], [12, 8, 10], [12, 8, 10], [15, 11, 13], [15, 11, 13], [13, 9, 11]]),
    ([4.0], [1.0], [[0, 0, 4]]),
    ([5.0, 5.0], [1.0, 1.0], [[0, 0, 5], [6, 4, 5]]),  # x == prev: falling branch, stays
    ([5.0, nan, 7.0], [1.0, 1.0, 1.0], [[0, 0, 5], [6, 4, 5], [7, 5, 6]]),
    ([5.0, 9.0, 2.0], [nan, nan, nan], [[0, 0, 5], [nan, nan, 5], [nan, nan, 5]]),
    ([nan, 9.0, 2.0], [nan, nan, nan], [[0, 0, nan], [nan, nan, 0], [nan, nan, 0]]),
    ([nan, 9.0, 2.0], [1.0, 1.0, 1.0], [[0, 0, nan], [0, 0, nan], [0, 0, nan]]),
    ([nan, 9.0, 2.0, 3.0], [1.0, 1.0, nan, 1.0], [[0, 0, nan], [0, 0, nan], [nan, nan, 0], [3, 1, 2]]),
]


@pytest.mark.parametrize("x, r, rows", FILTER_EXAMPLES)
def test_range_filter_examples(kestrun_fresh, x, r, rows):
    x, r = np.array(x), np.array(r)
    out = kestrun_fresh.range_filter(x, r)
    assert same_values(out, np.array(rows, dtype=np.float64))
    assert bits_equal(out, ref.range_filter(x, r))


def test_range_filter_empty(kestrun_fresh):
    out = kestrun_fresh.range_filter(np.empty(0), np.empty(0))
    assert out.shape == (0, 3) and out.dtype == np.float64


def ranges(n, kind):
    rng = np.random.default_rng(n)
    if kind == "constant":
        return np.full(n, 1.25)
    if kind == "random":
        return rng.uniform(0.0, 3.0, n)
    if kind == "signed":
        return rng.uniform(-1.0, 3.0, n)
    if kind == "sparse nan":
        return np.where(rng.uniform(size=n) < 0.1, nan, rng.uniform(0.0, 3.0, n))
    if kind == "range_size":
        return ref.range_size(walk(n, seed=n), 3, 2.0) if n >= 6 else np.full(n, nan)
    raise AssertionError(kind)


@pytest.mark.parametrize("n", [1, 2, 7, 10_000])
@pytest.mark.parametrize("kind", ["constant", "random", "signed", "sparse nan", "range_size"])
@pytest.mark.parametrize("x_nans", [(), (0,), ("inside",)])
def test_range_filter_matches_literal_version(kestrun_fresh, n, kind, x_nans):
    x = walk(n, seed=n + 2)
    for at in x_nans:
        x[n // 2 if at == "inside" else at] = nan
    r = ranges(n, kind)
    assert bits_equal(kestrun_fresh.range_filter(x, r), ref.range_filter(x, r))


@pytest.mark.parametrize("layout", LAYOUTS)
def test_range_filter_reads_any_layout(kestrun_fresh, layout):
    x = LAYOUTS[layout](walk(200, seed=8))
    r = LAYOUTS[layout](ranges(200, "sparse nan"))
    assert bits_equal(kestrun_fresh.range_filter(x, r), ref.range_filter(x, r))


def test_range_filter_longer_r_is_fine(kestrun_fresh):
    x, r = walk(20), ranges(30, "random")
    assert bits_equal(kestrun_fresh.range_filter(x, r), ref.range_filter(x, r[:20]))


def test_range_filter_shorter_r_is_refused(kestrun_fresh):
    with pytest.raises(ValueError) as exc:
        kestrun_fresh.range_filter(walk(6), np.ones(5))
    assert str(exc.value) == "range_filter() needs r at least as long as x (len(r) = 5, len(x) = 6)"
    assert kestrun_entries(exc) == ["kestrun.range_filter"]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((np.zeros(3),), {}, TypeError,
         "range_filter() takes exactly 2 positional arguments (1 given)"),
        ((None, np.zeros(3)), {}, TypeError,
         "Argument 'x' has incorrect type (expected numpy.ndarray, got NoneType)"),
        ((np.zeros(3), None), {}, TypeError,
         "Argument 'r' has incorrect type (expected numpy.ndarray, got NoneType)"),
        ((np.zeros(3), np.zeros(3, np.float32)), {}, ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'float'"),
        ((np.zeros(3), np.zeros(3)), {"x": np.zeros(3)}, TypeError,
         "range_filter() got multiple values for keyword argument 'x'"),
    ],
)
def test_range_filter_argument_errors(kestrun_fresh, args, kwargs, error, message):
    with pytest.raises(error) as exc:
        kestrun_fresh.range_filter(*args, **kwargs)
    assert str(exc.value) == message


def layout_of(a):
    """What a caller can see of an array's memory layout and ownership."""
    flags = ("C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED")
    base = a.base
    return (
        type(a), a.shape, a.strides, tuple(a.flags[f] for f in flags),
        None if base is None else (type(base), base.shape, base.strides,
                                   tuple(base.flags[f] for f in flags), base.base is None),
    )


@pytest.mark.parametrize("n", [0, 1, 2, 5, 1000])
def test_range_filter_result_is_the_transposed_stack(kestrun_fresh, n):
    x, r = walk(n), ranges(n, "random")
    out = kestrun_fresh.range_filter(x, r)
    literal = ref.range_filter(x, r)
    assert layout_of(out) == layout_of(literal)
    kestrun_fresh.np = NumpyNamespace()
    through_namespace = kestrun_fresh.range_filter(x, r)
    assert kestrun_fresh.np.calls["zeros"] == 3 and kestrun_fresh.np.calls["vstack"] == 1
    assert bits_equal(through_namespace, out)
    assert layout_of(through_namespace) == layout_of(out)


def test_range_filter_uses_the_namespace_vstack(kestrun_fresh):
    fake = NumpyNamespace()
    fake.vstack = lambda rows: np.array([list(map(len, rows))])
    kestrun_fresh.np = fake
    assert kestrun_fresh.range_filter(walk(4), np.ones(4)).tolist() == [[4], [4], [4]]


def test_range_filter_short_zeros_from_the_namespace_are_refused(kestrun_fresh):
    fake = NumpyNamespace()
    fake.zeros = lambda n, dtype: np.zeros(n - 1, dtype=dtype)
    kestrun_fresh.np = fake
    with pytest.raises(ValueError) as exc:
        kestrun_fresh.range_filter(walk(4), np.ones(4))
    assert str(exc.value) == "range_filt has 3 elements, fewer than the 4 elements of x"


def observe_partial_fill(kestrun, call, capture):
    """Runs `call` on another thread and looks, from this thread, at the first
    array the rebound np.<capture> handed out. Seeing it partly written (its
    element 1 set, its last element not yet) means this thread ran Python code
    while the other was inside the loop, which is only possible when that
    loop runs without the interpreter lock."""
    made = []
    fake = NumpyNamespace()

    def zeros(n, dtype):
        a = np.zeros(n, dtype=dtype)
        made.append(a)
        return a

    setattr(fake, capture, zeros)
    kestrun.np = fake
    for _attempt in range(20):
        made.clear()
        worker = threading.Thread(target=call)
        worker.start()
        seen = False
        while worker.is_alive() and not seen:
            if made:
                a = made[0]
                seen = a[1] != 0.0 and a[-1] == 0.0
        worker.join()
        if seen:
            return True
    return False


def test_range_filter_main_pass_lets_other_threads_run(kestrun_fresh):
    n = 4_000_000
    x = np.arange(1.0, n + 1.0)
    r = np.full(n, 0.5)
    assert observe_partial_fill(kestrun_fresh, lambda: kestrun_fresh.range_filter(x, r), "zeros")


def test_range_size_difference_loop_lets_other_threads_run(kestrun_fresh):
    n = 4_000_000
    arr = np.arange(1.0, n + 1.0)
    kestrun_fresh.ema = lambda a, p: a[:1]
    assert observe_partial_fill(kestrun_fresh, lambda: kestrun_fresh.range_size(arr, 2, 1.0), "empty")


def test_range_filter_in_threads_matches_one_thread(kestrun_fresh):
    x, r = walk(300_000, seed=4), ranges(300_000, "sparse nan")
    expected = kestrun_fresh.range_filter(x, r)
    results = [None] * 4

    def work(k):
        results[k] = kestrun_fresh.range_filter(x, r)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(bits_equal(res, expected) for res in results)


# ---- dalvorex_swing ----------------------------------------------------------


@pytest.mark.parametrize("n", [1, 2, 3, 12, 200, 10_000])
@pytest.mark.parametrize("period", [1, 2, 5, 20])
@pytest.mark.parametrize("multiplier", [3.5, nan])
def test_dalvorex_swing_matches_literal_version(kestrun_fresh, n, period, multiplier):
    arr = walk(n, seed=n + period)
    got = outcome(kestrun_fresh.dalvorex_swing, arr, period, multiplier)
    assert bits_equal(got, outcome(ref.dalvorex_swing, arr, period, multiplier))


def test_dalvorex_swing_is_range_filter_of_range_size(kestrun_fresh):
    arr = with_nans(walk(1000), 400)
    by_hand = kestrun_fresh.range_filter(arr, kestrun_fresh.range_size(arr, 20, 3.5))
    assert bits_equal(kestrun_fresh.dalvorex_swing(arr, 20, 3.5), by_hand)


@pytest.mark.parametrize("first", [7.0, nan])
def test_dalvorex_swing_all_nan_range(kestrun_fresh, first):
    arr = walk(12)
    arr[0] = first
    out = kestrun_fresh.dalvorex_swing(arr, 5, 1.0)  # n = 3p - 3
    assert same_values(out[0], np.array([0.0, 0.0, first]))
    assert np.isnan(out[1:, :2]).all()
    assert (out[1:, 2] == (0.0 if np.isnan(first) else first)).all()


def test_dalvorex_swing_too_short_series(kestrun_fresh):
    with pytest.raises(ValueError) as exc:
        kestrun_fresh.dalvorex_swing(walk(56), 20, 3.5)
    assert str(exc.value) == "negative dimensions are not allowed"
    assert kestrun_entries(exc) == ["kestrun.dalvorex_swing", "kestrun.range_size", "kestrun.ema"]


def test_dalvorex_swing_calls_both_through_the_namespace_with_new_objects(kestrun_fresh):
    size, filt = kestrun_fresh.range_size, kestrun_fresh.range_filter
    seen = []

    def range_size(arr, p, m):
        seen.append(("range_size", arr, p, m))
        return size(arr, p, m)

    def range_filter(x, r):
        seen.append(("range_filter", x, r))
        return filt(x, r)

    arr = walk(100)
    expected = kestrun_fresh.dalvorex_swing(arr, 4, 3.0)
    kestrun_fresh.range_size = range_size
    kestrun_fresh.range_filter = range_filter
    period, multiplier = np.int64(4), 3  # converted, then handed on as int and float
    assert bits_equal(kestrun_fresh.dalvorex_swing(arr, period, multiplier), expected)
    (_, arr1, p, m), (_, arr2, smrng) = seen
    assert arr1 is arr and arr2 is arr
    assert type(p) is int and p == 4 and type(m) is float and m == 3.0
    assert bits_equal(smrng, size(arr, 4, 3.0))


def test_dalvorex_swing_returns_what_range_filter_returns(kestrun_fresh):
    marker = object()
    kestrun_fresh.range_filter = lambda x, r: marker
    assert kestrun_fresh.dalvorex_swing(walk(10), 2, 1.0) is marker


@pytest.mark.parametrize(
    "returned, error, message, entries",
    [
        ([0.0] * 10, TypeError, "Cannot convert list to numpy.ndarray", ["kestrun.dalvorex_swing"]),
        (np.zeros(10, np.float32), ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'float'", ["kestrun.dalvorex_swing"]),
        (np.zeros(9), ValueError,
         "range_filter() needs r at least as long as x (len(r) = 9, len(x) = 10)",
         ["kestrun.dalvorex_swing", "kestrun.range_filter"]),
    ],
)
def test_dalvorex_swing_validates_the_range(kestrun_fresh, returned, error, message, entries):
    kestrun_fresh.range_size = lambda arr, p, m: returned
    with pytest.raises(error) as exc:
        kestrun_fresh.dalvorex_swing(walk(10), 2, 1.0)
    assert str(exc.value) == message
    assert kestrun_entries(exc) == entries


def test_dalvorex_swing_keywords_and_errors(kestrun_fresh):
    arr = walk(30)
    expected = kestrun_fresh.dalvorex_swing(arr, 2, 1.5)
    assert bits_equal(kestrun_fresh.dalvorex_swing(swing_multiplier=1.5, arr=arr, swing_period=2),
                      expected)
    with pytest.raises(TypeError) as exc:
        kestrun_fresh.dalvorex_swing(None, 2, 1.5)
    assert str(exc.value) == "Argument 'arr' has incorrect type (expected numpy.ndarray, got NoneType)"
    with pytest.raises(TypeError) as exc:
        kestrun_fresh.range_size(arr, 2, 1.5, 4)
    assert str(exc.value) == "range_size() takes exactly 3 positional arguments (4 given)"
