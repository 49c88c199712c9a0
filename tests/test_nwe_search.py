"""run_nwe's alpha search: the native search against scikit-learn's.

The native search may only replace scikit-learn's where it picks the same
alpha. These tests run both on generated data sets and compare the results
bit for bit; they see which path a call took by counting calls of
GridSearchCV.fit (patched on the class, so the module's GridSearchCV is still
the object bound at start-up), and force scikit-learn's path by rebinding
kestrun.GridSearchCV to a subclass.

"""
import inspect
import math
import os
import sys
import types
import warnings

import numpy as np
import pytest
import sklearn
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import GridSearchCV

import kestrun
from conftest import bits_equal
from sample_calls import fixed_search

GRID = [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]
MIN_ROWS = 10
HERE = os.path.dirname(os.path.abspath(__file__))
GOOG = os.path.join(os.path.dirname(HERE), "examples", "data", "GOOG.csv")

# The scikit-learn versions run_nwe's native search is taken for (its
# kCoveredSklearn list): under any other version every call takes the
# library's path, which the tests of that path still check.
COVERED_SKLEARN = ("1.4.2", "1.5.0", "1.5.1", "1.5.2", "1.6.0", "1.6.1",
                   "1.7.0", "1.7.1", "1.7.2", "1.8.0", "1.9.0", "1.9.1")
native_search_covered = pytest.mark.skipif(
    sklearn.__version__ not in COVERED_SKLEARN,
    reason=f"the native search covers scikit-learn {', '.join(COVERED_SKLEARN)}, "
           f"not the installed {sklearn.__version__}")

FAMILIES = ["random walk", "sine plus noise", "trend", "GOOG windows", "constant column",
            "duplicate column", "collinear column", "tiny scale", "huge scale"]


# ---- corpus ------------------------------------------------------------------


def _goog():
    rows = np.genfromtxt(GOOG, delimiter=",", skip_header=1, usecols=(1, 2, 3, 4, 5))
    return rows  # open, high, low, close, volume


_GOOG_CACHE = []


def goog_bars():
    if not _GOOG_CACHE:
        _GOOG_CACHE.append(_goog())
    return _GOOG_CACHE[0]


def make_case(family, n, m, rng):
    """One (n, m) float32 data set of the named family."""
    walk = np.cumsum(rng.standard_normal((n, m)), axis=0)
    if family == "random walk":
        x = walk * rng.choice([0.01, 0.1, 1.0])
    elif family == "sine plus noise":
        t = np.arange(n)[:, None] / max(n, 1)
        x = np.sin(2 * np.pi * t * rng.uniform(0.5, 8.0, m) + rng.uniform(0, 6, m))
        x = x + rng.uniform(0.01, 0.5) * rng.standard_normal((n, m))
    elif family == "trend":
        t = np.arange(n)[:, None] / max(n, 1)
        x = rng.uniform(-3, 3, m) * t + rng.uniform(0.0, 0.3) * rng.standard_normal((n, m))
    elif family == "GOOG windows":
        bars = goog_bars()
        n = min(n, bars.shape[0])
        start = int(rng.integers(0, bars.shape[0] - n + 1))
        cols = [3, 1, 2, 0, 4][:m]  # close first, volume last
        x = bars[start:start + n, cols].copy()
        if m == 5:
            x[:, 4] = np.log(x[:, 4])
        x = x / rng.choice([1.0, 10.0, 100.0])
    elif family == "constant column":
        x = walk * 0.3
        x[:, int(rng.integers(0, m))] = rng.uniform(-5, 5)
    elif family == "duplicate column":
        x = walk * 0.3
        if m > 1:
            x[:, 1:] = x[:, [0] * (m - 1)]
        else:
            x = np.repeat(x[: (n + 1) // 2], 2, axis=0)[:n]  # duplicate rows
    elif family == "collinear column":
        x = walk * 0.3
        x[:, -1] = 2.0 * x[:, 0] - 0.5 * (x[:, 1] if m > 2 else 0.0) + 1.0
    elif family == "tiny scale":
        x = walk * 10.0 ** rng.uniform(-6, -2)
    elif family == "huge scale":
        x = walk * 10.0 ** rng.uniform(2, 6) + rng.choice([0.0, 1e4])
    else:
        raise ValueError(family)
    return np.ascontiguousarray(x, dtype=np.float32)


SCALE_PATTERNS = ["every column", "series only", "other columns only", "mixed"]


def scaled_case(pattern, n, m, exponents, rng):
    """A random walk in every column, column k scaled by 10 ** exponent: the
    same exponent in every column, in the series (column 0) only, in the
    other columns only (the series at scale 1), or one exponent per column.
    Exponents from -40 (float32 subnormals) to 15."""
    e = list(exponents) + [exponents[-1]] * m
    if pattern == "every column":
        scale = [e[0]] * m
    elif pattern == "series only":
        scale = [e[0]] + [0] * (m - 1)
    elif pattern == "other columns only":
        scale = [0] + [e[0]] * (m - 1)
    elif pattern == "mixed":
        scale = e[:m]
    else:
        raise ValueError(pattern)
    walk = np.cumsum(rng.standard_normal((n, m)), axis=0)
    walk /= np.maximum(np.abs(walk).max(axis=0), 1e-300)
    return np.ascontiguousarray(walk * 10.0 ** np.array(scale, dtype=np.float64), dtype=np.float32)


def scale_corpus(count, seed=0, max_n=300, low=-40, high=15):
    """`count` data sets of scaled_case's patterns in turn, exponents
    uniform in [low, high], 1 to 4 columns."""
    rng = np.random.default_rng(seed)
    for k in range(count):
        pattern = SCALE_PATTERNS[k % len(SCALE_PATTERNS)]
        n = int(round(math.exp(rng.uniform(math.log(MIN_ROWS), math.log(max_n)))))
        m = int(rng.integers(1 if pattern in ("every column", "series only") else 2, 5))
        exponents = [int(v) for v in rng.integers(low, high + 1, m)]
        yield pattern, exponents, scaled_case(pattern, n, m, exponents, rng)


def corpus(count, seed=0, max_n=3000, families=FAMILIES):
    """`count` data sets: families in turn, 1 to 5 columns, n log-uniform
    from the minimum to max_n."""
    rng = np.random.default_rng(seed)
    for k in range(count):
        family = families[k % len(families)]
        n = int(round(math.exp(rng.uniform(math.log(MIN_ROWS), math.log(max_n)))))
        m = int(rng.integers(1, 6))
        yield family, make_case(family, n, m, rng)


# ---- both paths --------------------------------------------------------------


# The library search's own fit (what GridSearchCV.fit runs, under any
# decorator the installed version puts around it).
SEARCH_FIT_CODE = inspect.unwrap(GridSearchCV.fit).__code__


class FitCounter:
    """Counts the library search's fit calls on this thread while installed.
    A profile hook sees them without replacing any scikit-learn object (the
    native search takes the library's path as soon as one is replaced)."""

    def __init__(self):
        self.calls = 0

    def __enter__(self):
        self.previous = sys.getprofile()
        counter = self

        def hook(frame, event, arg):
            if event == "call" and frame.f_code is SEARCH_FIT_CODE:
                counter.calls += 1

        sys.setprofile(hook)
        return self

    def __exit__(self, *exc):
        sys.setprofile(self.previous)


class LibrarySearch(GridSearchCV):
    """The module's GridSearchCV rebound to this: the library path always."""


def both_paths(indata, module=kestrun):
    """(result, native path taken, library result, library alpha)."""
    with FitCounter() as counter:
        result = module.run_nwe(indata)
    native = counter.calls == 0
    saved = module.GridSearchCV
    chosen = []

    class Recording(LibrarySearch):
        def fit(self, X, y):
            out = super().fit(X, y)
            chosen.append(self.best_params_["alpha"])
            return out

    module.GridSearchCV = Recording
    try:
        library = module.run_nwe(indata)
    finally:
        module.GridSearchCV = saved
    return result, native, library, chosen[0]


# A data set whose result differs for every grid value: run with the stored
# alpha (run_nwe rebound to an object carrying best_alpha), it tells which
# value the last search stored.
PROBE = np.column_stack([np.sin(np.arange(30) * 0.7), np.arange(30) * 0.2]).astype(np.float32)
_PROBE_RESULTS = {}


def probe_results(module):
    if not _PROBE_RESULTS:
        saved = module.GridSearchCV
        try:
            for a in GRID:
                module.GridSearchCV = fixed_search(a)
                _PROBE_RESULTS[a] = module.run_nwe(PROBE).tobytes()
        finally:
            module.GridSearchCV = saved
        assert len(set(_PROBE_RESULTS.values())) == len(GRID)
    return _PROBE_RESULTS


def stored_alpha(module=kestrun):
    """The alpha the last search stored (None if it is no grid value)."""
    expected = probe_results(module)
    real = module.run_nwe
    module.run_nwe = types.SimpleNamespace(best_alpha=None)
    try:
        out = real(PROBE).tobytes()
    finally:
        module.run_nwe = real
    return next((a for a, r in expected.items() if r == out), None)


def both_paths_stored(indata, module=kestrun):
    """both_paths, plus the alpha each path stored: (result, native,
    library result, native path's stored alpha, library's stored alpha)."""
    probe_results(module)
    with FitCounter() as counter:
        result = module.run_nwe(indata)
    native = counter.calls == 0
    first = stored_alpha(module)
    saved = module.GridSearchCV
    module.GridSearchCV = LibrarySearch
    try:
        library = module.run_nwe(indata)
    finally:
        module.GridSearchCV = saved
    return result, native, library, first, stored_alpha(module)


@pytest.fixture(autouse=True)
def one_blas_thread(monkeypatch):
    # The library's search is the slow part of these tests; keep its BLAS
    # from oversubscribing a shared machine. (Read when the library loads
    # BLAS, so this only matters for a fresh process; harmless otherwise.)
    monkeypatch.setenv("OPENBLAS_NUM_THREADS", "1")


# ---- agreement ---------------------------------------------------------------


@native_search_covered
def test_agreement_on_a_corpus_sample():
    native_count = 0
    for family, indata in corpus(36, seed=12, max_n=300):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            result, native, library, _ = both_paths(indata)
        assert bits_equal(result, library), (family, indata.shape)
        if native:
            native_count += 1
            # what the library's search (the second call) warned
            assert [str(w.message) for w in seen] == [], (family, indata.shape)
    # Most of the sample is decided natively; the rest proves nothing alone.
    assert native_count >= 24


@native_search_covered
@pytest.mark.parametrize("n, m", [(10, 1), (11, 2), (14, 3), (257, 5), (1203, 2)])
def test_agreement_at_fold_size_edges(n, m):
    rng = np.random.default_rng(n)
    indata = make_case("random walk", n, m, rng)
    result, native, library, _ = both_paths(indata)
    assert native
    assert bits_equal(result, library)


@native_search_covered
def test_goog_window_is_native_and_agrees():
    indata = make_case("GOOG windows", 500, 4, np.random.default_rng(3))
    result, native, library, _ = both_paths(indata)
    assert native and bits_equal(result, library)


# ---- near ties ---------------------------------------------------------------


def mean_scores(indata):
    search = GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)}).fit(indata, indata[:, 0])
    return search.cv_results_["mean_test_score"]


def spaced_rows(step, n=40):
    """One column of rows `step` apart. Neighbours' kernel values are
    exp(-step^2), so every alpha predicts nearly 0 for held-out rows and the
    grid values' mean scores nearly meet; from step 4 on the library's float32
    kernel values of neighbours round to 0 and all the scores are equal."""
    return (np.arange(n) * step).reshape(n, 1).astype(np.float32)


def test_near_tie_takes_the_library_path():
    indata = spaced_rows(3.5)
    scores = np.sort(mean_scores(indata))
    assert 0 < scores[-1] - scores[-2] < 1e-4
    result, native, library, _ = both_paths(indata)
    assert not native
    assert bits_equal(result, library)


def test_exact_tie_takes_the_library_path():
    # Every alpha scores the same; the library picks the first.
    indata = spaced_rows(1e3)
    result, native, library, alpha = both_paths(indata)
    assert not native and alpha == 0.5
    assert bits_equal(result, library)


# ---- when the library's path is kept ------------------------------------------


class SubArray(np.ndarray):
    pass


@pytest.mark.parametrize(
    "setup",
    [
        pytest.param(lambda mp, k: mp.setattr(k, "np", types.SimpleNamespace(
            **{a: getattr(np, a) for a in ("empty", "float32")})), id="np rebound"),
        pytest.param(lambda mp, k: mp.setattr(sklearn, "__version__", "1.4.1.post1"), id="older version"),
        pytest.param(lambda mp, k: mp.setattr(sklearn, "__version__", "1.9.2"), id="newer version"),
        pytest.param(lambda mp, k: mp.setattr(sklearn, "__version__", "1.9.1rc1"), id="release candidate"),
        pytest.param(lambda mp, k: mp.setattr(sklearn, "__version__", "1.9"), id="prefix"),
    ],
)
def test_library_path_when_not_as_at_start_up(monkeypatch, kestrun_fresh, setup):
    indata = make_case("random walk", 60, 2, np.random.default_rng(1))
    expected = both_paths(indata)[2]
    setup(monkeypatch, kestrun_fresh)
    with FitCounter() as counter:
        result = kestrun_fresh.run_nwe(indata)
    assert counter.calls == 1
    assert bits_equal(result, expected)


@pytest.mark.parametrize(
    "option",
    [dict(assume_finite=True), dict(working_memory=64), dict(skip_parameter_validation=True),
     dict(print_changed_only=False)],
    ids=lambda o: next(iter(o)),
)
def test_library_path_under_other_configuration(option):
    indata = make_case("random walk", 60, 2, np.random.default_rng(2))
    expected = both_paths(indata)[2]
    with sklearn.config_context(**option), FitCounter() as counter:
        result = kestrun.run_nwe(indata)
    assert counter.calls == 1
    assert bits_equal(result, expected)
    with FitCounter() as counter:
        kestrun.run_nwe(indata)
    assert counter.calls == 0  # the context has ended


@pytest.mark.parametrize("setting", [dict(all="raise"), dict(under="warn"), dict(over="ignore")],
                         ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_library_path_under_other_numpy_error_handling(setting):
    indata = make_case("random walk", 60, 2, np.random.default_rng(10))
    with FitCounter() as counter, np.errstate(**setting):
        try:
            kestrun.run_nwe(indata)
        except FloatingPointError:
            pass  # the library's own
    assert counter.calls == 1


def test_library_path_for_an_array_subclass():
    indata = make_case("random walk", 60, 2, np.random.default_rng(3)).view(SubArray)
    with FitCounter() as counter:
        kestrun.run_nwe(indata)
    assert counter.calls == 1


@pytest.mark.parametrize("n", [5, 9])
def test_library_path_below_the_minimum(n):
    indata = make_case("random walk", n, 2, np.random.default_rng(n))
    with FitCounter() as counter, warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        kestrun.run_nwe(indata)
    assert counter.calls == 1
    assert seen  # the library's own warnings about one-row folds


@pytest.mark.filterwarnings("ignore")
def test_fewer_rows_than_folds_raises_the_library_error():
    indata = make_case("random walk", 4, 2, np.random.default_rng(4))
    with pytest.raises(ValueError) as ours:
        kestrun.run_nwe(indata)
    with pytest.raises(ValueError) as theirs:
        GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)}).fit(indata, indata[:, 0])
    assert str(ours.value) == str(theirs.value)


@pytest.mark.filterwarnings("ignore")  # the library's FitFailedWarning, as on main
@pytest.mark.parametrize("bad, where", [(np.nan, (7, 1)), (np.inf, (3, 0)), (-np.inf, (12, 2)),
                                        (np.nan, (0, 0))])
def test_nan_and_inf_raise_the_library_error(bad, where):
    indata = make_case("random walk", 50, 3, np.random.default_rng(5))
    indata[where] = bad
    with pytest.raises(ValueError) as ours:
        kestrun.run_nwe(indata)
    with pytest.raises(ValueError) as theirs:
        GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)}).fit(indata, indata[:, 0])
    assert type(ours.value) is type(theirs.value)
    assert str(ours.value) == str(theirs.value)
    names = [entry.name for entry in ours.traceback]
    assert "kestrun.run_nwe" in names


# ---- rebinding -----------------------------------------------------------------


@pytest.mark.parametrize("rebound", ["KernelRidge", "GridSearchCV", "both"])
def test_wrapped_classes_see_the_calls_in_order(kestrun_fresh, rebound):
    log = []

    def ridge(*args, **kwargs):
        log.append(("KernelRidge", args, kwargs))
        return KernelRidge(*args, **kwargs)

    class Search:
        def __init__(self, *args, **kwargs):
            log.append(("GridSearchCV", tuple(type(a).__name__ for a in args), kwargs))
            self.inner = GridSearchCV(*args, **kwargs)

        def fit(self, X, y):
            log.append(("fit", X is indata, np.shares_memory(y, indata)))
            self.inner.fit(X, y)
            return self

        @property
        def best_params_(self):
            log.append(("best_params_",))
            return self.inner.best_params_

    indata = make_case("random walk", 60, 2, np.random.default_rng(6))
    expected = both_paths(indata, kestrun_fresh)[2]
    if rebound in ("KernelRidge", "both"):
        kestrun_fresh.KernelRidge = ridge
    if rebound in ("GridSearchCV", "both"):
        kestrun_fresh.GridSearchCV = Search
    with FitCounter() as counter:
        result = kestrun_fresh.run_nwe(indata)
    assert bits_equal(result, expected)
    assert counter.calls == 1
    expected_log = [("KernelRidge", (), {"kernel": "rbf"}),
                    ("GridSearchCV", ("KernelRidge", "dict"), {}),
                    ("fit", True, True),
                    ("best_params_",)]
    if rebound == "GridSearchCV":
        expected_log = expected_log[1:]
    if rebound == "KernelRidge":
        expected_log = expected_log[:1]
    assert log == expected_log


def test_only_kernel_ridge_rebound_runs_the_library_path(kestrun_fresh):
    class Ridge(KernelRidge):
        pass

    indata = make_case("random walk", 60, 2, np.random.default_rng(7))
    kestrun_fresh.KernelRidge = Ridge
    with FitCounter() as counter:
        kestrun_fresh.run_nwe(indata)
    assert counter.calls == 1


@native_search_covered
def test_best_alpha_rule_is_kept(kestrun_fresh):
    # A native search sets best_alpha; with run_nwe rebound to an object
    # carrying best_alpha, the next call keeps it and searches nothing.
    indata = make_case("random walk", 40, 1, np.random.default_rng(9))
    _, native, _, alpha = both_paths(indata, kestrun_fresh)
    assert native
    with FitCounter() as counter:
        kestrun_fresh.run_nwe(indata)  # the native search's alpha, as the last
    assert counter.calls == 0
    real = kestrun_fresh.run_nwe
    kestrun_fresh.run_nwe = types.SimpleNamespace(best_alpha=None)
    other = make_case("sine plus noise", 40, 1, np.random.default_rng(8))
    with FitCounter() as counter:
        kept = real(other)
    assert counter.calls == 0
    kestrun_fresh.GridSearchCV = type("Fixed", (), {
        "__init__": lambda self, *a: None,
        "fit": lambda self, X, y: setattr(self, "best_params_", {"alpha": alpha})})
    kestrun_fresh.run_nwe = real
    assert bits_equal(kept, real(other))


# ---- threads -------------------------------------------------------------------


@native_search_covered
@pytest.mark.parametrize("n", [200, 1500])
def test_same_result_for_any_thread_count(n):
    indata = make_case("random walk", n, 3, np.random.default_rng(n))
    cpus = sorted(os.sched_getaffinity(0))
    results = []
    try:
        for count in sorted({1, 2, min(4, len(cpus)), len(cpus)}):
            os.sched_setaffinity(0, cpus[:count])
            with FitCounter() as counter:
                results.append(kestrun.run_nwe(indata))
            assert counter.calls == 0
    finally:
        os.sched_setaffinity(0, cpus)
    assert all(bits_equal(r, results[0]) for r in results)


@native_search_covered
def test_native_search_releases_the_lock():
    import threading

    indata = make_case("random walk", 1500, 2, np.random.default_rng(15))
    with FitCounter() as counter:
        kestrun.run_nwe(indata)  # warm: pool threads started
    assert counter.calls == 0
    turns = [0]
    running = threading.Event()
    stop = threading.Event()

    def spin():
        running.set()
        while not stop.is_set():
            turns[0] += 1

    thread = threading.Thread(target=spin)
    thread.start()
    running.wait()
    before = turns[0]
    try:
        kestrun.run_nwe(indata)
    finally:
        during = turns[0] - before
        stop.set()
        thread.join()
    # With the lock held for the search the other thread would run only
    # between the call's few Python steps, a few thousand turns at most.
    assert during > 100_000


# ---- tiny and huge scales ------------------------------------------------------
# The library computes its kernel values, residuals, squares and sums in
# float32: far below float32's normal range they underflow, far above their
# squares overflow. Wherever that could change its choice the native search
# must take the library's path; elsewhere it must choose as the library does.


@native_search_covered
@pytest.mark.parametrize("pattern", SCALE_PATTERNS)
@pytest.mark.parametrize("exponent", [-40, -38, -32, -26, -24, -20, -16, -8, 0, 6, 12, 15])
def test_tiny_and_huge_scales_store_the_library_alpha(pattern, exponent):
    rng = np.random.default_rng(exponent + 100)
    m = 1 if pattern == "series only" else 3
    exponents = [exponent, -exponent // 2, 5] if pattern == "mixed" else [exponent]
    indata = scaled_case(pattern, 40, m, exponents, rng)
    result, native, library, stored_native, stored_library = both_paths_stored(indata)
    assert stored_native == stored_library, (indata.std(axis=0), native)
    assert bits_equal(result, library)


@native_search_covered
@pytest.mark.parametrize("scale", [1e-24, 1e-25, 1e-26])
def test_tiny_series_beside_a_time_column(scale):
    y = np.cumsum(np.random.default_rng(2).standard_normal(40)) * scale
    indata = np.column_stack([y, np.arange(40) / 10.0]).astype(np.float32)
    result, native, library, stored_native, stored_library = both_paths_stored(indata)
    assert stored_native == stored_library
    assert bits_equal(result, library)


# ---- patched scikit-learn ------------------------------------------------------
# The native search stands in for the library's search only while every
# function and method that search calls is the object seen at start-up.


def _negated_score(monkeypatch):
    original = KernelRidge.score
    monkeypatch.setattr(KernelRidge, "score", lambda self, X, y, **kw: -original(self, X, y, **kw))


def _wrap(monkeypatch, owner, attr):
    original = inspect.getattr_static(owner, attr)
    if isinstance(original, (classmethod, staticmethod)):
        raise AssertionError("wrap plain functions only")

    def wrapper(*args, **kwargs):
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, attr, wrapper)


def _module(name):
    import importlib

    return importlib.import_module(name)


PATCHES = {
    "KernelRidge.fit": lambda mp: _wrap(mp, KernelRidge, "fit"),
    "KernelRidge.predict": lambda mp: _wrap(mp, KernelRidge, "predict"),
    "RegressorMixin.score": lambda mp: _wrap(mp, sklearn.base.RegressorMixin, "score"),
    "GridSearchCV.fit": lambda mp: _wrap(mp, GridSearchCV, "fit"),
    "BaseSearchCV._format_results": lambda mp: _wrap(
        mp, _module("sklearn.model_selection._search").BaseSearchCV, "_format_results"),
    "KFold.split": lambda mp: _wrap(mp, _module("sklearn.model_selection").KFold, "split"),
    "_search._fit_and_score": lambda mp: _wrap(
        mp, _module("sklearn.model_selection._search"), "_fit_and_score"),
    "_validation._score": lambda mp: _wrap(mp, _module("sklearn.model_selection._validation"), "_score"),
    "metrics.r2_score": lambda mp: _wrap(mp, _module("sklearn.metrics"), "r2_score"),
    "_search.check_scoring": lambda mp: _wrap(
        mp, _module("sklearn.model_selection._search"), "check_scoring"),
    "pairwise.rbf_kernel": lambda mp: _wrap(mp, _module("sklearn.metrics.pairwise"), "rbf_kernel"),
    "_ridge._solve_cholesky_kernel": lambda mp: _wrap(
        mp, _module("sklearn.linear_model._ridge"), "_solve_cholesky_kernel"),
    "kernel_ridge._solve_cholesky_kernel": lambda mp: _wrap(
        mp, _module("sklearn.kernel_ridge"), "_solve_cholesky_kernel"),
}


@native_search_covered
@pytest.mark.parametrize("patch", sorted(PATCHES))
def test_patched_library_takes_the_library_path(monkeypatch, patch):
    indata = make_case("random walk", 60, 2, np.random.default_rng(11))
    expected = both_paths(indata)[2]
    with monkeypatch.context() as mp:
        PATCHES[patch](mp)
        with FitCounter() as counter:
            result = kestrun.run_nwe(indata)
        assert counter.calls == 1
        assert bits_equal(result, expected)
    with FitCounter() as counter:
        kestrun.run_nwe(indata)
    assert counter.calls == 0  # restored: native again


@native_search_covered
def test_negated_score_gives_the_library_choice(monkeypatch):
    indata = make_case("random walk", 60, 2, np.random.default_rng(1))
    native_result, native, _, stored, _ = both_paths_stored(indata)
    assert native and stored == 0.5
    with monkeypatch.context() as mp:
        _negated_score(mp)
        search = GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)}).fit(indata, indata[:, 0])
        assert search.best_params_["alpha"] == 5.0
        patched = kestrun.run_nwe(indata)
        assert stored_alpha() == 5.0
    assert not bits_equal(patched, native_result)
    assert bits_equal(kestrun.run_nwe(indata), native_result)
    assert stored_alpha() == 0.5


def test_surface_table_lists_what_the_issue_names():
    # The table the start-up check reads holds at least the search's and the
    # estimator's fit, predict and score, the scorer and the splitter.
    path = os.path.join(os.path.dirname(HERE), "src", "kestrun", "startup", "nwe_search_surface.def")
    text = open(path).read()
    for entry in ['"KernelRidge", "fit"', '"KernelRidge", "predict"', '"KernelRidge", "score"',
                  '"GridSearchCV", "fit"', '"KFold", "split"', '"_PassthroughScorer", "__call__"',
                  'KR_NWE_GLOBAL("sklearn.model_selection._search", "_fit_and_score")',
                  'KR_NWE_GLOBAL("sklearn.metrics", "r2_score")']:
        assert entry in text, entry


# ---- shared factorisations (one thread) ----------------------------------------
#
# On one thread the native search lets the five fits of each alpha share the
# leading part of their factorisations. From Python the path shows only in
# the timing, so tools/nwe_search_check.cpp runs the search's kernel alone
# and reports it; the module itself is checked under a one-CPU affinity.


@pytest.fixture
def one_cpu():
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(saved)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)


@native_search_covered
@pytest.mark.parametrize("n, m", [(10, 1), (23, 2), (257, 3), (1003, 2)])
def test_one_cpu_search_stores_the_library_alpha(one_cpu, n, m):
    indata = make_case("random walk", n, m, np.random.default_rng(n + 7))
    result, native, library, alpha_native, alpha_library = both_paths_stored(indata)
    assert native
    assert alpha_native == alpha_library and alpha_native is not None
    assert bits_equal(result, library)


def _check_binary(tmp_path_factory):
    import importlib.util
    import shutil
    import subprocess

    spec = importlib.util.find_spec("scipy_openblas32")
    cxx = os.environ.get("CXX", "g++")
    if spec is None or shutil.which(cxx) is None:
        pytest.skip("needs scipy-openblas32 and a C++ compiler")
    root = os.path.dirname(HERE)
    with open(os.path.join(root, "tools", "exact-numerics.flags")) as f:
        numerics = f.read().split()
    out = str(tmp_path_factory.mktemp("nwe_check") / "nwe_search_check")
    subprocess.run([cxx, "-std=c++20", "-O2", *numerics, "-I" + os.path.join(root, "src"),
                    os.path.join(root, "tools", "nwe_search_check.cpp"),
                    os.path.join(root, "src", "kernels", "nwe_search_kernel.cpp"),
                    os.path.join(root, "src", "kernels", "thread_pool.cpp"),
                    "-o", out, "-ldl", "-lpthread"], check=True)
    return out, os.path.join(os.path.dirname(spec.origin), "lib", "libscipy_openblas.so")


@pytest.fixture(scope="module")
def nwe_check(tmp_path_factory):
    import json
    import subprocess

    binary, lib = _check_binary(tmp_path_factory)
    data_dir = tmp_path_factory.mktemp("nwe_data")

    def run(x, threads=1, share=True, budget=0, stop_after=0, grid=GRID):
        path = data_dir / f"x{x.shape[0]}_{x.shape[1]}.bin"
        np.ascontiguousarray(x, dtype=np.float32).tofile(path)
        done = subprocess.run([binary, lib, str(path), str(x.shape[0]), str(x.shape[1]), str(threads),
                               str(int(share)), str(budget), str(stop_after), *map(repr, grid)],
                              capture_output=True, text=True, check=True)
        return json.loads(done.stdout)

    return run


def library_choice(x, grid=GRID):
    search = GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(grid)}).fit(x, x[:, 0])
    return list(grid).index(search.best_params_["alpha"])


# ~ kr::NweUndecided
REASON = dict(none=0, ill_conditioned=5, non_finite_score=6, interrupted=9)


@pytest.mark.parametrize("n, m", [(10, 1), (23, 2), (257, 3), (1003, 2)])
def test_shared_factorisations_decide_as_the_library(nwe_check, n, m):
    x = make_case("random walk", n, m, np.random.default_rng(n + 7))
    shared = nwe_check(x)
    alone = nwe_check(x, share=False)
    assert shared["shared_alphas"] == len(GRID) and alone["shared_alphas"] == 0
    assert shared["reason"] == REASON["none"] and shared["chosen"] == alone["chosen"] == library_choice(x)
    # Only the preconditioner differs: the refined scores agree far within
    # their bounds.
    for a in range(len(GRID)):
        assert abs(shared["mean_score"][a] - alone["mean_score"][a]) <= 1e-3 * shared["bound"][a]


def test_shared_factorisations_only_on_one_thread(nwe_check):
    x = make_case("random walk", 300, 2, np.random.default_rng(5))
    assert nwe_check(x, threads=2)["shared_alphas"] == 0


def test_budget_without_room_for_the_spine_fits_fold_by_fold(nwe_check):
    x = make_case("random walk", 600, 2, np.random.default_rng(6))
    roomy = nwe_check(x)
    assert roomy["shared_alphas"] == len(GRID)
    # room for one fold's matrix, not for the full matrix beside it
    tight = nwe_check(x, budget=roomy["scratch_bytes"] - 4 * 600 * 600)
    assert tight["shared_alphas"] == 0 and tight["concurrent_fits"] == 1
    assert tight["scratch_bytes"] < roomy["scratch_bytes"]
    assert tight["chosen"] == roomy["chosen"] == library_choice(x)


def test_ill_conditioned_grid_leaves_the_choice_to_the_library(nwe_check):
    # Rows repeated and a tiny alpha: pivots and error bounds at rounding
    # level, so the search declines, with or without the shared factors.
    base = make_case("random walk", 60, 2, np.random.default_rng(8))
    x = np.repeat(base, 3, axis=0)
    grid = [1e-7, 0.5]
    shared, alone = nwe_check(x, grid=grid), nwe_check(x, share=False, grid=grid)
    assert shared["shared_alphas"] == 2 and alone["shared_alphas"] == 0
    assert shared["chosen"] == alone["chosen"] == -1
    assert shared["reason"] == alone["reason"] in (REASON["ill_conditioned"], REASON["non_finite_score"])


@pytest.mark.parametrize("stop_after", [1, 12, 16, 40])
def test_stop_inside_shared_factorisations(nwe_check, stop_after):
    x = make_case("random walk", 700, 2, np.random.default_rng(9))
    r = nwe_check(x, stop_after=stop_after)
    assert r["shared_alphas"] == len(GRID)
    assert r["chosen"] == -1 and r["reason"] == REASON["interrupted"]
