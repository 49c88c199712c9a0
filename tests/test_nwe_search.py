"""run_nwe's alpha search: the native search against scikit-learn's.

The native search may only replace scikit-learn's where it picks the same
alpha. These tests run both on generated data sets and compare the results
bit for bit; they see which path a call took by counting calls of
GridSearchCV.fit (patched on the class, so the module's GridSearchCV is still
the object bound at start-up), and force scikit-learn's path by rebinding
kestrun.GridSearchCV to a subclass.

The corpus generator is shared with benchmarks/nwe_search.py, which runs the
full corpus.
"""
import math
import os
import types
import warnings

import numpy as np
import pytest
import sklearn
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import GridSearchCV

import kestrun
from conftest import bits_equal

GRID = [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]
MIN_ROWS = 10
HERE = os.path.dirname(os.path.abspath(__file__))
GOOG = os.path.join(os.path.dirname(HERE), "examples", "data", "GOOG.csv")

# The scikit-learn versions run_nwe's native search is taken for (its
# kCoveredSklearn list): under any other version every call takes the
# library's path, which the tests of that path still check.
COVERED_SKLEARN = ("1.9.1",)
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


class FitCounter:
    """Counts GridSearchCV.fit calls made by anyone while installed."""

    def __init__(self):
        self.calls = 0
        self.original = GridSearchCV.fit

    def __enter__(self):
        original = self.original
        counter = self

        def fit(search, *args, **kwargs):
            counter.calls += 1
            return original(search, *args, **kwargs)

        GridSearchCV.fit = fit
        return self

    def __exit__(self, *exc):
        GridSearchCV.fit = self.original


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
        pytest.param(lambda mp, k: mp.setattr(sklearn, "__version__", "1.8.0"), id="other version"),
        pytest.param(lambda mp, k: mp.setattr(sklearn, "__version__", "1.9.2"), id="newer version"),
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
