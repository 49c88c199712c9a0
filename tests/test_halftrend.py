import traceback
import types

import numpy as np
import pytest

import kestrun
from conftest import bits_equal, nan_signs_mixed, same_bits_but_nan_signs
from helpers import recorded
from sample_calls import HALFTREND_KEYS, bars
from reference import halftrend as ref

F32 = np.float32
KEYS = HALFTREND_KEYS
NP_DEFAULT_INT = np.where(np.array([True]), 1, 0).dtype
EMPTY_REDUCTION = "zero-size array to reduction operation maximum which has no identity"


def f32_bits(*values):
    return np.array(values, np.uint32).view(F32)


def assert_same_result(got, expected, inputs=()):
    """Every result bit for bit; against the reference, NaN signs only where the
    `inputs` give the reference one NaN sign to propagate (see nan_signs_mixed)."""
    assert type(got) is dict and list(got) == KEYS
    same = same_bits_but_nan_signs if nan_signs_mixed(*inputs) else bits_equal
    for k in KEYS:
        assert same(got[k], expected[k]), k


@pytest.fixture
def generic(kestrun_fresh):
    """halftrend forced onto the generic path: tema3 rebound to a thin wrapper of itself."""
    original = kestrun_fresh.tema3
    calls = []

    def tema3(source, length):
        calls.append(length)
        return original(source, length)

    def run(*args, **kwargs):
        calls.clear()
        kestrun_fresh.tema3 = tema3
        try:
            r = kestrun_fresh.halftrend(*args, **kwargs)
        finally:
            kestrun_fresh.tema3 = original
        assert len(calls) == 2
        return r

    return run


@pytest.fixture
def captured(monkeypatch):
    """The working arrays of a call, made visible by recording np.empty_like and np.zeros.

    Clear the list right before the call: NumPy itself uses them too.
    Rebinding those two NumPy functions takes halftrend off its fused path, while
    np.max and np.min stay NumPy's, so the rolling extremes are still computed natively.
    """
    made = []
    for fn in ("empty_like", "zeros"):
        original = getattr(np, fn)

        def wrapper(*args, _original=original, **kwargs):
            a = _original(*args, **kwargs)
            made.append(a)
            return a

        monkeypatch.setattr(np, fn, wrapper)
    return made


# ---- exact results ----------------------------------------------------------------


@pytest.mark.parametrize(
    "n, amplitude",
    [(n, a) for n in (1, 2, 5, 60, 1500) for a in (1, 2, 3, 5) if a <= n],
)
@pytest.mark.parametrize("channel_deviation", [2.0, 0.5, 3.7])
def test_matches_reference(n, amplitude, channel_deviation):
    h, l, c, tr = bars(n, seed=n * 10 + amplitude)
    got = kestrun.halftrend(h, l, c, tr, amplitude, channel_deviation)
    assert_same_result(got, ref.halftrend(h, l, c, tr, amplitude, channel_deviation))


def _special(name):
    h, l, c, tr = bars(300, seed=hash(name) % 1000)
    if name == "nan_close":
        c[[3, 50, 51, 200]] = np.nan
    elif name == "nan_high":
        h[[0, 40, 41, 42, 150]] = np.nan
    elif name == "nan_low":
        l[[1, 77, 78, 250]] = np.nan
    elif name == "nan_tr":
        tr[[0, 10, 299]] = np.nan
    elif name == "nan_everywhere":
        for a, k in ((h, 20), (l, 21), (c, 22), (tr, 23)):
            a[k:k + 3] = np.nan
    elif name == "ties":
        h, l, c, tr = bars(300, seed=9, tick=0.5)
    elif name == "flat":
        h, l, c, tr = (np.full(300, v, F32) for v in (10.0, 10.0, 10.0, 0.0))
    elif name == "signed_zeros":
        rng = np.random.default_rng(3)
        h = np.where(rng.random(300) < 0.5, F32(-0.0), F32(0.0)).astype(F32)
        l = np.where(rng.random(300) < 0.5, F32(-0.0), F32(0.0)).astype(F32)
        c = np.where(rng.random(300) < 0.3, F32(1.0), F32(-1.0)).astype(F32)
        tr = np.where(rng.random(300) < 0.5, F32(-0.0), F32(0.0)).astype(F32)
    elif name == "nan_payloads":
        h[[5, 7, 60]] = f32_bits(0x7FC00001, 0xFFC00000, 0x7FC12345)
        l[[6, 8, 9]] = f32_bits(0xFFC00000, 0x7FC00000, 0x7FC00002)
    elif name == "signalling_nan":
        h[[12, 13]] = f32_bits(0x7F800001, 0x7FA00000)
        l[[30]] = f32_bits(0xFF800010)
    elif name == "infinities":
        h[[30, 31]] = np.inf
        l[[100]] = -np.inf
        c[[150]] = np.inf
    elif name == "inf_tr":
        tr[[40]] = np.inf
    elif name == "tiny_tr":
        tr[[0, 9]] = f32_bits(0x00000001, 0x00800001)
    elif name == "late_inf":
        # After the first blocks of the fused pass have been written.
        h, l, c, tr = bars(2600, seed=17)
        l[2500] = -np.inf
    return h, l, c, tr


SPECIAL = ["nan_close", "nan_high", "nan_low", "nan_tr", "nan_everywhere", "ties", "flat",
           "signed_zeros", "nan_payloads", "signalling_nan", "infinities", "inf_tr", "tiny_tr",
           "late_inf"]


@pytest.mark.parametrize("name", SPECIAL)
@pytest.mark.parametrize("amplitude", [1, 2, 5])
def test_special_values_match_reference(name, amplitude):
    h, l, c, tr = _special(name)
    expected, expected_warnings = recorded(ref.halftrend, h, l, c, tr, amplitude, 2.0)
    got, got_warnings = recorded(kestrun.halftrend, h, l, c, tr, amplitude, 2.0)
    assert_same_result(got, expected, (h, l, c, tr))
    assert got_warnings == expected_warnings


@pytest.mark.parametrize("channel_deviation", [np.nan, np.inf, -np.inf, 1e300, 1e-300, 0.0, -0.0, -2.5])
def test_channel_deviation_extremes(channel_deviation):
    h, l, c, tr = bars(80, seed=4)
    try:
        expected, expected_warnings = recorded(ref.halftrend, h, l, c, tr, 2, channel_deviation)
    except ValueError as e:  # NumPy 1.x: the product is float64
        with pytest.raises(ValueError) as info:
            kestrun.halftrend(h, l, c, tr, 2, channel_deviation)
        assert str(info.value) == str(e)
        return
    got, got_warnings = recorded(kestrun.halftrend, h, l, c, tr, 2, channel_deviation)
    assert_same_result(got, expected)
    assert got_warnings == expected_warnings


def test_floating_point_condition_raises_under_errstate():
    h, l, c, tr = bars(50, seed=5)
    tr[7] = 4.0
    for fn in (ref.halftrend, kestrun.halftrend):
        with np.errstate(over="raise"):
            with pytest.raises(FloatingPointError, match="overflow encountered in multiply"):
                fn(h, l, c, tr, 2, 3e38)


@pytest.mark.parametrize("name", ["walk", *SPECIAL])
@pytest.mark.parametrize("amplitude", [1, 3, 17])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_fused_equals_generic(generic, name, amplitude):
    h, l, c, tr = bars(2000, seed=amplitude) if name == "walk" else _special(name)
    fused = kestrun.halftrend(h, l, c, tr, amplitude, 1.5)
    assert_same_result(generic(h, l, c, tr, amplitude, 1.5), fused)


def test_layouts():
    h, l, c, tr = bars(900, seed=6)
    expected = {}
    layouts = {
        "strided": lambda a: a[::3],
        "reversed": lambda a: a[::-1][::3],
        "readonly": lambda a: _readonly(a[::3].copy()),
        "unaligned": lambda a: _unaligned(a[::3]),
    }
    # A zero stride: every bar reads the same element.
    same_tr = np.broadcast_to(F32(1.25), (300,))
    args = (h[::3].copy(), l[::3].copy(), c[::3].copy())
    assert_same_result(kestrun.halftrend(*args, same_tr, 3, 2.0),
                       ref.halftrend(*args, np.full(300, 1.25, F32), 3, 2.0))
    expected = ref.halftrend(*(a[::3].copy() for a in (h, l, c, tr)), 3, 2.0)
    for name, make in layouts.items():
        args = [make(a) for a in (h, l, c, tr)]
        if name == "reversed":
            expected_r = ref.halftrend(*(a.copy() for a in args), 3, 2.0)
            assert_same_result(kestrun.halftrend(*args, 3, 2.0), expected_r)
        else:
            assert_same_result(kestrun.halftrend(*args, 3, 2.0), expected)


def _readonly(a):
    a.flags.writeable = False
    return a


def _unaligned(a):
    raw = np.zeros(4 * a.size + 1, np.uint8)
    u = raw[1:].view(F32)
    u[:] = a
    assert not u.flags.aligned
    return u


def test_longer_low_close_tr_read_only_the_first_n():
    h, l, c, tr = bars(400, seed=7)
    n = 250
    got = kestrun.halftrend(h[:n], l, c, tr, 2, 2.0)
    assert_same_result(got, ref.halftrend(h[:n], l, c, tr, 2, 2.0))


def test_keywords_and_defaults():
    h, l, c, tr = bars(120, seed=8)
    expected = ref.halftrend(h, l, c, tr, 2, 2.0)
    assert_same_result(kestrun.halftrend(h, l, c, tr), expected)
    assert_same_result(kestrun.halftrend(tr=tr, close=c, low=l, high=h), expected)
    assert_same_result(kestrun.halftrend(h, l, c, tr, channel_deviation=2, amplitude=2.9), expected)


def test_subclass_inputs_take_the_literal_per_bar_path(kestrun_fresh):
    class Tagged(np.ndarray):
        pass

    h, l, c, tr = bars(150, seed=9)
    expected = ref.halftrend(h, l, c, tr, 3, 2.0)
    got = kestrun.halftrend(*(a.view(Tagged) for a in (h, l, c, tr)), 3, 2.0)
    assert list(got) == KEYS
    for k in KEYS:
        assert bits_equal(np.asarray(got[k]), expected[k]), k


def test_rebound_np_is_used_for_every_numpy_call(kestrun_fresh):
    used = set()

    class Proxy(types.ModuleType):
        def __getattr__(self, attr):
            used.add(attr)
            return getattr(np, attr)

    kestrun_fresh.np = Proxy("np")
    h, l, c, tr = _special("nan_payloads")
    got = kestrun_fresh.halftrend(h, l, c, tr, 4, 2.0)
    assert_same_result(got, ref.halftrend(h, l, c, tr, 4, 2.0))
    assert {"empty_like", "max", "min", "zeros", "int32", "float32", "where", "roll", "empty"} <= used


# ---- rolling extremes -------------------------------------------------------------


def _window_extremes(high, low, amplitude):
    n = high.shape[0]
    hp = np.empty(n, F32)
    lp = np.empty(n, F32)
    for i in range(n):
        s = max(0, i - amplitude + 1)
        hp[i] = np.float32(float(np.max(high[s:i + 1])))
        lp[i] = np.float32(float(np.min(low[s:i + 1])))
    return hp, lp


def _extreme_series(kind, n=400, seed=0):
    rng = np.random.default_rng(seed)
    values = {
        "mixed": np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0, 2.0], F32),
        "zeros": np.array([0.0, -0.0], F32),
        "zeros_negative": np.array([0.0, -0.0, -1.0, -0.5], F32),
        "zeros_positive": np.array([0.0, -0.0, 1.0, 0.5], F32),
        "payloads": f32_bits(0x7FC00000, 0xFFC00000, 0x7FC00001, 0x3F800000, 0x40000000, 0,
                             0x80000000),
        "signalling": f32_bits(0x7F800001, 0x7FC00000, 0x3F800000, 0x80000000, 0),
    }[kind]
    p = np.full(values.size, 1.0)
    if kind in ("mixed", "payloads", "signalling"):
        p[np.isnan(values)] = 0.05  # keep some windows free of NaN
    return rng.choice(values, size=n, p=p / p.sum()).astype(F32)


@pytest.mark.parametrize("kind", ["mixed", "zeros", "zeros_negative", "zeros_positive", "payloads",
                                  "signalling"])
@pytest.mark.parametrize("amplitude", [1, 2, 3, 5, 17, 70])
@pytest.mark.parametrize("step", [1, -2])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_rolling_extremes_equal_numpy(captured, kind, amplitude, step):
    high = _extreme_series(kind, seed=amplitude)[::step]
    low = _extreme_series(kind, seed=amplitude + 100)[::step]
    n = high.shape[0]
    close, tr = np.zeros(n, F32), np.ones(n, F32)
    captured.clear()
    kestrun.halftrend(high, low, close, tr, amplitude, 2.0)
    high_price, low_price = captured[0], captured[1]
    hp, lp = _window_extremes(high, low, amplitude)
    assert bits_equal(high_price, hp)
    assert bits_equal(low_price, lp)


# ---- state machine ----------------------------------------------------------------


@pytest.mark.parametrize("seed", range(6))
def test_state_machine_invariants(captured, seed):
    h, l, c, tr = bars(3000, seed=seed, tick=0.25 if seed % 2 else None)
    captured.clear()
    r = kestrun.halftrend(h, l, c, tr, 1 + seed % 4, 2.0)
    trend, next_trend = captured[2], captured[3]
    assert set(np.unique(trend)) <= {0, 1} and set(np.unique(next_trend)) <= {0, 1}
    assert not ((trend == 1) & (next_trend == 1)).any()
    turns_up = np.flatnonzero((trend[1:] == 0) & (trend[:-1] == 1)) + 1
    turns_down = np.flatnonzero((trend[1:] == 1) & (trend[:-1] == 0)) + 1
    assert turns_up.size and turns_down.size
    # Arrows and markers only at turns.
    assert set(np.flatnonzero(r["arrowUp"][1:]) + 1) <= set(turns_up)
    assert set(np.flatnonzero(r["arrowDown"][1:]) + 1) <= set(turns_down)
    assert set(np.flatnonzero(r["buy"][1:]) + 1) == set(turns_up)
    assert set(np.flatnonzero(r["sell"])) == set(turns_down)
    assert r["buy"][0] == (trend[-1] == 1)
    # The line continues across a turn.
    line = r["halftrend"]
    for i in np.concatenate([turns_up, turns_down]):
        assert line[i].tobytes() == line[i - 1].tobytes()
    # Bar 0.
    assert line[0] == l[0] and r["atrHigh"][0] == tr[0] and r["atrLow"][0] == tr[0]


def test_no_turn_keeps_the_line_at_the_first_low():
    n = 50
    high = np.linspace(100, 50, n).astype(F32)
    low = high - F32(1)
    close = low.copy()
    r = kestrun.halftrend(high, low, close, np.ones(n, F32), 2, 2.0)
    assert (r["halftrend"] == low[0]).all()
    assert not r["buy"].any() and not r["sell"].any()
    assert not r["arrowUp"].any() and not r["arrowDown"].any()


def test_single_bar():
    r = kestrun.halftrend(*(np.array([v], F32) for v in (2.0, 1.0, 1.5, 0.75)), 1)
    assert_same_result(r, {
        "halftrend": np.array([1.0], F32), "atrHigh": np.array([0.75], F32),
        "atrLow": np.array([0.75], F32), "arrowUp": np.zeros(1, F32),
        "arrowDown": np.zeros(1, F32), "buy": np.zeros(1, NP_DEFAULT_INT),
        "sell": np.zeros(1, NP_DEFAULT_INT),
    })


def test_result_arrays():
    r = kestrun.halftrend(*bars(40, seed=10))
    for k in KEYS:
        a = r[k]
        assert type(a) is np.ndarray and a.shape == (40,) and a.flags.c_contiguous
        assert a.flags.writeable and a.base is None
    for k in KEYS[:5]:
        assert r[k].dtype == F32
    for k in ("buy", "sell"):
        assert r[k].dtype == NP_DEFAULT_INT and r[k].dtype.char == NP_DEFAULT_INT.char


# ---- refused inputs ---------------------------------------------------------------


def _refusal_cases():
    h, l, c, tr = bars(10, seed=11)
    e = np.empty(0, F32)
    return [
        ("amplitude_negative", (h, l, c, tr, -1), ValueError,
         "halftrend() argument 'amplitude' must be at least 1 (got -1)"),
        ("amplitude_zero_no_bars", (e, e, e, e, 0), ValueError,
         "halftrend() argument 'amplitude' must be at least 1 (got 0)"),
        ("amplitude_beyond_bars", (h, l, c, tr, 11), ValueError,
         "halftrend() argument 'amplitude' (11) must not exceed the number of bars in 'high' (10)"),
        ("low_short", (h, l[:9], c, tr), ValueError,
         "halftrend() argument 'low' has 9 elements, fewer than the 10 bars of 'high'"),
        ("close_short", (h, l, c[:3], tr), ValueError,
         "halftrend() argument 'close' has 3 elements, fewer than the 10 bars of 'high'"),
        ("tr_short", (h, l, c, e), ValueError,
         "halftrend() argument 'tr' has 0 elements, fewer than the 10 bars of 'high'"),
        ("no_bars", (e, e, e, e), ValueError, EMPTY_REDUCTION),
        ("no_bars_amplitude_5", (e, e, e, e, 5), ValueError, EMPTY_REDUCTION),
        ("amplitude_zero", (h, l, c, tr, 0), ValueError, EMPTY_REDUCTION),
        ("high_none", (None, l, c, tr), TypeError,
         "Argument 'high' has incorrect type (expected numpy.ndarray, got NoneType)"),
        ("tr_none", (h, l, c, None), TypeError,
         "Argument 'tr' has incorrect type (expected numpy.ndarray, got NoneType)"),
        ("close_float64", (h, l, c.astype(np.float64), tr), ValueError,
         "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
        ("amplitude_str", (h, l, c, tr, "2"), TypeError, "an integer is required"),
        ("three_args", (h, l, c), TypeError,
         "halftrend() takes at least 4 positional arguments (3 given)"),
        ("seven_args", (h, l, c, tr, 2, 2.0, 0), TypeError,
         "halftrend() takes at most 6 positional arguments (7 given)"),
    ]


@pytest.mark.parametrize("case", _refusal_cases(), ids=lambda c: c[0])
def test_refused_before_anything_is_computed(kestrun_fresh, case):
    _, args, exc, message = case
    called = []
    kestrun_fresh.tema3 = lambda *a: called.append(a)
    with pytest.raises(exc) as info:
        kestrun_fresh.halftrend(*args)
    assert str(info.value) == message
    assert called == []
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == "kestrun.halftrend"


@pytest.mark.parametrize(
    "returned, exc, message",
    [
        (lambda s: s[:-1].copy(), ValueError,
         "tema3(high, 2 * amplitude) has 9 elements, fewer than the 10 bars"),
        (lambda s: s.astype(np.float64), ValueError,
         "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
        (lambda s: None, TypeError, "Cannot convert NoneType to numpy.ndarray"),
    ],
    ids=["short", "float64", "none"],
)
def test_rebound_tema3_results_are_validated(kestrun_fresh, returned, exc, message):
    kestrun_fresh.tema3 = lambda source, length: returned(source)
    with pytest.raises(exc) as info:
        kestrun_fresh.halftrend(*bars(10, seed=12))
    assert str(info.value) == message


def test_tema3_receives_the_arrays_and_twice_the_amplitude(kestrun_fresh):
    seen = []
    original = kestrun_fresh.tema3

    def tema3(source, length):
        seen.append((source, length, type(length)))
        return original(source, length)

    kestrun_fresh.tema3 = tema3
    h, l, c, tr = bars(30, seed=13)
    kestrun_fresh.halftrend(h, l, c, tr, 3)
    assert [(s is a, n, t) for (s, n, t), a in zip(seen, (h, l))] == [(True, 6, int), (True, 6, int)]


def test_missing_tema3_is_a_name_error(kestrun_fresh):
    del kestrun_fresh.tema3
    with pytest.raises(NameError) as info:
        kestrun_fresh.halftrend(*bars(10, seed=14))
    assert str(info.value) == "name 'tema3' is not defined"


def test_exception_inside_tema3_gets_a_traceback_entry(kestrun_fresh):
    def tema3(source, length):
        raise KeyError("inner")

    kestrun_fresh.tema3 = tema3
    with pytest.raises(KeyError) as info:
        kestrun_fresh.halftrend(*bars(10, seed=15))
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["kestrun.halftrend", "tema3"]


# ---- the benchmark's numba peer -----------------------------------------------------


@pytest.mark.parametrize("n, amplitude, channel_deviation, tick",
                         [(1, 1, 2.0, None), (7, 2, 2.0, None), (3000, 1, 1.5, None),
                          (3000, 2, 2.0, 0.25), (5000, 3, 0.7, None), (5000, 17, 2.0, None)])
def test_numba_peer_is_bit_identical(n, amplitude, channel_deviation, tick):
    """The benchmark compares against this peer; it must compute the same thing."""
    pytest.importorskip("numba")
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "benchmarks"))
    try:
        from numba_halftrend import halftrend_numba
    finally:
        sys.path.pop(0)
    args = bars(n, seed=n + amplitude, tick=tick)
    expected = kestrun.halftrend(*args, amplitude, channel_deviation)
    assert_same_result(halftrend_numba(*args, amplitude, channel_deviation), expected)


def test_numba_rows_peer_is_bit_identical():
    pytest.importorskip("numba")
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "benchmarks"))
    try:
        from numba_halftrend import halftrend_rows
    finally:
        sys.path.pop(0)
    rows = [bars(700, seed=s) for s in range(3)]
    got = halftrend_rows(*(np.stack([r[k] for r in rows]) for k in range(4)), 3, 1.5)
    for i, r in enumerate(rows):
        assert_same_result({k: got[k][i] for k in KEYS}, kestrun.halftrend(*r, 3, 1.5))


# ---- fused path against the generic path, over blocks, layouts and windows ------------


def _fused_case(name, n):
    """Inputs long enough to span many of the fused kernel's blocks."""
    h, l, c, tr = bars(n, seed=len(name) * 7 + n)
    rng = np.random.default_rng(n)
    late = rng.choice(np.arange(n // 2, n), size=6, replace=False)
    if name == "trending":
        drift = np.concatenate([np.linspace(0, 400, n // 2), np.linspace(400, 0, n - n // 2)])
        h, l, c = (a + drift.astype(F32) for a in (h, l, c))
    elif name == "nan_late":
        h[late[:2]] = np.nan
        l[late[2:4]] = np.nan
        c[late[4]] = np.nan
        tr[late[5]] = np.nan
    elif name == "ambiguous_late":
        # Windows NumPy alone settles: NaN payloads and both zero signs.
        h[late[:3]] = f32_bits(0x7FC00001, 0xFFC00000, 0x7FC12345)
        l[late[3:5]] = f32_bits(0x7FC00002, 0xFFC00000)
        zeros = rng.choice(n, size=n // 20, replace=False)
        l[zeros] = np.where(rng.random(zeros.size) < 0.5, F32(0.0), F32(-0.0))
        h[zeros[: zeros.size // 2]] = F32(-0.0)
    elif name == "specials_at_block_edges":
        # NaNs and both zero signs on the last bars of blocks, which the
        # windows of the next block's first bars reach.
        h[[511, 2047]] = np.nan
        l[1023] = np.nan
        l[1535], l[1536] = F32(-0.0), F32(0.0)
    elif name == "tema3_overflow":
        # tema3 overshoots a step: near the float32 limit the combination overflows.
        h[n // 4:] = F32(3.3e38)
    elif name == "inf_late":
        l[late[0]] = -np.inf
    elif name == "dev_overflow":
        tr[late[1]] = F32(3e38)
    elif name == "tiny_tr_late":
        tr[late[2]] = f32_bits(0x00000003)[0]
    return h, l, c, tr


FUSED_CASES = ["walk", "trending", "nan_late", "ambiguous_late", "specials_at_block_edges", "tema3_overflow",
               "inf_late", "dev_overflow", "tiny_tr_late"]
LAYOUTS = {
    "contiguous": lambda a: a,
    "strided": lambda a: np.repeat(a, 2)[::2],
    "reversed": lambda a: a[::-1].copy()[::-1],
}


@pytest.mark.parametrize("name", FUSED_CASES)
@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("amplitude", [1, 2, 5, 32, 33, 100, 1500])
def test_fused_equals_generic_with_warnings(generic, name, layout, amplitude):
    # 12000 bars: more than one block, and enough for the loop without the lock.
    args = [LAYOUTS[layout](a) for a in _fused_case(name, 12000)]
    channel_deviation = 3.0 if name == "dev_overflow" else 1.5
    fused, fused_warnings = recorded(kestrun.halftrend, *args, amplitude, channel_deviation)
    expected, expected_warnings = recorded(generic, *args, amplitude, channel_deviation)
    assert_same_result(fused, expected)
    assert fused_warnings == expected_warnings
    if name in ("tema3_overflow", "inf_late", "dev_overflow"):
        assert expected_warnings


@pytest.mark.parametrize("n", [511, 512, 513, 1025, 1026, 1537, 1538, 8191, 8192])
@pytest.mark.parametrize("amplitude", [1, 3, 40])
def test_fused_equals_generic_at_block_edges(generic, n, amplitude):
    args = bars(n, seed=n + amplitude, tick=0.25)
    assert_same_result(kestrun.halftrend(*args, amplitude, 2.0), generic(*args, amplitude, 2.0))
