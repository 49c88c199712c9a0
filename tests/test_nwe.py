import os
import subprocess
import sys
import textwrap
import threading
import traceback
import types

import numpy as np
import pytest
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import GridSearchCV

import kestrun
from conftest import bits_equal, same_values
from helpers import walk32
from reference import nwe as ref

HERE = os.path.dirname(os.path.abspath(__file__))


def tb_names(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__)]


def fixed_search(alpha, log=None):
    """A GridSearchCV stand-in whose search always picks ``alpha``."""

    class Search:
        def __init__(self, *args, **kwargs):
            if log is not None:
                log.append(("init", args, kwargs))

        def fit(self, X, y):
            if log is not None:
                log.append(("fit", X, y))
            self.best_params_ = {"alpha": alpha}
            return "ignored"

    return Search


def skip_search(kestrun_fresh):
    """Rebinds run_nwe so that the next calls keep the last alpha."""
    real = kestrun_fresh.run_nwe
    kestrun_fresh.run_nwe = types.SimpleNamespace(best_alpha=None)
    return real


# ---- results against the literal version ----------------------------------


def transposed(n, m):
    return np.ascontiguousarray(walk32(n, 3, start=0.0, columns=m).T).T


def sliced(n, m):
    big = walk32(2 * n, 4, start=0.0, columns=m + 2)
    return big[::2, 1 : m + 1]


def reversed_rows(n, m):
    return walk32(n, 5, start=0.0, columns=m)[::-1]


def read_only(n, m):
    a = walk32(n, 6, start=0.0, columns=m)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "indata",
    [
        walk32(40, 0, start=0.0, columns=1),
        walk32(40, 1, start=0.0, columns=2),
        walk32(40, 2, start=0.0, columns=4),
        walk32(30, 7, start=0.0, columns=2, step=8.0),  # far rows: weights underflow to 0 and subnormals
        np.full((25, 1), 1.25, dtype=np.float32),
        np.full((25, 3), -7.5, dtype=np.float32),
        transposed(33, 3),
        sliced(31, 2),
        reversed_rows(27, 2),
        read_only(24, 2),
        walk32(10, 8, start=0.0, columns=2),
    ],
    ids=["1col", "2col", "4col", "far", "const1", "const3", "transposed", "sliced",
         "reversed", "readonly", "ten"],
)
def test_matches_literal_version(indata):
    expected = ref.run_nwe(indata)
    result = kestrun.run_nwe(indata)
    assert bits_equal(result, expected)


def test_constant_series_gives_the_constant():
    indata = np.full((12, 2), 3.3, dtype=np.float32)
    assert bits_equal(kestrun.run_nwe(indata), np.full(12, 3.3, dtype=np.float32))


def test_calls_repeat_and_leave_input_alone():
    indata = walk32(30, 9, start=0.0, columns=3)
    before = indata.copy()
    first = kestrun.run_nwe(indata)
    assert bits_equal(kestrun.run_nwe(indata), first)
    assert bits_equal(indata, before)
    assert first.shape == (30,) and first.dtype == np.float32


@pytest.mark.parametrize("alpha", [0.0, 5.0, 1e9, -0.5, float("inf"), float("nan")])
def test_any_alpha_the_search_returns(kestrun_fresh, alpha):
    indata = walk32(20, 10, start=0.0, columns=2)
    kestrun_fresh.GridSearchCV = fixed_search(alpha)
    result = kestrun_fresh.run_nwe(indata)
    assert same_values(result, ref.run_nwe(indata, alpha))


def test_nan_and_inf_flow_through(kestrun_fresh):
    indata = walk32(20, 11, start=0.0, columns=2)
    indata[7, 1] = np.nan
    indata[12, 0] = np.inf
    kestrun_fresh.GridSearchCV = fixed_search(1.5)
    result = kestrun_fresh.run_nwe(indata)
    assert same_values(result, ref.run_nwe(indata, 1.5))
    # Every row meets the NaN row, and 0 * inf is NaN for the infinite one.
    assert np.isnan(result).all()


def test_empty_input_with_search_skipped(kestrun_fresh):
    real = skip_search(kestrun_fresh)
    result = real(np.empty((0, 2), dtype=np.float32))
    assert result.shape == (0,) and result.dtype == np.float32


# ---- what scikit-learn is asked --------------------------------------------


def test_search_arguments(kestrun_fresh):
    log = []
    kestrun_fresh.GridSearchCV = fixed_search(2.5, log)
    made = []

    def ridge(*args, **kwargs):
        made.append((args, kwargs))
        return KernelRidge(*args, **kwargs)

    kestrun_fresh.KernelRidge = ridge
    indata = walk32(15, 12, start=0.0, columns=2)
    for _ in range(2):
        kestrun_fresh.run_nwe(indata)
    assert made == [((), {"kernel": "rbf"})] * 2
    (_, args1, kw1), (_, X, y), (_, args2, kw2), _ = log
    assert kw1 == {} and kw2 == {} and len(args1) == 2 and len(args2) == 2
    assert isinstance(args1[0], KernelRidge) and args1[0].kernel == "rbf"
    grid = args1[1]
    assert grid == {"alpha": [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]}
    assert all(type(v) is float for v in grid["alpha"])
    assert grid is not args2[1] and grid["alpha"] is not args2[1]["alpha"]
    assert X is indata
    assert y.base is indata and bits_equal(y, indata[:, 0])


def test_real_search_picks_the_alpha_of_the_literal_version():
    indata = walk32(40, 13, start=0.0, columns=2, step=0.2)
    alpha = ref.search_alpha(indata, indata[:, 0])
    assert bits_equal(kestrun.run_nwe(indata), ref.run_nwe(indata, alpha))


# ---- skipping the search ---------------------------------------------------


def test_skip_keeps_the_last_alpha(kestrun_fresh):
    kestrun_fresh.GridSearchCV = fixed_search(3.5)
    kestrun_fresh.run_nwe(walk32(10, 14, start=0.0, columns=2))

    log = []
    kestrun_fresh.GridSearchCV = fixed_search(0.5, log)
    real = skip_search(kestrun_fresh)
    indata = walk32(20, 15, start=0.0, columns=2)
    result = real(indata)
    assert [entry[0] for entry in log] == ["init"]  # built, never fitted
    assert bits_equal(result, ref.run_nwe(indata, 3.5))

    kestrun_fresh.run_nwe = real
    assert bits_equal(real(indata), ref.run_nwe(indata, 0.5))


@pytest.mark.parametrize(
    "stand_in",
    [types.SimpleNamespace(), 42, property(lambda self: 1)],
    ids=["no-attribute", "int", "property"],
)
def test_no_skip_without_the_attribute(kestrun_fresh, stand_in):
    real = kestrun_fresh.run_nwe
    kestrun_fresh.run_nwe = stand_in
    kestrun_fresh.GridSearchCV = fixed_search(1.5)
    indata = walk32(15, 16, start=0.0, columns=2)
    assert bits_equal(real(indata), ref.run_nwe(indata, 1.5))


def test_attribute_lookup_error_counts_as_no_skip(kestrun_fresh):
    class Raising:
        def __getattr__(self, name):
            raise RuntimeError(name)

    real = kestrun_fresh.run_nwe
    kestrun_fresh.run_nwe = Raising()
    kestrun_fresh.GridSearchCV = fixed_search(2.5)
    indata = walk32(15, 17, start=0.0, columns=2)
    assert bits_equal(real(indata), ref.run_nwe(indata, 2.5))


def run_script(code, cpus=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + sys.path)
    prelude = ""
    if cpus is not None:
        prelude = f"import os\nos.sched_setaffinity(0, {sorted(cpus)!r})\n"
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_skip_before_any_search_uses_zero():
    out = run_script("""
        import types, numpy as np, kestrun
        from reference import nwe as ref
        real = kestrun.run_nwe
        kestrun.run_nwe = types.SimpleNamespace(best_alpha=1)
        x = (np.arange(24, dtype=np.float32) ** 1.5).reshape(12, 2)
        r = real(x)
        print(r.tobytes() == ref.run_nwe(x, 0.0).tobytes())
    """)
    assert out.split() == ["True"]


# ---- threads ---------------------------------------------------------------

THREAD_SCRIPT = """
    import hashlib, numpy as np, kestrun
    rng = np.random.default_rng(21)
    x = np.cumsum(rng.standard_normal((900, 3)), axis=0).astype(np.float32) * 0.1
    r = kestrun.run_nwe(x[::-1].T.copy().T)
    print(hashlib.sha256(r.tobytes()).hexdigest())
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs at least two CPUs")
def test_same_bits_on_one_cpu_and_on_all():
    cpus = sorted(os.sched_getaffinity(0))
    one = run_script(THREAD_SCRIPT, cpus=cpus[:1])
    two = run_script(THREAD_SCRIPT, cpus=cpus[:2])
    everything = run_script(THREAD_SCRIPT)
    assert one == two == everything


def test_first_rows_of_a_threaded_call_match_the_literal_version(kestrun_fresh):
    indata = walk32(700, 22, start=0.0, columns=3, step=0.1)
    kestrun_fresh.GridSearchCV = fixed_search(3.0)
    result = kestrun_fresh.run_nwe(indata)
    y_pred = np.array([ref.estimate_row(indata, indata[:, 0], 3.0, i) for i in range(8)],
                      dtype=np.float32)
    assert bits_equal(result[:8], ref.trailing_mean(y_pred))


def test_concurrent_callers_get_the_same_bits(kestrun_fresh):
    kestrun_fresh.GridSearchCV = fixed_search(1.5)
    indata = walk32(600, 23, start=0.0, columns=3, step=0.1)
    expected = kestrun_fresh.run_nwe(indata)
    results = [None] * 6

    def worker(slot):
        results[slot] = kestrun_fresh.run_nwe(indata)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(bits_equal(r, expected) for r in results)


def test_forked_child_can_still_compute():
    out = run_script("""
        import os, numpy as np, kestrun
        x = np.cumsum(np.ones((800, 2), dtype=np.float32), axis=0) * 0.01
        parent = kestrun.run_nwe(x)
        pid = os.fork()
        if pid == 0:
            child = kestrun.run_nwe(x)
            os._exit(0 if child.tobytes() == parent.tobytes() else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    assert out.split() == ["0"]


# ---- failures --------------------------------------------------------------

F32 = walk32(10, 30, start=0.0, columns=2)


def sklearn_error(indata):
    try:
        GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(ref.GRID)}).fit(indata, indata[:, 0])
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError("scikit-learn accepted the data")


def numpy_error():
    try:
        np.empty((5, 0), dtype=np.float32)[:, 0]
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError("numpy accepted the index")


@pytest.mark.parametrize(
    "indata, exc_type, message",
    [
        (F32.astype(np.float64), ValueError,
         "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
        (F32[:, 0].copy(), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (F32[None], ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)"),
        (F32.astype(">f4"), ValueError, "Big-endian buffer not supported on little-endian compiler"),
        (None, TypeError, "'NoneType' object is not subscriptable"),
        (F32.tolist(), TypeError,
         "Argument 'indata' has incorrect type (expected numpy.ndarray, got list)"),
        (np.empty((5, 0), dtype=np.float32), *numpy_error()),
        (F32[:4], *sklearn_error(F32[:4])),
    ],
    ids=["float64", "1-D", "3-D", "big-endian", "None", "list", "no-columns", "four-rows"],
)
def test_bad_indata(indata, exc_type, message):
    with pytest.raises(exc_type) as info:
        kestrun.run_nwe(indata)
    assert str(info.value) == message
    assert "kestrun.run_nwe" in tb_names(info.value)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "kestrun.run_nwe() takes exactly one argument (0 given)"),
        ((F32, F32), {}, "kestrun.run_nwe() takes exactly one argument (2 given)"),
        ((), {"indata": F32}, "kestrun.run_nwe() takes no keyword arguments"),
        ((F32,), {"indata": F32}, "kestrun.run_nwe() takes no keyword arguments"),
    ],
    ids=["none", "two", "keyword", "positional-and-keyword"],
)
def test_argument_count_and_keywords(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        kestrun.run_nwe(*args, **kwargs)
    assert str(info.value) == message
    assert "kestrun.run_nwe" not in tb_names(info.value)


@pytest.mark.parametrize("missing", ["GridSearchCV", "KernelRidge", "run_nwe", "np"])
def test_missing_module_global(kestrun_fresh, missing):
    real = kestrun_fresh.run_nwe
    delattr(kestrun_fresh, missing)
    with pytest.raises(NameError) as info:
        real(F32)
    assert str(info.value) == f"name '{missing}' is not defined"
    assert tb_names(info.value)[-1] == "kestrun.run_nwe"


class NoParams:
    def __init__(self, *args):
        pass

    def fit(self, X, y):
        pass


def search_with(best_params):
    class Search(NoParams):
        def fit(self, X, y):
            self.best_params_ = best_params

    return Search


@pytest.mark.parametrize(
    "search, exc_type, message",
    [
        (NoParams, AttributeError, "'NoParams' object has no attribute 'best_params_'"),
        (search_with(None), TypeError, "'NoneType' object is not subscriptable"),
        (search_with({"beta": 1.0}), KeyError, "'alpha'"),
        (search_with({"alpha": "1.5"}), TypeError, "must be real number, not str"),
    ],
    ids=["no-best-params", "not-subscriptable", "no-alpha", "alpha-not-a-number"],
)
def test_bad_search_results(kestrun_fresh, search, exc_type, message):
    kestrun_fresh.GridSearchCV = search
    with pytest.raises(exc_type) as info:
        kestrun_fresh.run_nwe(F32)
    assert str(info.value) == message
    assert tb_names(info.value)[-1] == "kestrun.run_nwe"


def test_failure_after_the_search_keeps_its_alpha(kestrun_fresh):
    kestrun_fresh.GridSearchCV = fixed_search(5.0)
    kestrun_fresh.np = types.SimpleNamespace(empty=lambda n, dtype: [0.0] * n, float32=np.float32)
    with pytest.raises(TypeError) as info:
        kestrun_fresh.run_nwe(F32)
    assert str(info.value) == "Cannot convert list to numpy.ndarray"
    assert tb_names(info.value)[-1] == "kestrun.run_nwe"
    kestrun_fresh.np = np
    real = skip_search(kestrun_fresh)
    assert bits_equal(real(F32), ref.run_nwe(F32, 5.0))


def as_list(n, dtype):
    return [0.0] * n


def as_float64(n, dtype):
    return np.empty(n, dtype=np.float64)


def one_short(n, dtype):
    return np.empty(n - 1, dtype=dtype)


@pytest.mark.parametrize(
    "bad_call, make, exc_type, message",
    [
        (1, as_list, TypeError, "Cannot convert list to numpy.ndarray"),
        (2, as_float64, ValueError, "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
        (1, one_short, ValueError, "weights has 9 elements, fewer than the 10 rows of indata"),
        (2, one_short, ValueError, "y_pred has 9 elements, fewer than the 10 rows of indata"),
        (3, one_short, ValueError, "rolling_mean has 9 elements, fewer than the 10 rows of indata"),
    ],
    ids=["weights-list", "y_pred-float64", "weights-short", "y_pred-short", "rolling_mean-short"],
)
def test_rebound_np_empty(kestrun_fresh, bad_call, make, exc_type, message):
    calls = []

    def empty(n, dtype):
        calls.append((n, dtype))
        return make(n, dtype) if len(calls) == bad_call else np.empty(n, dtype=dtype)

    kestrun_fresh.GridSearchCV = fixed_search(0.5)
    kestrun_fresh.np = types.SimpleNamespace(empty=empty, float32=np.float32)
    with pytest.raises(exc_type) as info:
        kestrun_fresh.run_nwe(F32)
    assert str(info.value) == message
    assert tb_names(info.value)[-1] == "kestrun.run_nwe"
    assert len(calls) == bad_call
    assert all(type(n) is int and n == 10 and d is np.float32 for n, d in calls)


def test_rebound_np_empty_is_used_for_every_array(kestrun_fresh):
    made = []

    def empty(n, dtype):
        made.append(np.full(n + 2, 9.0, dtype=dtype))
        return made[-1]

    kestrun_fresh.GridSearchCV = fixed_search(1.5)
    kestrun_fresh.np = types.SimpleNamespace(empty=empty, float32=np.float32)
    result = kestrun_fresh.run_nwe(F32)
    weights, y_pred, rolling_mean = made
    assert result is rolling_mean
    expected = ref.estimate(F32, F32[:, 0], 1.5)
    assert bits_equal(y_pred[:10], expected)
    assert bits_equal(rolling_mean[:10], ref.trailing_mean(expected))
    assert bits_equal(rolling_mean[10:], np.full(2, 9.0, dtype=np.float32))
    # The scratch array ends up holding the weights of the last row.
    assert bits_equal(weights[:10], ref.row_weights(F32, 1.5, 9))


class ShortColumn(np.ndarray):
    """An ndarray subclass whose column subscription drops the last row."""

    def __getitem__(self, index):
        out = np.asarray(self)[index]
        return out[:-1] if isinstance(index, tuple) else out


def test_subclass_with_short_column_is_refused(kestrun_fresh):
    real = skip_search(kestrun_fresh)
    with pytest.raises(ValueError) as info:
        real(F32.view(ShortColumn))
    assert str(info.value) == "y has 9 elements, fewer than the 10 rows of indata"
    assert tb_names(info.value)[-1] == "kestrun.run_nwe"
