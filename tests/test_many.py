"""kestrun_many: every row of a batch call equals the kestrun call on that row."""
import os
import time
import warnings

import numpy as np
import pytest

import kestrun
import kestrun_many
from conftest import bits_equal
from helpers import recorded
from sample_calls import BATCH_NAMES, HALFTREND_KEYS, ROWS

# The scalar arguments of an ordinary call of each batch function.
SCALARS = {
    "ewma": (0.3,),
    "ema2": (7.0,),
    "tema3": (10.0,),
    "halftrend": (2, 2.0),
    "ema": (5,),
    "range_size": (4, 3.5),
    "range_filter": (),
    "dalvorex_swing": (4, 3.5),
}

# name -> (array parameters, element type, scalar arguments), from the table
FUNCS = {
    name: (tuple(p.name for p in ROWS[name].arrays), np.dtype(ROWS[name].arrays[0].dtype).type, SCALARS[name])
    for name in BATCH_NAMES
}


def universe(name, m, n, seed=0):
    """One 2-D array per array parameter of `name`, m symbols by n bars."""
    rng = np.random.default_rng(seed)
    params, dtype, _ = FUNCS[name]
    close = 100 + np.cumsum(rng.standard_normal((m, n)), axis=1)
    if name == "halftrend":
        high = close + rng.random((m, n))
        low = close - rng.random((m, n))
        arrays = [high, low, close, high - low]
    elif name == "range_filter":
        arrays = [close, np.abs(rng.standard_normal((m, n)))]
    else:
        arrays = [close]
    return [a.astype(dtype) for a in arrays]


def row_of(result, i):
    if isinstance(result, dict):
        return {k: v[i] for k, v in result.items()}
    return result[i]


def check_against_rows(name, arrays, **kw):
    """The batch result, or its error, against kestrun's call on every row."""
    scalars = FUNCS[name][2]
    m = len(arrays[0])
    expected, error = [], None
    for i in range(m):
        try:
            expected.append(getattr(kestrun, name)(*[a[i] for a in arrays], *scalars))
        except Exception as e:  # noqa: BLE001 - any kestrun error is the expected outcome
            error = (i, e)
            break
    if error is not None:
        with pytest.raises(type(error[1])) as info:
            getattr(kestrun_many, name)(*arrays, *scalars, **kw)
        assert str(info.value) == f"row {error[0]}: {error[1]}"
        assert type(info.value.__cause__) is type(error[1])
        assert str(info.value.__cause__) == str(error[1])
        return
    got = getattr(kestrun_many, name)(*arrays, *scalars, **kw)
    if isinstance(arrays[0], np.ndarray):
        if isinstance(got, dict):
            assert list(got) == HALFTREND_KEYS
            assert all(v.shape[0] == m for v in got.values())
        else:
            assert isinstance(got, np.ndarray) and got.shape[0] == m
        for i in range(m):
            want = expected[i]
            have = row_of(got, i)
            if isinstance(want, dict):
                assert all(bits_equal(have[k], want[k]) for k in want), (name, i)
            else:
                assert bits_equal(have, want), (name, i)
    else:
        assert isinstance(got, list) and len(got) == m
        for i in range(m):
            assert bits_equal(got[i], expected[i], same_type=True), (name, i)


def with_nans(arrays, seed=3):
    rng = np.random.default_rng(seed)
    out = []
    for a in arrays:
        a = a.copy()
        a[rng.random(a.shape) < 0.02] = np.nan
        a[1, :] = np.nan
        a[2, 0] = np.nan
        out.append(a)
    return out


def read_only(a):
    a.flags.writeable = False
    return a


def ragged(arrays, lengths):
    return [[a[i, :k] for i, k in enumerate(lengths)] for a in arrays]


# layout name -> (symbols, bars, transform of the C-contiguous 2-D arrays)
LAYOUTS = {
    "2d": (6, 300, lambda arrs: arrs),
    "one_row": (1, 300, lambda arrs: arrs),
    "no_rows": (0, 300, lambda arrs: arrs),
    "fortran_order": (5, 200, lambda arrs: [np.asfortranarray(a) for a in arrs]),
    "strided_rows": (4, 400, lambda arrs: [a[:, ::2] for a in arrs]),
    "reversed_rows": (4, 200, lambda arrs: [a[:, ::-1] for a in arrs]),
    "reversed_symbols": (4, 200, lambda arrs: [a[::-1] for a in arrs]),
    "read_only": (3, 100, lambda arrs: [read_only(a) for a in arrs]),
    "list": (5, 200, lambda arrs: [list(a) for a in arrs]),
    "tuple": (3, 200, lambda arrs: [tuple(a) for a in arrs]),
    "ragged": (6, 300, lambda arrs: ragged(arrs, [300, 17, 250, 12, 99, 160])),
    "ragged_strided": (4, 300, lambda arrs: [[a[0, ::3], a[1, ::-1], a[2, 5:200:7], a[3]] for a in arrs]),
    "nan": (5, 300, with_nans),
    "ragged_nan": (5, 300, lambda arrs: ragged(with_nans(arrs), [300, 40, 300, 250, 15])),
    "empty_rows": (3, 50, lambda arrs: ragged(arrs, [50, 0, 20])),
    "zero_bars": (3, 0, lambda arrs: arrs),
    "too_short_row": (3, 50, lambda arrs: ragged(arrs, [50, 50, 1])),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", FUNCS)
def test_batch_equals_rows(name, layout):
    m, n, transform = LAYOUTS[layout]
    check_against_rows(name, transform(universe(name, m, n)))


@pytest.mark.parametrize("name", FUNCS)
def test_threads_do_not_change_results(name):
    arrays = universe(name, 40, 2500, seed=7)
    scalars = FUNCS[name][2]
    fn = getattr(kestrun_many, name)
    one = fn(*arrays, *scalars, threads=1)
    for threads in (2, 8, None):
        many = fn(*arrays, *scalars, threads=threads)
        if isinstance(one, dict):
            assert all(bits_equal(many[k], one[k]) for k in one)
        else:
            assert bits_equal(many, one)


@pytest.mark.parametrize("name, form", [(name, "2d") for name in FUNCS] + [("tema3", "list"), ("halftrend", "list")])
def test_new_blocks_first_touched_on_several_threads(name, form):
    # Blocks of a megabyte or more that are new mappings (no kept block: the
    # engine has been idle past its release) have their pages faulted by the
    # pool's threads, a huge page each, before the rows are written: every
    # row is still kestrun's, and every bar of it written.
    arrays = universe(name, 64, 6000, seed=11)
    if form == "list":
        arrays = [list(a) for a in arrays]
    time.sleep(1.2)
    check_against_rows(name, arrays, threads=4)


@pytest.mark.parametrize("name", FUNCS)
def test_parameters_by_keyword(name):
    params, _, scalars = FUNCS[name]
    arrays = universe(name, 3, 60)
    names = params + {"ewma": ("alpha",), "ema2": ("length",), "tema3": ("length",),
                      "halftrend": ("amplitude", "channel_deviation"), "ema": ("period",),
                      "range_size": ("range_period", "range_multiplier"), "range_filter": (),
                      "dalvorex_swing": ("swing_period", "swing_multiplier")}[name]
    fn = getattr(kestrun_many, name)
    by_position = fn(*arrays, *scalars)
    by_keyword = fn(**dict(zip(names, [*arrays, *scalars])), threads=2)
    if isinstance(by_position, dict):
        assert all(bits_equal(by_keyword[k], by_position[k]) for k in by_position)
    else:
        assert bits_equal(by_keyword, by_position)


@pytest.mark.parametrize("name", [n for n in BATCH_NAMES if any(p.optional for p in ROWS[n].params)])
def test_batch_defaults_are_kestruns(name):
    # every parameter with a default left out, in both: each row equals
    # kestrun's own call of that row with its own defaults
    required = len([p for p in ROWS[name].scalars if not p.optional])
    scalars = SCALARS[name][:required]
    arrays = universe(name, 4, 300)
    got = getattr(kestrun_many, name)(*arrays, *scalars)
    for i in range(4):
        want = getattr(kestrun, name)(*[a[i] for a in arrays], *scalars)
        assert bits_equal(row_of(got, i), want), (name, i)


def test_halftrend_other_parameters():
    high, low, close, tr = universe("halftrend", 4, 300)
    for amplitude, cd in ((1, 0.5), (5, 3.0), (300, 1.0)):
        got = kestrun_many.halftrend(high, low, close, tr, amplitude, cd)
        for i in range(4):
            row = kestrun.halftrend(high[i], low[i], close[i], tr[i], amplitude, cd)
            assert all(bits_equal(got[k][i], row[k]) for k in row)


# ---- bad rows -----------------------------------------------------------------


def test_bad_row_names_the_row():
    arr = [np.linspace(1, 2, 50), np.linspace(1, 2, 50), np.linspace(1, 2, 5)]
    with pytest.raises(ValueError) as info:
        kestrun_many.range_size(arr, 4, 1.0)
    with pytest.raises(ValueError) as direct:
        kestrun.range_size(arr[2], 4, 1.0)
    assert str(info.value) == f"row 2: {direct.value}"
    assert isinstance(info.value.__cause__, ValueError)


@pytest.mark.parametrize("entry, error", [
    (np.zeros(10, np.float64), ValueError),        # wrong element type in one row
    (np.zeros((2, 5), np.float32), ValueError),    # a 2-D entry
    ([1.0, 2.0], TypeError),                       # not an array
    (None, TypeError),
])
def test_entry_kestrun_refuses(entry, error):
    good = np.ones(10, np.float32)
    with pytest.raises(error) as direct:
        kestrun.tema3(entry, 4.0)
    with pytest.raises(error) as info:
        kestrun_many.tema3([good, entry, good], 4.0)
    assert str(info.value) == f"row 1: {direct.value}"
    assert type(info.value.__cause__) is error


def test_first_bad_row_is_reported():
    high, low, close, tr = universe("halftrend", 4, 40)
    short = [low[0], low[1][:10], low[2][:5], low[3]]
    with pytest.raises(ValueError, match=r"^row 1: halftrend\(\) argument 'low' has 10 elements"):
        kestrun_many.halftrend(list(high), short, list(close), list(tr))


def test_halftrend_amplitude_beyond_the_bars_of_a_2d_universe():
    high, low, close, tr = universe("halftrend", 3, 10)
    with pytest.raises(ValueError, match=r"^row 0: halftrend\(\) argument 'amplitude' \(11\)"):
        kestrun_many.halftrend(high, low, close, tr, 11)


def test_longer_companion_rows_follow_kestrun():
    # kestrun accepts low, close, tr and r longer than the series they go with.
    high, low, close, tr = universe("halftrend", 3, 80)
    check_against_rows("halftrend", [list(high[:, :60]), list(low), list(close), list(tr[:, :60])])
    check_against_rows("halftrend", [high[:, :60], low, close, tr])
    x, r = universe("range_filter", 3, 80)
    check_against_rows("range_filter", [x[:, :50], r])
    check_against_rows("range_filter", [list(x), [r[0], r[1, :10], r[2]]])


# ---- wrong arguments ----------------------------------------------------------


@pytest.mark.parametrize("call, error, text", [
    (lambda: kestrun_many.tema3(np.zeros((3, 4)), 4.0), ValueError, "tema3() argument 'source'"),
    (lambda: kestrun_many.tema3(np.zeros(4, np.float32), 4.0), ValueError, "must be a 2-D array"),
    (lambda: kestrun_many.tema3(np.zeros((2, 2, 2), np.float32), 4.0), ValueError, "expected 2 dimensions, got 3"),
    (lambda: kestrun_many.ema(np.zeros((3, 4), np.float32), 2), ValueError, "Buffer dtype mismatch"),
    (lambda: kestrun_many.tema3("abc", 4.0), TypeError, "must be a 2-D numpy.ndarray or a list or tuple"),
    (lambda: kestrun_many.ewma(iter([np.zeros(3, np.float32)]), 0.5), TypeError, "not list_iterator"),
    (lambda: kestrun_many.ema(np.zeros((3, 4)), "2"), TypeError, "an integer is required"),
    (lambda: kestrun_many.ewma(np.zeros((3, 4), np.float32), "x"), TypeError, "must be real number"),
    (lambda: kestrun_many.range_filter(np.zeros((3, 4)), [np.zeros(4)] * 3), TypeError,
     "must both be 2-D arrays or both be sequences"),
    (lambda: kestrun_many.range_filter(np.zeros((3, 4)), np.zeros((2, 4))), ValueError,
     "different numbers of rows (3 and 2)"),
    (lambda: kestrun_many.ewma(np.zeros((3, 4), np.float32)), TypeError, "missing required argument 'alpha'"),
    (lambda: kestrun_many.ewma(np.zeros((3, 4), np.float32), 0.5, 1), TypeError, "at most 2 positional"),
    (lambda: kestrun_many.ewma(np.zeros((3, 4), np.float32), 0.5, alpha=1.0), TypeError, "multiple values"),
    (lambda: kestrun_many.ewma(np.zeros((3, 4), np.float32), 0.5, window=3), TypeError, "unexpected keyword"),
])
def test_wrong_arguments(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


@pytest.mark.parametrize("threads", [0, -1, False, 2 ** 70 * -1])
def test_threads_must_be_a_positive_int(threads):
    with pytest.raises(ValueError, match="threads must be a positive int"):
        kestrun_many.ewma(np.zeros((2, 4), np.float32), 0.5, threads=threads)


def test_many_threads_are_capped():
    a = universe("tema3", 8, 100)[0]
    assert bits_equal(kestrun_many.tema3(a, 5.0, threads=10 ** 6), kestrun_many.tema3(a, 5.0, threads=1))


# ---- rows off the fused path --------------------------------------------------


@pytest.mark.parametrize("name, make", [
    ("tema3", lambda a: a[0].__setitem__((1, 100), np.float32(np.inf))),
    ("tema3", lambda a: a[0].__setitem__((2, slice(30, 50)), np.r_[[-3e38] * 10, [3e38] * 10])),
    ("halftrend", lambda a: a[0].__setitem__((1, slice(30, 50)), np.r_[[-3e38] * 10, [3e38] * 10])),
    ("halftrend", lambda a: a[0].__setitem__((2, 40), np.float32(-np.inf))),
])
def test_rows_that_overflow_go_through_kestrun_with_its_warnings(name, make):
    arrays = universe(name, 4, 200)
    make(arrays)
    scalars = FUNCS[name][2]
    want, want_warnings = recorded(lambda: [getattr(kestrun, name)(*[a[i] for a in arrays], *scalars)
                                            for i in range(4)])
    assert want_warnings, "the case must make kestrun warn"
    for form in (lambda a: a, lambda a: list(a)):
        got, got_warnings = recorded(lambda: getattr(kestrun_many, name)(*[form(a) for a in arrays], *scalars))
        assert got_warnings == want_warnings
        for i in range(4):
            have = row_of(got, i) if isinstance(got, dict) or isinstance(got, np.ndarray) else got[i]
            if isinstance(want[i], dict):
                assert all(bits_equal(have[k], want[i][k]) for k in want[i])
            else:
                assert bits_equal(have, want[i])


@pytest.mark.parametrize("name", ["range_filter", "dalvorex_swing"])
@pytest.mark.parametrize("path", ["fused", "declined rows", "rebound"])
def test_three_series_results_are_one_block_per_series(kestrun_fresh, name, path):
    # The 2-D form stores each of the three series over all rows in one
    # C-contiguous (m, n) block; rows that go through kestrun are copied into
    # it at their own places.
    arrays = universe(name, 5, 120, seed=4)
    scalars = FUNCS[name][2]
    if path == "declined rows":
        # The scaling of the smoothed range overflows: kestrun's generic path.
        arrays[0][1, 30:40] = [0.0, 1.5e308] * 5
        arrays[0][3, 60:70] = [0.0, -1.5e308] * 5
    original = getattr(kestrun, name)
    want, _ = recorded(lambda: [original(*[a[i] for a in arrays], *scalars) for i in range(5)])
    if path == "rebound":
        setattr(kestrun_fresh, name, lambda *args: original(*args))
    got, _ = recorded(lambda: getattr(kestrun_many, name)(*arrays, *scalars))
    assert got.shape == (5, 120, 3)
    for k in range(3):
        assert got[..., k].flags.c_contiguous
    for i in range(5):
        assert bits_equal(got[i], want[i]), (name, path, i)


def test_warning_as_error_names_the_row():
    a = universe("tema3", 3, 50)[0]
    a[2, 10] = np.inf
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=r"^row 2: "):
            kestrun_many.tema3(a, 5.0)


def test_rounding_window_rows_go_through_kestrun():
    # Windows holding both zero signs, or NaNs of other bits, are settled by
    # NumPy's own reduction inside kestrun.
    high, low, close, tr = universe("halftrend", 3, 100)
    high[0, 10:12] = [0.0, -0.0]
    low[1, 20] = np.frombuffer(np.uint32(0x7fc00001).tobytes(), np.float32)[0]
    check_against_rows("halftrend", [high, low, close, tr])


class Marked(np.ndarray):
    pass


@pytest.mark.parametrize("name", FUNCS)
def test_subclass_rows(name):
    arrays = universe(name, 3, 80)
    rows = [[a[0], a[1].view(Marked), a[2]] for a in arrays]
    check_against_rows(name, rows)
    check_against_rows(name, [a.view(Marked) for a in arrays])


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_matrix_rows_are_what_kestrun_makes_of_them():
    # Rows of an np.matrix stay 2-D, which kestrun refuses.
    with pytest.raises(ValueError, match=r"^row 0: Buffer has wrong number of dimensions"):
        kestrun_many.ewma(np.asmatrix(np.ones((2, 5), np.float32)), 0.5)


# ---- the module and kestrun ---------------------------------------------------


def test_kestrun_namespace_is_untouched(kestrun_fresh):
    before = set(vars(kestrun_fresh))
    import importlib
    importlib.reload(kestrun_many)
    assert set(vars(kestrun_fresh)) == before
    assert not hasattr(kestrun_fresh, "many")


def test_rebound_kestrun_globals_reach_every_row(kestrun_fresh):
    a = universe("tema3", 3, 100)[0]
    kestrun_fresh.ema2 = lambda source, length: source * 2
    kestrun_fresh.ewma = lambda series, alpha: series * 2
    assert bits_equal(kestrun_many.tema3(a, 6.0), np.vstack([kestrun.tema3(row, 6.0) for row in a]))
    assert bits_equal(kestrun_many.ema2(a, 6.0), a * 2)
    assert bits_equal(kestrun_many.ewma(a, 0.3), a * 2)


def test_sequence_entries_are_independent_arrays():
    got = kestrun_many.ewma([np.ones(5, np.float32), np.ones(3, np.float32)], 0.5)
    got[0][:] = 7
    assert bits_equal(got[1], np.ones(3, np.float32))
    assert got[0].flags.writeable


def test_result_blocks_are_not_shared_between_live_results():
    # Blocks of a megabyte and more are recycled once their results are gone.
    a = universe("tema3", 300, 1200, seed=1)[0]
    b = universe("tema3", 300, 1200, seed=2)[0]
    first = kestrun_many.tema3(a, 8.0)
    kept = first.copy()
    second = kestrun_many.tema3(b, 8.0)
    assert bits_equal(first, kept)
    del first
    third = kestrun_many.tema3(a, 8.0)
    assert bits_equal(third, kept)
    assert bits_equal(second, np.vstack([kestrun.tema3(row, 8.0) for row in b]))
    rows = kestrun_many.dalvorex_swing(list(universe("dalvorex_swing", 200, 1000)[0]), 4, 3.5)
    del third, second
    assert all(r.shape == (1000, 3) and r.base is not None for r in rows)


class Raising(np.ndarray):
    error = KeyboardInterrupt

    def __mul__(self, other):
        raise self.error("from tr * 0.5")


@pytest.mark.parametrize("error, wrapped", [(KeyboardInterrupt, False), (SystemExit, False),
                                            (ZeroDivisionError, True)])
def test_errors_of_the_call_itself_are_not_wrapped(error, wrapped):
    # A subclass row takes kestrun's generic path, where tr * 0.5 runs its __mul__.
    high, low, close, tr = universe("halftrend", 2, 30)
    odd = tr[1].view(Raising)
    odd.error = error
    with pytest.raises(error) as info:
        kestrun_many.halftrend(list(high), list(low), list(close), [tr[0], odd])
    assert str(info.value) == ("row 1: from tr * 0.5" if wrapped else "from tr * 0.5")


def test_pool_works_in_a_forked_child():
    import os
    a = universe("tema3", 64, 2000)[0]
    want = kestrun_many.tema3(a, 5.0, threads=4)  # the parent's pool is running
    pid = os.fork()
    if pid == 0:
        ok = bits_equal(kestrun_many.tema3(a, 5.0, threads=4), want)
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def test_the_lock_is_released_for_the_universe():
    # Another Python thread keeps counting while a long single-thread batch runs.
    import sys
    import threading
    import time

    a = np.ones((4, 1_000_000), np.float32)
    turns = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            turns[0] += 1
            time.sleep(0)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    counter = threading.Thread(target=spin, daemon=True)
    counter.start()
    try:
        most = 0
        for _ in range(3):  # the counter thread may not be scheduled in time on a busy machine
            before = turns[0]
            kestrun_many.tema3(a, 5.0, threads=1)
            most = max(most, turns[0] - before)
            if most >= 20:
                break
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(old)
    assert most >= 20


def test_interpreter_exits_cleanly_with_a_batch_in_flight():
    import subprocess
    import sys
    code = (
        "import threading, time, numpy as np, kestrun_many\n"
        "a = np.ones((64, 100_000), np.float32)\n"
        "def loop():\n"
        "    while True:\n"
        "        kestrun_many.tema3(a, 5.0, threads=4)\n"
        "threading.Thread(target=loop, daemon=True).start()\n"
        "time.sleep(0.2)\n"
        "print('exiting')\n"
    )
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:  # threads still running at exit, as in test_exit
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "exiting\n"


# ---- halftrend rows in pairs -----------------------------------------------------
#
# halftrend's fused rows run two at a time, their tema3 chains in one loop,
# when both have the same length; a single row, a pair of two lengths and a
# row that declines run by themselves. Each row must still be kestrun's, with
# kestrun's warnings, whichever row of a pair declines and at which block.


def _nan(bits):
    return np.frombuffer(np.uint32(bits).tobytes(), np.float32)[0]


# (row, bar, value) put into `high` (h), `low` (l) or `tr` (t).
PAIR_SPECIALS = {
    "clean": [],
    "default NaN in one row": [("h", 1, 700, np.nan), ("l", 1, 701, np.nan)],
    "NaN in both rows of a pair": [("h", 0, 5, np.nan), ("l", 1, 1300, np.nan)],
    "zeros of one sign": [("l", 2, 600, -0.0), ("h", 3, 620, 0.0)],
    "both zero signs (declines)": [("h", 1, 1100, 0.0), ("h", 1, 1101, -0.0)],
    "other NaN (declines)": [("l", 0, 1400, _nan(0x7fc00001))],
    "inf in high, first block (declines)": [("h", 0, 30, np.inf)],
    "inf in tr, late block (declines)": [("t", 1, 1450, np.inf)],
    "both rows of a pair decline": [("h", 2, 10, np.inf), ("t", 3, 1200, np.inf)],
    "signalling NaN (declines)": [("h", 3, 900, _nan(0x7f800001))],
}


def _pair_rows(m, n, specials, seed=5):
    arrays = universe("halftrend", m, n, seed=seed)
    for which, row, bar, value in specials:
        if row < m and bar < n:
            arrays["hlct".index(which)][row, bar] = value
    return arrays


def _compare_rows(arrays, scalars, form=lambda a: a, **kw):
    m = len(arrays[0])
    want, want_warnings = recorded(lambda: [kestrun.halftrend(*[a[i] for a in arrays], *scalars) for i in range(m)])
    got, got_warnings = recorded(lambda: kestrun_many.halftrend(*[form(a) for a in arrays], *scalars, **kw))
    assert got_warnings == want_warnings
    for i in range(m):
        have = row_of(got, i) if isinstance(got, dict) else got[i]
        assert bits_equal(have, want[i]), i


@pytest.mark.parametrize("case", PAIR_SPECIALS)
@pytest.mark.parametrize("threads", [1, 3])
def test_halftrend_pairs_special_values(case, threads):
    arrays = _pair_rows(5, 1536, PAIR_SPECIALS[case])
    _compare_rows(arrays, (2, 2.0), threads=threads)
    _compare_rows(arrays, (2, 2.0), form=list, threads=threads)


# kestrun refuses an amplitude beyond the bars: such cases are left out.
@pytest.mark.parametrize("m, n, amplitude", [
    (m, n, amplitude)
    for m, n in [(1, 2), (2, 2), (2, 3), (2, 4), (3, 511), (2, 512), (4, 513), (7, 1025)]
    for amplitude in (1, 2, 40) if amplitude <= n])
def test_halftrend_pairs_lengths_and_amplitudes(m, n, amplitude):
    arrays = _pair_rows(m, n, [])
    _compare_rows(arrays, (amplitude, 1.5), threads=1)


def test_halftrend_pairs_of_ragged_rows():
    # Rows of one length pair up (the longest first), the others run alone;
    # one row of each length declines.
    lengths = [700, 1200, 700, 300, 1200, 5, 2, 3, 300, 700]
    arrays = universe("halftrend", len(lengths), max(lengths), seed=9)
    arrays[0][4, 1000] = np.inf
    arrays[1][2, 650] = _nan(0x7fc00002)
    rows = [[a[i, :n].copy() for i, n in enumerate(lengths)] for a in arrays]
    for threads in (1, 2):
        _compare_rows(rows, (2, 2.0), form=list, threads=threads)


def test_halftrend_pairs_of_strided_rows():
    arrays = universe("halftrend", 6, 2400, seed=2)
    views = [a[::-1, ::2] for a in arrays]
    _compare_rows(views, (3, 2.0), threads=1)
    fortran = [np.asfortranarray(a[:, :900]) for a in arrays]
    _compare_rows(fortran, (2, 2.0), threads=1)


# ---- tema3 over long rows in time segments ------------------------------------
#
# With several threads and more of tema3's lock-step groups than threads,
# groups of long rows of one length (16384 bars or more) run segment by
# segment, in multiples of 2048 bars for the lengths here, each segment
# continuing from the averages its group's previous one left, on whichever
# thread is free. Every row must still be kestrun's, with kestrun's
# warnings: special values just before, at and after a segment's edge,
# rows that decline in a late segment only, and layouts whose rows lie
# apart or run backwards.

# a segment edge (and a multiple of every other) for every length here
SEGMENT_BARS = 8192

# (row, bar, value)
SEGMENT_SPECIALS = {
    "clean": [],
    "default NaN at the edges": [(0, SEGMENT_BARS - 1, np.nan), (1, SEGMENT_BARS, np.nan),
                                 (2, SEGMENT_BARS + 1, np.nan), (3, 2 * SEGMENT_BARS, np.nan)],
    "NaN payloads across an edge": [(4, SEGMENT_BARS - 2, _nan(0xffc00000)), (4, SEGMENT_BARS, _nan(0x7fc00123))],
    "signed zeros and subnormals": [(5, SEGMENT_BARS - 1, -0.0), (5, SEGMENT_BARS, 0.0), (6, SEGMENT_BARS, _nan(3)),
                                    (6, SEGMENT_BARS + 1, _nan(0x80000001))],
    "row of zeros": [(7, slice(None), -0.0)],
    "inf in the last segment (declines)": [(8, -1, np.inf)],
    "inf at an edge (declines)": [(9, SEGMENT_BARS, -np.inf), (10, SEGMENT_BARS - 1, np.inf)],
    "signalling NaN at an edge (declines)": [(11, SEGMENT_BARS, _nan(0x7f800001))],
    "overflowing result (declines)": [(12, 2 * SEGMENT_BARS + 3, 3e38), (12, 2 * SEGMENT_BARS + 4, -3e38)],
    "first bar special": [(13, 0, np.nan), (14, 0, np.inf)],
}


def _segment_rows(m, n, specials, seed=11):
    x = universe("tema3", m, n, seed=seed)[0]
    for row, bar, value in specials:
        x[row, bar] = value
    return x


def _compare_tema3_rows(rows, length, threads):
    want, want_warnings = recorded(lambda: [kestrun.tema3(r, length) for r in rows])
    got, got_warnings = recorded(lambda: kestrun_many.tema3(rows, length, threads=threads))
    assert got_warnings == want_warnings
    for i in range(len(rows)):
        assert bits_equal(got[i], want[i]), i


@pytest.mark.parametrize("case", SEGMENT_SPECIALS)
@pytest.mark.parametrize("threads", [2, 6])
def test_tema3_segments_special_values(case, threads):
    x = _segment_rows(100, 2 * SEGMENT_BARS + 700, SEGMENT_SPECIALS[case])
    for length in (10.0, 1.0):
        _compare_tema3_rows(x, length, threads)
    _compare_tema3_rows(list(x), 10.0, threads)


@pytest.mark.parametrize("layout", ["2d", "reversed", "strided", "fortran", "mixed views", "ragged"])
def test_tema3_segments_layouts(layout):
    x = _segment_rows(100, 3 * SEGMENT_BARS + 5, [(3, SEGMENT_BARS, np.nan), (6, 2 * SEGMENT_BARS + 1, np.inf)])
    rows = {
        "2d": lambda: x,
        "reversed": lambda: x[::-1, ::-1],
        "strided": lambda: _segment_rows(100, 4 * SEGMENT_BARS + 9, [(2, 2 * SEGMENT_BARS, -0.0)])[:, ::2],
        "fortran": lambda: np.asfortranarray(x),
        "mixed views": lambda: [x[0], x[1, ::-1], np.ascontiguousarray(x[2]), x[3, :]] * 25,
        # rows of several lengths: the groups run whole, as for short rows
        "ragged": lambda: [x[k, : 2 * SEGMENT_BARS + 100 * (k % 3)] for k in range(len(x))],
    }[layout]()
    for threads in (3, 6):
        for length in (10.0, 4.0, float("inf"), float("nan")):
            _compare_tema3_rows(rows, length, threads)


# Rows and threads such that there are more groups than threads, a group
# with empty lanes among them (97, 101 rows); the shortest rows split, rows
# of two segments and a bar, of nearly three.
@pytest.mark.parametrize("m, threads", [(33, 2), (49, 3), (97, 6), (100, 6), (101, 6), (128, 6), (200, 6)])
def test_tema3_segments_group_sizes(m, threads):
    for n in (2 * SEGMENT_BARS, 2 * SEGMENT_BARS + 1, 3 * SEGMENT_BARS - 1):
        x = _segment_rows(m, n, [(m // 2, n - 1, np.nan), (m - 1, SEGMENT_BARS, np.inf)])
        _compare_tema3_rows(x, 10.0, threads)
    split, split_warnings = recorded(lambda: kestrun_many.tema3(x, 10.0, threads=threads))
    whole, whole_warnings = recorded(lambda: kestrun_many.tema3(x, 10.0, threads=1))
    assert bits_equal(split, whole) and split_warnings == whole_warnings
