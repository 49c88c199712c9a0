"""kestrun_many against the plain loop of kestrun calls, where the two could drift apart:
rebound names, floating-point reports, empty universes, the `threads` option, the
memory a dropped result leaves behind, and NaN bits."""
import os
import operator
import subprocess
import sys
import textwrap
import types
import warnings

import numpy as np
import pytest

import kestrun
import kestrun_many
from conftest import DOT_REPORTS, NO_DOT_REPORTS, bits_equal, nan_signs_mixed, same_bits_but_nan_signs
from helpers import IndexOnly
from test_many import FUNCS, Marked, row_of, universe


def loop(name, arrays, scalars):
    """The plain loop the batch call stands for, with kestrun looked up for every row."""
    return [getattr(kestrun, name)(*[a[i] for a in arrays], *scalars) for i in range(len(arrays[0]))]


def assert_rows(name, got, want, form):
    if form == "2d":
        rows = [row_of(got, i) for i in range(len(want))]
    else:
        assert isinstance(got, list) and len(got) == len(want)
        rows = got
    for i, (have, expected) in enumerate(zip(rows, want)):
        if isinstance(expected, dict):
            assert list(have) == list(expected), (name, i)
            assert all(bits_equal(have[k], expected[k]) for k in expected), (name, i)
        else:
            assert bits_equal(have, expected), (name, i)


def as_form(arrays, form):
    return arrays if form == "2d" else [list(a) for a in arrays]


# ---- one rule for rebound names ------------------------------------------------

def _halve(a):
    return a * np.asarray(0.5, a.dtype)


# batch function -> (kestrun name rebound, its stand-in); each stand-in returns
# the documented shape and dtype, so the 2-D form can hold its rows
REBOUND = {
    "ewma": ("ewma", lambda series, alpha: _halve(series)),
    "ema2": ("ewma", lambda series, alpha: _halve(series)),
    "tema3": ("ema2", lambda source, length: np.zeros_like(source)),
    "halftrend": ("tema3", lambda source, length: _halve(source)),
    "ema": ("ema", lambda x, period: _halve(x[period - 1:])),
    "range_size": ("ema", lambda x, period: _halve(x[period - 1:])),
    "range_filter": ("range_filter", lambda x, r: np.zeros((len(x), 3))),
    "dalvorex_swing": ("range_size", lambda arr, p, m: np.abs(arr)),
}


def off_path_rows(name, arrays):
    """Row 1 holds an infinity (tema3 and halftrend leave their fused path on it)."""
    for a in arrays[:1]:
        a[1, 20] = np.inf
    return arrays


@pytest.mark.parametrize("form", ["2d", "list"])
@pytest.mark.parametrize("name", FUNCS)
def test_a_rebound_name_changes_every_row_as_it_changes_kestrun(kestrun_fresh, name, form):
    arrays = off_path_rows(name, universe(name, 5, 120, seed=11))
    scalars = FUNCS[name][2]
    rebound, stand_in = REBOUND[name]
    setattr(kestrun_fresh, rebound, stand_in)
    with np.errstate(all="ignore"):
        want = loop(name, arrays, scalars)
        got = getattr(kestrun_many, name)(*as_form(arrays, form), *scalars)
    assert_rows(name, got, want, form)


@pytest.mark.parametrize("name", ["ema", "range_size", "dalvorex_swing", "range_filter", "tema3"])
def test_a_rebound_numpy_function_changes_every_row(kestrun_fresh, name):
    # kestrun's `np` replaced by a module whose functions differ from NumPy's
    class Numpy(types.ModuleType):
        def __getattr__(self, attr):
            return getattr(np, attr)

    proxy = Numpy("numpy")
    proxy.dot = lambda a, b: np.dot(a, b) * 2.0
    proxy.zeros = lambda shape, dtype=float: np.full(shape, 7.0, dtype)
    proxy.empty = lambda shape, dtype=float: np.full(shape, 3.0, dtype)
    proxy.vstack = lambda arrays: np.vstack(arrays) * 2.0
    arrays = universe(name, 4, 90, seed=12)
    scalars = FUNCS[name][2]
    own = loop(name, arrays, scalars)
    kestrun_fresh.np = proxy
    want = loop(name, arrays, scalars)
    # tema3's generic path overwrites every element np.empty gave it
    assert name == "tema3" or not all(bits_equal(w, o) for w, o in zip(want, own))
    for form in ("2d", "list"):
        assert_rows(name, getattr(kestrun_many, name)(*as_form(arrays, form), *scalars), want, form)


def test_the_batch_function_itself_rebound_is_what_the_rows_get(kestrun_fresh):
    a = universe("tema3", 3, 50)[0]
    kestrun_fresh.tema3 = lambda source, length: source[::-1].copy()
    got = kestrun_many.tema3(a, 4.0)
    assert bits_equal(got, a[:, ::-1])
    assert all(bits_equal(r, s[::-1]) for r, s in zip(kestrun_many.tema3(list(a), 4.0), a))


def test_rebinding_back_restores_the_fused_rows(kestrun_fresh):
    a = universe("tema3", 6, 300, seed=2)[0]
    want = np.vstack(loop("tema3", [a], (8.0,)))
    own = kestrun_fresh.ema2
    kestrun_fresh.ema2 = lambda source, length: own(source, length)
    assert bits_equal(kestrun_many.tema3(a, 8.0), want)   # the generic path: same bits
    kestrun_fresh.ema2 = own
    assert bits_equal(kestrun_many.tema3(a, 8.0), want)


def test_a_row_that_rebinds_a_name_changes_the_rows_after_it(kestrun_fresh):
    # A subclass row runs Python code inside kestrun; the rows after it see
    # whatever that code left, as in the loop.
    class Rebinding(np.ndarray):
        def __mul__(self, other):
            kestrun_fresh.tema3 = lambda source, length: np.zeros_like(source)
            return np.ndarray.__mul__(self.view(np.ndarray), other)

    high, low, close, tr = universe("halftrend", 4, 60, seed=5)
    rows = [list(high), list(low), list(close), [tr[0], tr[1].view(Rebinding), tr[2], tr[3]]]
    own = kestrun_fresh.tema3
    want = loop("halftrend", rows, ())
    assert kestrun_fresh.tema3 is not own
    kestrun_fresh.tema3 = own
    got = kestrun_many.halftrend(*rows)
    assert kestrun_fresh.tema3 is not own
    assert_rows("halftrend", got, want, "list")
    kestrun_fresh.tema3 = own
    assert not bits_equal(want[3]["atrHigh"], kestrun_many.halftrend(high, low, close, tr)["atrHigh"][3])


# ---- floating-point reports ----------------------------------------------------

def _reporting_universe(name):
    """Rows 1 and 3 raise different floating-point conditions in kestrun (where
    kestrun reports any), row 0 is a subclass row with a condition of its own;
    the others are clean."""
    arrays = universe(name, 5, 80, seed=9)
    a = arrays[0]
    if name in ("tema3", "halftrend"):
        a[0, 30:34] = np.float32(3e38)      # overflow in the combination
        a[1, 40] = np.inf                   # inf - inf
        a[3, 20:24] = np.float32(-3e38)
    elif name in ("ema", "range_size", "dalvorex_swing"):
        a[0, 10:12] = [np.inf, -np.inf]     # inf - inf inside a window
        a[1] *= 1e306                       # overflow in range_size's multiply
        a[3] = np.linspace(1e-310, 3e-310, a.shape[1])  # underflow in dot
    else:  # ewma, ema2, range_filter: kestrun computes them natively and reports nothing
        a[1, 5:7] = [np.inf, -np.inf]
        a[3, 9] = 3e38
    return arrays


FP_SCALARS = {**{name: FUNCS[name][2] for name in FUNCS}, "range_size": (4, 1e3), "dalvorex_swing": (4, 1e3),
              "ema": (2,)}


def _rows_with_subclass_first(arrays):
    return [[a[0].view(Marked), *a[1:]] for a in arrays]


def _outcome(call, mode):
    """What a call reports under np.errstate(all=mode): (result or exception, reports)."""
    reports = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with np.errstate(all=mode, call=lambda kind, flag: reports.append((kind, flag))):
            try:
                result = call()
            except FloatingPointError as exc:
                result = exc
    reports += [(w.category.__name__, str(w.message)) for w in caught]
    return result, reports


@pytest.mark.parametrize("mode", ["raise", "warn", "ignore", "call"])
@pytest.mark.parametrize("name", FUNCS)
def test_floating_point_reports_are_those_of_the_loop(name, mode):
    arrays = _reporting_universe(name)
    scalars = FP_SCALARS[name]
    for rows in (list(map(list, arrays)), _rows_with_subclass_first(arrays)):
        want, want_reports = _outcome(lambda: loop(name, rows, scalars), mode)
        got, got_reports = _outcome(lambda: getattr(kestrun_many, name)(*rows, *scalars), mode)
        assert got_reports == want_reports
        if isinstance(want, FloatingPointError):
            assert isinstance(got, FloatingPointError)
            first = next(i for i in range(len(rows[0])) if isinstance(
                _outcome(lambda: loop(name, [r[i:i + 1] for r in rows], scalars), mode)[0], FloatingPointError))
            assert str(got) == f"row {first}: {want}"
            assert type(got.__cause__) is FloatingPointError
        else:
            assert_rows(name, got, want, "list")
    if mode == "warn" and name in ("ema", "range_size", "dalvorex_swing", "tema3", "halftrend") and (
            DOT_REPORTS or name != "ema"):
        assert want_reports, "the case must make kestrun report"


@pytest.mark.skipif(not DOT_REPORTS, reason=NO_DOT_REPORTS)
def test_default_settings_warn_as_kestrun_does():
    x = np.array([[1.0, np.inf, -np.inf, 4.0, 5.0]])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kestrun_many.ema(x, 2)
    assert [str(w.message) for w in caught] == ["invalid value encountered in dot"]
    with np.errstate(all="raise"), pytest.raises(FloatingPointError, match=r"^row 0: invalid value"):
        kestrun_many.ema(x, 2)


@pytest.mark.skipif(not DOT_REPORTS, reason=NO_DOT_REPORTS)
def test_a_refused_row_after_a_reporting_row_raises_as_the_loop_does():
    good = np.linspace(1, 2, 20)
    bad = np.linspace(1, 2, 20).astype(np.float32)
    hot = np.r_[good[:5], np.inf, -np.inf, good[7:]]
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError, match=r"^row 1: "):
        kestrun_many.ema([good, hot, bad], 3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match=r"^row 2: Buffer dtype mismatch"):
            kestrun_many.ema([good, hot, bad], 3)
    assert [str(w.message) for w in caught] == ["invalid value encountered in dot"] * 2


# ---- empty universes -----------------------------------------------------------

SHAPES_0_ROWS = {
    "ewma": (0, 300), "ema2": (0, 300), "tema3": (0, 300), "range_size": (0, 300),
    "ema": (0, 296), "range_filter": (0, 300, 3), "dalvorex_swing": (0, 300, 3),
    "halftrend": (0, 300),
}


@pytest.mark.parametrize("name", FUNCS)
def test_no_rows_give_the_documented_shape(name):
    params, dtype, scalars = FUNCS[name]
    got = getattr(kestrun_many, name)(*[np.zeros((0, 300), dtype)] * len(params), *scalars)
    if name == "halftrend":
        assert list(got) == ["halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell"]
        assert {k: (v.shape, v.dtype) for k, v in got.items()} == {
            k: ((0, 300), np.dtype(np.int64 if k in ("buy", "sell") else np.float32)) for k in got}
    else:
        assert (got.shape, got.dtype) == (SHAPES_0_ROWS[name], np.dtype(dtype))


# ---- threads and messages ------------------------------------------------------

@pytest.mark.parametrize("threads", [np.int64(4), np.uint8(2), IndexOnly(3), 2 ** 70, True])
def test_threads_takes_integers_as_operator_index_does(threads):
    a = universe("tema3", 6, 100)[0]
    assert bits_equal(kestrun_many.tema3(a, 5.0, threads=threads), kestrun_many.tema3(a, 5.0, threads=1))


@pytest.mark.parametrize("threads, error", [
    (0, ValueError), (-1, ValueError), (np.int64(0), ValueError), (IndexOnly(-3), ValueError),
    (-(2 ** 70), ValueError), (1.5, TypeError), ("2", TypeError), (np.float64(2.0), TypeError),
    (object(), TypeError),
])
def test_threads_refuses_what_operator_index_refuses(threads, error):
    try:
        value = operator.index(threads)
    except TypeError:
        value = None
    assert (value is None) == (error is TypeError)
    with pytest.raises(error, match=r"^threads must be a positive int or None, not "):
        kestrun_many.ewma(np.zeros((2, 4), np.float32), 0.5, threads=threads)


def test_an_index_method_that_raises_propagates():
    class Broken:
        def __index__(self):
            raise ZeroDivisionError("no index")

    with pytest.raises(ZeroDivisionError, match="no index"):
        kestrun_many.ewma(np.zeros((2, 4), np.float32), 0.5, threads=Broken())


@pytest.mark.parametrize("stand_in, got", [
    (lambda source, length: source[:5].copy(), "numpy.ndarray of shape (5,) and dtype float32"),
    (lambda source, length: source.astype(np.float64), "numpy.ndarray of shape (10,) and dtype float64"),
    (lambda source, length: [1.0], "list"),
])
def test_a_row_of_another_shape_names_both_shapes(kestrun_fresh, stand_in, got):
    kestrun_fresh.tema3 = stand_in
    with pytest.raises(TypeError) as info:
        kestrun_many.tema3(np.ones((3, 10), np.float32), 4.0)
    assert str(info.value) == (f"row 0: kestrun.tema3 returned {got}, not an array shaped as the "
                               f"other rows: shape (10,) and dtype float32")


# ---- memory a dropped result leaves -------------------------------------------

MEMORY_SCRIPT = """
import gc, os, time
import numpy as np
import kestrun_many

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

c = (100 + np.cumsum(np.random.default_rng(0).standard_normal((1500, 4000)), axis=1)).astype(np.float32)
h, l, tr = c + 0.5, c - 0.5, np.ones_like(c)
kestrun_many.halftrend(h[:2], l[:2], c[:2], tr[:2])
gc.collect()
before = resident()
r = kestrun_many.halftrend(h, l, c, tr)          # 216 MB of results
held = resident() - before
del r
gc.collect()
deadline = time.monotonic() + 20
while resident() - before > 64 * 2**20 and time.monotonic() < deadline:
    time.sleep(0.05)
print(held // 2**20, (resident() - before) // 2**20)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer maps and counts memory its own way; resident figures are the release build's")
def test_a_dropped_result_gives_its_memory_back():
    done = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    held, left = map(int, done.stdout.split())
    assert held >= 150, "the result must have been resident"
    assert left <= 64


# ---- NaN bits ------------------------------------------------------------------

COLD_REFERENCE = """
import sys
sys.path[:0] = {paths!r}
import numpy as np
import kestrun
from conftest import same_bits_but_nan_signs
from reference import averages, halftrend

def f32(*bits):
    return np.array(bits, np.uint32).view(np.float32)

# a +NaN state meets a -NaN input on the reference's first calls (not yet
# specialised by the interpreter) and on later ones
x = np.r_[f32(0x7FC00000, 0xFFC00000), np.linspace(1, 2, 6, dtype=np.float32)]
for _ in range(6):
    assert same_bits_but_nan_signs(kestrun.ewma(x, 0.3), averages.ewma(x, 0.3))
    assert same_bits_but_nan_signs(kestrun.tema3(x, 3.0), halftrend.tema3(x, 3.0))
print("ok")
"""


def test_nan_signs_are_compared_only_where_the_reference_is_stable():
    import os
    here = os.path.dirname(__file__)
    code = COLD_REFERENCE.format(paths=[here])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


@pytest.mark.parametrize("a, b, mixed", [
    ([1.0, np.nan], [np.nan, 2.0], False),
    ([1.0, np.nan], [-np.nan, 2.0], True),
    ([1.0, 2.0], [-np.nan, 2.0], False),
])
def test_nan_sign_mix_detection(a, b, mixed):
    assert nan_signs_mixed(np.array(a, np.float32), np.array(b, np.float32)) is mixed


def test_same_bits_but_nan_signs_still_sees_payloads_and_values():
    f = lambda *bits: np.array(bits, np.uint32).view(np.float32)  # noqa: E731
    assert same_bits_but_nan_signs(f(0x7FC00000, 0x3F800000), f(0xFFC00000, 0x3F800000))
    assert not same_bits_but_nan_signs(f(0x7FC00001, 0x3F800000), f(0x7FC00000, 0x3F800000))
    assert not same_bits_but_nan_signs(f(0x80000000), f(0x00000000))


FORK_SCRIPT = MEMORY_SCRIPT.replace('print(held', 'pass  # print(held') + """
import warnings
warnings.simplefilter("ignore", DeprecationWarning)   # fork with the releaser thread running
r = kestrun_many.halftrend(h, l, c, tr)
want = {k: v.copy() for k, v in r.items()}
del r
gc.collect()                                     # kept, with the releaser waiting
codes = []
for _ in range(2):
    pid = os.fork()
    if pid == 0:
        before = resident()                      # the parent's kept blocks are not the child's
        got = kestrun_many.halftrend(h, l, c, tr)
        ok = all(np.array_equal(got[k], want[k]) for k in want)
        del got
        gc.collect()
        deadline = time.monotonic() + 20
        while resident() - before > 64 * 2**20 and time.monotonic() < deadline:
            time.sleep(0.05)
        os._exit(0 if ok and resident() - before <= 64 * 2**20 else 3)
    codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print(codes)
"""


def test_a_forked_child_keeps_and_gives_back_blocks_of_its_own():
    done = subprocess.run([sys.executable, "-c", FORK_SCRIPT], capture_output=True, text=True, timeout=180)
    assert (done.returncode, done.stdout.strip()) == (0, "[0, 0]"), done.stderr
