"""kestrun_many's window averages (ema, range_size, dalvorex_swing), which run
many windows at a time where that gives numpy.dot's bits: every row equal to
kestrun's call on it, bit for bit, over window lengths on both sides of every
block boundary of the sum, and values whose sums round differently in any
other order."""
import numpy as np
import pytest

import kestrun
import kestrun_many
from conftest import DOT_REPORTS, NO_DOT_REPORTS, bits_equal, saved_under_dot_models

# Window lengths around the blocks of 16 the dot routine sums in, and long ones.
PERIODS = [2, 3, 7, 15, 16, 17, 20, 31, 32, 33, 39, 47, 48, 49, 63, 64, 65, 100, 257]


def values(kind, m, n, seed):
    rng = np.random.default_rng(seed)
    walk = 100 + np.cumsum(rng.standard_normal((m, n)), axis=1)
    if kind == "walk":
        return walk
    if kind == "scales":
        # Mantissas and exponents all over the range: partial sums round
        # differently in every order of summation.
        return rng.standard_normal((m, n)) * 2.0 ** rng.integers(-60, 60, size=(m, n))
    if kind == "tiny":
        # Subnormal products and sums, and signed zeros.
        x = rng.standard_normal((m, n)) * 1e-305
        x[:, ::7] = 0.0
        x[:, 3::11] = -0.0
        return x
    if kind == "huge":
        return rng.standard_normal((m, n)) * 1e305
    if kind in ("payloads", "signed payloads"):
        # NaNs of two kinds in one window: which one a sum keeps depends on
        # its operand order.
        second = 0xFFF8000000000002 if kind == "signed payloads" else 0x7FF8000000000002
        nans = np.array([0x7FF8000000000001, second], dtype=np.uint64).view(np.float64)
        x = walk.copy()
        x[0, 10], x[0, 11] = nans
        x[1, 30], x[1, 36] = nans[1], nans[0]
        x[2, 40] = nans[1]
        return x
    if kind == "specials":
        x = walk.copy()
        x[0, 5] = np.nan
        x[1, 9] = np.inf
        x[2, 4] = -np.inf
        return x
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["walk", "scales", "tiny", "huge", "specials", "payloads", "signed payloads"])
@pytest.mark.parametrize("period", PERIODS)
@pytest.mark.parametrize("fn", ["ema", "range_size", "dalvorex_swing"])
def test_rows_equal_kestrun(fn, period, kind):
    x = values(kind, 5, 3 * period + 90, seed=period)
    args = (period,) if fn == "ema" else (period, 3.5)
    with np.errstate(all="ignore"):
        got = getattr(kestrun_many, fn)(x, *args, threads=2)
        for i in range(len(x)):
            assert bits_equal(got[i], getattr(kestrun, fn)(x[i], *args)), (fn, period, kind, i)


@pytest.mark.parametrize("layout", ["strided", "fortran", "unaligned"])
def test_other_layouts_equal_kestrun(layout):
    base = values("scales", 6, 400, seed=1)
    if layout == "strided":
        x = np.repeat(base, 2, axis=1)[:, ::2]
    elif layout == "fortran":
        x = np.asfortranarray(base)
    else:
        raw = np.empty(base.size * 8 + 1, np.uint8)
        x = np.frombuffer(raw[1:].data, np.float64).reshape(base.shape)
        x[...] = base
    for fn, args in (("ema", (20,)), ("dalvorex_swing", (20, 3.5))):
        got = getattr(kestrun_many, fn)(x, *args)
        for i in range(len(x)):
            assert bits_equal(got[i], getattr(kestrun, fn)(x[i], *args)), (fn, layout, i)


@pytest.mark.skipif(not DOT_REPORTS, reason=NO_DOT_REPORTS)
def test_conditions_reported_as_the_loop_reports_them():
    x = values("walk", 4, 300, seed=2)
    x[2, 50] = np.inf
    x[2, 51] = -np.inf
    with np.errstate(all="raise"):
        with pytest.raises(FloatingPointError):
            kestrun.ema(x[2], 20)
        with pytest.raises(FloatingPointError):
            kestrun_many.ema(x, 20)


def test_same_bits_with_the_routine_alone(tmp_path):
    script = (
        "import numpy as np, kestrun_many, sys\n"
        "rng = np.random.default_rng(5)\n"
        "x = rng.standard_normal((8, 700)) * 2.0 ** rng.integers(-40, 40, size=(8, 700))\n"
        "out = [kestrun_many.dalvorex_swing(x, p, 3.5) for p in (2, 9, 16, 20, 33)]\n"
        "out += [kestrun_many.ema(x, p) for p in (15, 16, 17, 50, 64)]\n"
        "np.save(sys.argv[1], np.concatenate([o.ravel() for o in out]))\n")
    modelled, alone, scalar = saved_under_dot_models(tmp_path, script)
    assert bits_equal(modelled, alone)
    assert bits_equal(scalar, alone)
