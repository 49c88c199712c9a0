"""Window averages over contiguous and strided views. numpy.dot hands such a
window to the dot routine in place, whose loops for unit strides and for
other strides each sum in their own order; kestrun and kestrun_many compute
those windows many at a time where that gives the routine's bits. Every
element must be numpy.dot of its window on the same view, bit for bit: window
lengths on both sides of the loops' blocks, window counts around the blocks
the windows are computed in, values whose sums round differently in any other
order, and special values. Step 1 is the contiguous series."""
import warnings

import numpy as np
import pytest

import kestrun
import kestrun_many
from conftest import DOT_REPORTS, NO_DOT_REPORTS, bits_equal, saved_under_dot_models
from reference import range_filter as ref

# Around the blocks of 4 the loop sums in, and long windows.
PERIODS = [2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 16, 17, 20, 31, 32, 33, 49, 50, 51, 64, 65, 257]
NAN_A, NAN_B, NAN_NEG = np.array([0x7FF8000000000001, 0x7FF8000000000002, 0xFFF8000000000003],
                                 dtype=np.uint64).view(np.float64)


def dot_windows(x, period):
    """np.dot of every window with the weights, as the definition states it."""
    weights = np.ones(period) / period
    return np.array([np.dot(x[i:i + period], weights) for i in range(x.shape[0] - period + 1)],
                    dtype=np.float64)


def values(kind, n, seed):
    rng = np.random.default_rng(seed)
    if kind == "walk":
        return 100 + np.cumsum(rng.standard_normal(n))
    if kind == "scales":
        # Mantissas and exponents all over the range: partial sums round
        # differently in every order of summation.
        return rng.standard_normal(n) * 2.0 ** rng.integers(-60, 60, size=n)
    if kind == "tiny":
        # Subnormal products and sums, and signed zeros.
        x = rng.standard_normal(n) * 1e-305
        x[::7] = 0.0
        x[3::11] = -0.0
        return x
    if kind == "huge":
        return rng.standard_normal(n) * 1e305
    x = 100 + np.cumsum(rng.standard_normal(n))
    if kind == "specials":
        x[5], x[n // 2], x[n - 9] = np.nan, np.inf, -np.inf
    elif kind == "one payload":
        x[[4, 40, n - 3]] = NAN_A
    elif kind == "payloads":
        # NaNs of two kinds: which one a sum keeps depends on its operand order.
        x[10], x[11], x[n // 2] = NAN_A, NAN_B, NAN_NEG
    else:
        raise AssertionError(kind)
    return x


def strided(v, step):
    """`v` every `step` elements of a longer array, whose other elements are
    huge: a sum that read one of them would show it (step 1: `v` contiguous;
    a negative step reverses the buffer, which NumPy copies window by window)."""
    buf = np.full(v.shape[0] * abs(step), 2.0**900)
    out = buf[::step]
    out[:] = v
    return out


KINDS = ["walk", "scales", "tiny", "huge", "specials", "one payload", "payloads"]


@pytest.mark.parametrize("step", [1, 2, 3, 7, -1])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("period", PERIODS)
def test_each_window_is_numpys_dot_of_the_strided_view(period, kind, step):
    # 600 windows: a block of 512, then groups of 16 and the last few alone.
    x = strided(values(kind, period + 599, seed=period * 10 + step), step)
    with np.errstate(all="ignore"):
        assert bits_equal(kestrun.ema(x, period), dot_windows(x, period)), (period, kind, step)


@pytest.mark.parametrize("count", [1, 2, 3, 4, 15, 16, 17, 18, 511, 512, 513, 514, 515, 528, 529, 1100])
@pytest.mark.parametrize("step", [1, 2])
@pytest.mark.parametrize("period", [2, 5, 16, 50])
def test_window_counts_around_the_blocks(period, count, step):
    x = strided(values("scales", period + count - 1, seed=count), step)
    assert bits_equal(kestrun.ema(x, period), dot_windows(x, period)), (period, count)


@pytest.mark.parametrize("step", [1, 3, -1])
@pytest.mark.parametrize("period", [50, 9_999, 10_000, 10_001])
def test_long_series_and_long_windows(period, step):
    # 60 000 windows of 50 run in several blocks of the call; 10 000 is the
    # longest window the model is ever used for.
    n = 60_000 if period == 50 else period + 40
    x = strided(values("scales", n, seed=period), step)
    assert bits_equal(kestrun.ema(x, period), dot_windows(x, period))


@pytest.mark.parametrize("step", [1, 2, -1])
@pytest.mark.parametrize("where", ["two kinds in one stretch", "one kind per stretch", "kinds meeting"])
def test_nan_kinds_along_a_long_series(where, step):
    # The kinds of NaN are judged for a stretch of windows at a time: each
    # stretch, whether it holds one kind or several, must give numpy.dot's bits.
    x = values("walk", 12_000, seed=4)
    if where == "two kinds in one stretch":
        x[3000], x[3010] = NAN_A, NAN_NEG
    elif where == "one kind per stretch":
        x[[100, 900]] = NAN_A
        x[[5000, 5001]] = NAN_B
        x[[11_000]] = NAN_NEG
    else:
        x[2040], x[2060], x[4096] = NAN_A, NAN_B, NAN_NEG
    x = strided(x, step)
    for period in (20, 50):
        assert bits_equal(kestrun.ema(x, period), dot_windows(x, period)), (where, period)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("period", [1, 2, 3, 5, 14, 50, 700])
def test_range_size_averages_the_changes_as_numpys_dot(period, kind):
    # Both averages of the changes, the first in place of the changes and
    # over more windows than one chunk of the model.
    x = values(kind, 3 * period + 2500, seed=period + 1)
    with np.errstate(all="ignore"):
        assert bits_equal(kestrun.range_size(x, period, 3.5), ref.range_size(x, period, 3.5)), (period, kind)


@pytest.mark.parametrize("layout", ["every other column", "every third column", "fortran"])
@pytest.mark.parametrize("period", [2, 4, 7, 16, 33, 50])
def test_batch_rows_of_strided_universes(layout, period):
    base = np.stack([values(kind, 300, seed=i) for i, kind in enumerate(KINDS)])
    if layout == "fortran":
        x = np.asfortranarray(base)
    else:
        step = 2 if layout == "every other column" else 3
        x = np.full((base.shape[0], base.shape[1] * step), 2.0**900)[:, ::step]
        x[...] = base
    with np.errstate(all="ignore"):
        got = kestrun_many.ema(x, period, threads=2)
        for i in range(x.shape[0]):
            assert bits_equal(got[i], dot_windows(x[i], period)), (layout, period, KINDS[i])


@pytest.mark.skipif(not DOT_REPORTS, reason=NO_DOT_REPORTS)
@pytest.mark.parametrize("step", [1, 2])
def test_conditions_reported_as_the_loop_reports_them(step):
    x = strided(values("walk", 700, seed=3), step)
    x[100], x[103] = np.inf, -np.inf  # inf - inf in the windows that hold both
    with np.errstate(invalid="raise"):
        with pytest.raises(FloatingPointError):
            kestrun.ema(x, 20)
        with pytest.raises(FloatingPointError):
            kestrun_many.ema(np.stack([x, x]), 20)
    with np.errstate(invalid="warn"):
        with warnings.catch_warnings(record=True) as ours:
            warnings.simplefilter("always")
            got = kestrun.ema(x, 20)
        with warnings.catch_warnings(record=True) as loops:
            warnings.simplefilter("always")
            want = dot_windows(x, 20)
    assert bits_equal(got, want)
    assert len(ours) == len(loops) > 0
    assert [str(w.message) for w in ours] == [str(w.message) for w in loops]


def test_same_bits_with_the_routine_alone(tmp_path):
    script = (
        "import numpy as np, kestrun, kestrun_many, sys\n"
        "rng = np.random.default_rng(5)\n"
        "x = rng.standard_normal((6, 1400)) * 2.0 ** rng.integers(-40, 40, size=(6, 1400))\n"
        "v = x[:, ::2]\n"
        "out = [kestrun.ema(v[i], p) for i in range(6) for p in (2, 3, 4, 9, 16, 50, 67)]\n"
        "out += [kestrun.ema(x[i], p) for i in range(6) for p in (2, 3, 4, 9, 16, 50, 67)]\n"
        "out += [kestrun.range_size(x[i], p, 2.5) for i in range(6) for p in (1, 2, 3, 14, 50)]\n"
        "out += [kestrun_many.ema(v, p) for p in (4, 13, 50)]\n"
        "out += [kestrun_many.ema(np.asfortranarray(x), p) for p in (5, 20)]\n"
        "np.save(sys.argv[1], np.concatenate([o.ravel() for o in out]))\n")
    modelled, alone, scalar = saved_under_dot_models(tmp_path, script)
    assert bits_equal(modelled, alone)
    assert bits_equal(scalar, alone)
