#!/usr/bin/env python
"""kestrun's benchmark suite: every public function against its literal
version, the libraries a user would otherwise pick, and a bare C++ loop of the
same recurrence as the lower bound.

    python benchmarks/run.py           full suite, n = 10^3 .. 10^7 (minutes)
    python benchmarks/run.py --quick   n = 10^3 .. 10^6, fewer rounds (< 1 minute)
    python benchmarks/run.py --smoke   tiny sizes: checks the suite runs and that
                                       the contenders which claim kestrun's numbers
                                       produce them; says nothing about speed

    python benchmarks/run.py --only NAME ...   some rows or sections only, printed:
                                       function names, row labels, and many,
                                       lock_release, layouts, companion,
                                       nwe_search, "ema windows", "fresh pages"

Everything runs in this one process. The full and quick runs rewrite
benchmarks/results.md and docs/benchmarks.png (``--no-write`` prints only).
kestrun is imported as installed, or from build/dev when it is not installed.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(1, str(ROOT / "tests"))

import numpy as np  # noqa: E402

import companion_overhead  # noqa: E402
import helpers  # noqa: E402  (tests/helpers.py: the tests' inputs)
import layouts  # noqa: E402
import many  # noqa: E402
import numba_peers  # noqa: E402
import peers  # noqa: E402
import report  # noqa: E402
import windows  # noqa: E402
from timing import Settings, Timing, measure, peak_extra_memory  # noqa: E402


def import_kestrun():
    try:
        import kestrun
    except ImportError:
        dev = ROOT / "build" / "dev"
        if not dev.is_dir():
            raise SystemExit("kestrun is neither installed nor built: run ./tools/dev-build or pip install .")
        sys.path.insert(0, str(dev))
        import kestrun
    return kestrun


def import_bare(name):
    """A bare-loop module from benchmarks/bare, built on first use. None when
    it cannot be built here (no compiler or CMake): the bounds are then left
    out of the report, with a note."""
    build = HERE / "bare" / "build"
    if str(build) not in sys.path:
        sys.path.insert(0, str(build))
    try:
        return __import__(name)
    except ImportError:
        pass
    if not getattr(import_bare, "tried", False):
        import_bare.tried = True
        env = dict(os.environ, PYTHON=sys.executable)
        r = subprocess.run(["bash", str(HERE / "bare" / "build.sh")], capture_output=True, text=True, env=env)
        if r.returncode != 0:
            import_bare.error = (r.stderr or r.stdout).strip().splitlines()[-1:] or ["build failed"]
            return None
        import importlib

        importlib.invalidate_caches()
    try:
        return __import__(name)
    except ImportError:
        return None


def literal(area, name):
    """The literal version of one function: the tests' reference version."""
    import importlib

    mod = importlib.import_module(f"reference.{area}")
    return getattr(mod, name)


def literal_halftrend(k):
    """The tests' reference halftrend, with its tema3 made of three calls of
    kestrun's own ema2 instead of the element-by-element one: the literal
    version as fast as it can be in Python, so that its ratios stay
    conservative. Its numbers are the same."""
    from reference import halftrend as ref

    def tema3(source, length):
        return ref.tema3(source, length, ema2=k.ema2)

    def run(high, low, close, tr, amplitude=2, channel_deviation=2.0):
        return ref.halftrend(high, low, close, tr, amplitude, channel_deviation, tema3=tema3)

    return run


# ---------------------------------------------------------------- inputs

def walk(n, seed=7):
    return helpers.walk(n, seed)


def bars(n, seed=11):
    """float32 high, low, close and true range of a random walk."""
    rng = np.random.default_rng(seed)
    close = walk(n, seed)
    high = close + np.abs(rng.normal(0.0, 0.6, n))
    low = close - np.abs(rng.normal(0.0, 0.6, n))
    prev = np.concatenate(([close[0]], close[:-1]))
    tr = np.maximum(high, prev) - np.minimum(low, prev)
    return tuple(a.astype(np.float32) for a in (high, low, close, tr))


def nwe_matrix(n):
    """(n, 2) float32: the series, and time scaled to [0, 1)."""
    return np.stack([walk(n, 5), np.arange(n) / max(n, 1)], axis=1).astype(np.float32)


# ---------------------------------------------------------------- cases

ALPHA = 0.1  # ewma weight; the same as a period of 19
LENGTH = 19.0  # ema2 / tema3 period
PERIOD = 20  # ema window and range period
MULT = 3.5  # range multiplier
AMPLITUDE = 2  # halftrend defaults
DEVIATION = 2.0
GRID = [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]


@dataclass
class Contender:
    fn: object
    role: str  # "literal", "peer", "bound", "part"
    note: str = ""
    same_numbers: bool = False  # claims kestrun's numbers bit for bit
    compare_as: object = None  # maps its result onto kestrun's layout; False: not comparable


@dataclass
class Case:
    kestrun: object
    contenders: dict = field(default_factory=dict)


NUMBA_SAME = "one numba loop of kestrun's rounding, written by us (the bench extra); the same numbers"
NUMBA_RUNNING = ("numba running sums, written by us: constant work per element, but other roundings than "
                 "kestrun's per-window dot product")


def peer_note(label):
    if label.startswith("TA-Lib"):
        return ("float64 input and arithmetic; TA-Lib seeds with the mean of the first `period` samples and "
                "returns NaN before it: the same work, not the same numbers")
    if label.startswith("pandas"):
        return "float64 arithmetic and result, on a pd.Series made before timing"
    return ""


def _bare_out(fn, x, scalar, n):
    """A bare-loop call with its result allocated as kestrun allocates its own."""
    def run():
        out = np.empty(n, dtype=np.float32)
        fn(x, out, scalar)
        return out

    return run


def case_ewma(k, n):
    x = walk(n).astype(np.float32)
    c = Case(lambda: k.ewma(x, ALPHA))
    bare = import_bare("bare_ewma")
    if bare is not None:
        c.contenders["bare loop"] = Contender(_bare_out(bare.ewma, x, ALPHA, n), "bound", same_numbers=True)
    lit = literal("averages", "ewma")
    c.contenders["literal"] = Contender(lambda: lit(x, ALPHA), "literal", same_numbers=True)
    for label, fn in peers.ewma(x, ALPHA).items():
        c.contenders[label] = Contender(fn, "peer", note=peer_note(label))
    if numba_peers.available():
        c.contenders["numba loop"] = Contender(lambda: numba_peers.ewma(x, ALPHA), "peer", same_numbers=True,
                                               note=NUMBA_SAME)
    return c


def case_ema2(k, n):
    x = walk(n).astype(np.float32)
    c = Case(lambda: k.ema2(x, LENGTH))
    bare = import_bare("bare_ewma")
    if bare is not None:
        c.contenders["bare loop"] = Contender(_bare_out(bare.ema2, x, LENGTH, n), "bound", same_numbers=True)
    lit = literal("averages", "ema2")
    c.contenders["literal"] = Contender(lambda: lit(x, LENGTH), "literal", same_numbers=True)
    for label, fn in peers.ema2(x, LENGTH).items():
        c.contenders[label] = Contender(fn, "peer", note=peer_note(label))
    if numba_peers.available():
        c.contenders["numba loop"] = Contender(lambda: numba_peers.ema2(x, LENGTH), "peer", same_numbers=True,
                                               note=NUMBA_SAME)
    return c


def case_tema3(k, n):
    from reference.averages import ema2 as literal_ema2, ema2_weight

    x = walk(n).astype(np.float32)
    c = Case(lambda: k.tema3(x, LENGTH))
    w = ema2_weight(LENGTH)
    bare = import_bare("bare_ewma")
    if bare is not None:
        c.contenders["bare ewma loop"] = Contender(
            _bare_out(bare.ema2, x, LENGTH, n), "bound", compare_as=False,
            note="one average only (ema2's loop): the yardstick of the tema3 target")
        c.contenders["bare tema3 kernel"] = Contender(
            _bare_out(bare.tema3, x, w, n), "bound", same_numbers=True,
            note="kestrun's fused kernel, with its test for floating-point conditions, without the call frame")
        c.contenders["bare tema3 loop"] = Contender(
            _bare_out(bare.tema3_plain, x, w, n), "bound", same_numbers=True,
            note="the three recurrences and the combination as one plain loop, no floating-point-condition test")
    lit = literal("halftrend", "tema3")
    c.contenders["literal"] = Contender(lambda: lit(x, LENGTH, ema2=literal_ema2), "literal", same_numbers=True,
                                        note="three literal ema2 passes and NumPy's float32 combination")
    c.contenders["ema2 ×3 + NumPy"] = Contender(
        lambda: lit(x, LENGTH, ema2=k.ema2), "peer", same_numbers=True,
        note="the unfused evaluation: three calls of kestrun's ema2 and NumPy's combination")
    for label, fn in peers.tema3(x, LENGTH).items():
        c.contenders[label] = Contender(fn, "peer", note=peer_note(label))
    if numba_peers.available():
        c.contenders["numba fused loop"] = Contender(
            lambda: numba_peers.tema3(x, LENGTH), "peer", same_numbers=True,
            note="the three recurrences and the combination fused in one numba pass, previous values in locals")
    return c


def _tail(lead):
    return lambda out: np.asarray(getattr(out, "to_numpy", lambda: out)())[lead:]


def case_ema(k, n):
    x = walk(n)
    c = Case(lambda: k.ema(x, PERIOD))
    lit = literal("range_filter", "ema")
    c.contenders["literal"] = Contender(lambda: lit(x, PERIOD), "literal", same_numbers=True)
    for label, fn in peers.ema(x, PERIOD).items():
        # pandas and TA-Lib keep the input's length, NaN before the first full window.
        full = label != "np.convolve"
        c.contenders[label] = Contender(fn, "peer", note=peer_note(label),
                                        compare_as=_tail(PERIOD - 1) if full else None)
    if numba_peers.available():
        c.contenders["numba running sum"] = Contender(
            lambda: numba_peers.ema_running(x, PERIOD), "peer", note=NUMBA_RUNNING)
    return c


def case_range_size(k, n):
    x = walk(n)
    c = Case(lambda: k.range_size(x, PERIOD, MULT))
    lit = literal("range_filter", "range_size")
    c.contenders["literal"] = Contender(lambda: lit(x, PERIOD, MULT), "literal", same_numbers=True)
    for label, fn in peers.range_size(x, PERIOD, MULT).items():
        c.contenders[label] = Contender(fn, "peer", note=peer_note(label))
    if numba_peers.available():
        c.contenders["numba running sums"] = Contender(
            lambda: numba_peers.range_size_running(x, PERIOD, MULT), "peer", note=NUMBA_RUNNING)
    return c


def case_range_filter(k, n):
    x = walk(n)
    r = np.asarray(k.range_size(x, PERIOD, MULT)) if hasattr(k, "range_size") else np.full(n, 2.0)
    c = Case(lambda: k.range_filter(x, r))
    bare = bare_range_filter()
    if bare is not None:
        def bound():
            out = np.empty((3, n), dtype=np.float64)
            bare(x, r, out)
            return out.T

        c.contenders["bare loop"] = Contender(
            bound, "bound", same_numbers=True,
            note="kestrun's kernel over contiguous buffers into one (3, n) block from np.empty, without the call frame")
    lit = literal("range_filter", "range_filter")
    c.contenders["literal"] = Contender(lambda: lit(x, r), "literal", same_numbers=True)
    if numba_peers.available():
        c.contenders["numba loop"] = Contender(lambda: numba_peers.range_filter(x, r), "peer", same_numbers=True,
                                               note=NUMBA_SAME)
    return c


def case_dalvorex_swing(k, n):
    x = walk(n)
    c = Case(lambda: k.dalvorex_swing(x, PERIOD, MULT))
    lit = literal("range_filter", "dalvorex_swing")
    c.contenders["literal"] = Contender(lambda: lit(x, PERIOD, MULT), "literal", same_numbers=True)
    if numba_peers.available():
        c.contenders["numba loops"] = Contender(
            lambda: numba_peers.dalvorex_swing_running(x, PERIOD, MULT), "peer",
            note="numba's range_size with running sums, then its range filter loop")
    return c


def case_halftrend(k, n):
    high, low, close, tr = bars(n)
    c = Case(lambda: k.halftrend(high, low, close, tr, AMPLITUDE, DEVIATION))
    bare = import_bare("bare_ewma")
    if bare is not None:
        c.contenders["bare ewma loop"] = Contender(
            _bare_out(bare.ema2, close, float(2 * AMPLITUDE), n), "bound", compare_as=False,
            note="one bare ewma loop over the bars: the bound of the halftrend target, as the six averages' "
                 "chains can overlap")
    lit = literal_halftrend(k)
    c.contenders["literal"] = Contender(
        lambda: lit(high, low, close, tr, AMPLITUDE, DEVIATION), "literal", same_numbers=True,
        note="the tests' reference (per-bar np.max / np.min, Python loops) with kestrun's ema2 inside its tema3")

    def generic():
        original = k.tema3
        k.tema3 = lambda source, length: original(source, length)
        try:
            return k.halftrend(high, low, close, tr, AMPLITUDE, DEVIATION)
        finally:
            k.tema3 = original

    c.contenders["kestrun generic path"] = Contender(
        generic, "variant", same_numbers=True,
        note="kestrun.tema3 rebound to a Python wrapper of itself, which takes halftrend off its fused path")
    mod = numba_peers.halftrend_module()
    if mod is not None:
        c.contenders["numba fused loop"] = Contender(
            lambda: mod.halftrend_numba(high, low, close, tr, AMPLITUDE, DEVIATION), "peer", same_numbers=True,
            note="one fused numba pass with the previous bar in locals (benchmarks/numba_halftrend.py)")
    return c


class FixedSearch:
    """Stands in for GridSearchCV in kestrun's namespace: no fit, a fixed
    best alpha. It isolates the kernel estimate from scikit-learn's search."""

    def __init__(self, estimator, param_grid):
        self.best_params_ = {"alpha": FixedSearch.alpha}

    def fit(self, X, y):
        return self


FixedSearch.alpha = 0.5


def estimate_only(namespace, indata, call=None):
    """run_nwe of kestrun (or of the literal module) with GridSearchCV in
    that namespace rebound to FixedSearch for the call."""
    call = call or namespace.run_nwe

    def run():
        saved = namespace.GridSearchCV
        namespace.GridSearchCV = FixedSearch
        try:
            return call(indata)
        finally:
            namespace.GridSearchCV = saved

    return run


def case_run_nwe(k, n):
    from sklearn.kernel_ridge import KernelRidge
    from sklearn.model_selection import GridSearchCV

    indata = nwe_matrix(n)
    c = Case(lambda: k.run_nwe(indata))
    lit = literal("nwe", "run_nwe")
    c.contenders["literal"] = Contender(lambda: lit(indata), "literal", same_numbers=True)
    c.contenders["search alone"] = Contender(
        lambda: GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)}).fit(indata, indata[:, 0]),
        "part", note="scikit-learn's GridSearchCV fit that every call of run_nwe (and of its literal version) runs")
    return c


def case_nwe_estimate(k, n):
    """run_nwe with the search replaced by a fixed alpha: kestrun's own work."""
    indata = nwe_matrix(n)
    c = Case(estimate_only(k, indata))
    lit_fn = literal("nwe", "run_nwe")
    lit_mod = sys.modules[lit_fn.__module__]
    if hasattr(lit_mod, "GridSearchCV"):
        c.contenders["literal"] = Contender(estimate_only(lit_mod, indata, call=lit_fn), "literal", same_numbers=True)
    bare = import_bare("bare_nwe")
    if bare is not None:
        from reference.nwe import trailing_mean

        def bare_call(fn):
            return lambda: trailing_mean(np.frombuffer(fn(indata, FixedSearch.alpha), dtype=np.float32))

        # The bare loops return the estimate before the trailing mean, which is
        # O(n) beside the O(n^2) estimate; it is added here (outside their C++)
        # so that their numbers can be compared with kestrun's.
        c.contenders["bare loop, 1 thread"] = Contender(
            bare_call(bare.plain), "bound", same_numbers=True,
            note="the straightforward triple loop in C++, one thread (trailing mean added in Python)")
        c.contenders["bare kernel, 1 thread"] = Contender(
            bare_call(bare.packed), "bound", same_numbers=True,
            note="kestrun's own estimate kernel on one thread, no call frame (trailing mean added in Python)")
    return c


def bare_range_filter():
    mod = import_bare("bare_range_filter")
    return getattr(mod, "range_filter", None) if mod is not None else None


@dataclass
class Function:
    name: str  # the kestrun function the row is about
    label: str  # the row's title
    make: object
    quadratic: bool = False
    blas_one_thread: bool = False  # the row's calls run BLAS, held to one thread


FUNCTIONS = [
    Function("ewma", "ewma", case_ewma),
    Function("ema2", "ema2", case_ema2),
    Function("tema3", "tema3", case_tema3),
    Function("halftrend", "halftrend", case_halftrend),
    Function("ema", "ema", case_ema),
    Function("range_size", "range_size", case_range_size),
    Function("range_filter", "range_filter", case_range_filter),
    Function("dalvorex_swing", "dalvorex_swing", case_dalvorex_swing),
    Function("run_nwe", "run_nwe", case_run_nwe, quadratic=True, blas_one_thread=True),
    Function("run_nwe", "run_nwe estimate", case_nwe_estimate, quadratic=True),
]

MODES = {
    "full": dict(
        linear=[10**3, 10**4, 10**5, 10**6, 10**7],
        quadratic=[200, 400, 800, 1600],
        literal_max_n=10**6,
        literal_max_n_quadratic=800,
        settings=Settings(rounds=15, min_sample=0.02, slow_call=0.25, slow_repeats=3, budget=60.0),
    ),
    "quick": dict(
        linear=[10**3, 10**4, 10**5, 10**6],
        quadratic=[200, 500],
        settings=Settings(rounds=5, min_sample=0.002, slow_call=0.1, slow_repeats=1, budget=3.0),
    ),
    "smoke": dict(
        linear=[100, 300],
        quadratic=[30],
        settings=Settings(rounds=1, min_sample=0.0, slow_call=0.0, slow_repeats=1, budget=60.0),
    ),
}


# ---------------------------------------------------------------- agreement

def _arrays(obj):
    """A result as a dict of NumPy arrays (pandas objects unwrapped)."""
    if isinstance(obj, dict):
        return {k: np.asarray(getattr(v, "to_numpy", lambda v=v: v)()) for k, v in obj.items()}
    if hasattr(obj, "to_numpy"):
        obj = obj.to_numpy()
    return {"": np.asarray(obj)}


def agreement(ref, other):
    """How a contender's result compares with kestrun's, in a few words."""
    if other is None:
        return "no result"
    a, b = _arrays(ref), _arrays(other)
    if not a.keys() <= b.keys():
        return "different keys"
    b = {key: b[key] for key in a}  # extra entries (a reference's internals) are not compared
    worst = 0.0
    same = True
    for key in a:
        x, y = a[key], b[key]
        if x.shape != y.shape:
            return f"different shape {y.shape}"
        if x.dtype == y.dtype and np.array_equal(x, y, equal_nan=True):
            continue
        same = False
        if x.dtype.kind != "f" or y.dtype.kind != "f":
            return "differs"
        x64, y64 = x.astype(np.float64), y.astype(np.float64)
        both = np.isfinite(x64) & np.isfinite(y64)
        if not both.any():
            return "differs"
        scale = np.maximum(np.abs(x64[both]), 1e-300)
        worst = max(worst, float(np.max(np.abs(x64[both] - y64[both]) / scale)))
    if same:
        return "identical"
    return f"max rel. diff {worst:.1e}"


# ---------------------------------------------------------------- driver

def blas_threads(limit):
    """A context holding BLAS (scikit-learn's search) to `limit` threads,
    or doing nothing for None. A BLAS pool of every core, on a machine whose
    other cores are busy, makes a fit's time vary by several times from call
    to call; one thread gives figures that a second run reproduces."""
    import contextlib

    if limit is None:
        return contextlib.nullcontext()
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return contextlib.nullcontext()
    return threadpool_limits(limits=limit, user_api="blas")


def run_function(k, f, cfg, results, memory, failures, log):
    """Times one function row at every size of the mode."""
    settings = cfg["settings"]
    sizes = cfg["quadratic"] if f.quadratic else cfg["linear"]
    per_element = {}  # label -> seconds per unit of work at the last size
    agree = {}
    for i, n in enumerate(sizes):
        work = float(n) ** 2 if f.quadratic else float(n)
        case = f.make(k, n)
        fns = {"kestrun": case.kestrun}
        fns.update({lb: ct.fn for lb, ct in case.contenders.items()})
        if i == 0:
            ref = case.kestrun()
            for lb, ct in case.contenders.items():
                if ct.role == "part" or ct.compare_as is False:
                    agree[lb] = "(another result)"
                else:
                    out = ct.fn()
                    agree[lb] = agreement(ref, ct.compare_as(out) if ct.compare_as else out)
                if ct.same_numbers and agree[lb] != "identical":
                    failures.append(f"{f.label} n={n}: {lb} is not identical to kestrun ({agree[lb]})")
        estimates = {lb: per_element[lb] * work for lb in fns if lb in per_element}
        literal_cap = cfg.get("literal_max_n_quadratic" if f.quadratic else "literal_max_n")
        too_big = {lb for lb, ct in case.contenders.items()
                   if ct.role == "literal" and literal_cap and n > literal_cap}
        t0 = time.perf_counter()
        timings = measure({lb: fn for lb, fn in fns.items() if lb not in too_big}, settings, estimates)
        for lb in too_big:
            timings[lb] = Timing(None, skipped=f"literal versions are not run above n = {literal_cap:,}")
        for lb, t in timings.items():
            if t.per_call is not None:
                per_element[lb] = t.per_call / work
        results.append(dict(
            label=f.label, name=f.name, n=n, quadratic=f.quadratic, timings=timings,
            roles={lb: ct.role for lb, ct in case.contenders.items()},
            notes={lb: ct.note for lb, ct in case.contenders.items() if ct.note},
            agreement=agree))
        log(report.progress_line(f.label, n, timings, {lb: ct.role for lb, ct in case.contenders.items()},
                                 time.perf_counter() - t0))
        peak, size, resident = peak_extra_memory(case.kestrun)
        memory.append(dict(label=f.label, n=n, peak=peak, result=size, resident=resident))
        del case, fns, timings


def hold_allocator_warm():
    """Holds glibc's mmap threshold at its largest value and its trim
    threshold high, so that a block freed by one call (up to 32 MiB) comes
    back to the next with its pages touched, whatever ran before: the main
    tables are warm figures by this setting, not by the history of the
    process. False where the C library has no mallopt."""
    try:
        import ctypes

        libc = ctypes.CDLL("libc.so.6")
        return bool(libc.mallopt(M_MMAP_THRESHOLD, 32 << 20)) and bool(libc.mallopt(M_TRIM_THRESHOLD, 1 << 30))
    except (OSError, AttributeError):
        return False


def run(mode, only=None, log=print):
    k = import_kestrun()
    warm = hold_allocator_warm()
    cfg = MODES[mode]
    settings = cfg["settings"]
    results = []  # one entry per (function row, n)
    memory = []
    failures = []
    for f in FUNCTIONS:
        if only and f.name not in only and f.label not in only:
            continue
        if not hasattr(k, f.name):
            log(f"{f.label}: not in this build of kestrun, skipped")
            results.append(dict(label=f.label, name=f.name, missing=True))
            continue
        with blas_threads(1 if f.blas_one_thread else None):
            run_function(k, f, cfg, results, memory, failures, log)
    extra = {}
    if not only or "fresh pages" in only or not only.isdisjoint(f.name for f in FUNCTIONS):
        extra["fresh"] = fresh_pages(mode, only, log)
    if not only or "ema" in only or "ema windows" in only:
        extra["windows_speed"] = windows.speed(k, mode, settings, log)
        extra["windows_rounding"] = windows.rounding(k, mode)
    if not only or "many" in only or not only.isdisjoint(many.FUNCTIONS):
        names = [nm for nm in many.FUNCTIONS if not only or "many" in only or nm in only]
        extra["many"], many_failures = many.run(k, mode, MANY_SETTINGS[mode], names, log)
        failures += many_failures
    if wanted(only, "lock release"):
        extra["lock_release"] = many.lock_release(k, mode, MANY_SETTINGS[mode], log)
    if wanted(only, "layouts"):
        extra["layouts"] = layouts.run(k, mode, settings, log, estimate=lambda indata: estimate_only(k, indata))
    # Sections of their own: a module whose run(quick) returns its figures,
    # its markdown and its targets.
    extra["sections"] = {}
    for name, module in own_sections():
        if not wanted(only, name, *SECTION_ALIASES.get(name, ())):
            continue
        t0 = time.perf_counter()
        extra["sections"][name] = run_section(module, mode)
        log(f"{name}: section measured ({time.perf_counter() - t0:.1f} s)")
    return dict(mode=mode, results=results, memory=memory, failures=failures, extra=extra, warm_allocator=warm,
                machine=report.machine(k), versions=report.library_versions(k),
                bare_error=getattr(import_bare, "error", None))


SECTION_ALIASES = {"companion": ("companion_overhead",)}


def wanted(only, *names):
    """Whether a section of one of these names runs: always in a run of
    every row, else when --only names it (with spaces or underscores)."""
    names = {nm.replace("_", " ") for nm in names}
    return not only or any(o.replace("_", " ") in names for o in only)


def own_sections():
    """(name, module) of the sections that measure themselves: the companion
    layer, and the kernel smoother's search when benchmarks/nwe_search.py is
    there (it is left out silently when it is not)."""
    out = [("companion", companion_overhead)]
    if (HERE / "nwe_search.py").is_file():
        import importlib

        out.append(("nwe_search", importlib.import_module("nwe_search")))
    return out


def run_section(module, mode):
    """module.run(quick): the smoke run asks for its cheapest figures when the
    module takes smoke=, else for its quick ones."""
    import inspect

    if mode == "smoke" and "smoke" in inspect.signature(module.run).parameters:
        return module.run(True, smoke=True)
    return module.run(mode != "full")


# The many-symbols calls last from milliseconds to a second: fewer rounds.
MANY_SETTINGS = {
    "full": Settings(rounds=5, min_sample=0.02, slow_call=0.25, slow_repeats=3, budget=60.0),
    "quick": Settings(rounds=3, min_sample=0.01, slow_call=0.1, slow_repeats=1, budget=5.0),
    "smoke": Settings(rounds=1, min_sample=0.0, slow_call=0.0, slow_repeats=1, budget=60.0),
}

# ---------------------------------------------------------------- fresh pages

# Sizes at which kestrun is timed under each allocator setting.
FRESH_SIZES = {"full": [10**5, 10**6], "quick": [10**5], "smoke": [300]}
# The quick and smoke runs keep to a few functions: a child process per function costs seconds.
FRESH_SUBSET = {"quick": {"ewma", "halftrend", "range_filter"}, "smoke": {"range_filter"}}
M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3


def fresh_pages(mode, only, log):
    """kestrun's calls under glibc's default allocator, warm and on fresh
    pages: one child process per function (the allocator's state depends on
    what the process freed before, and a setting cannot be undone)."""
    rows = []
    for f in FUNCTIONS:
        if f.quadratic or (only and f.name not in only and f.label not in only and "fresh pages" not in only):
            continue
        if mode in FRESH_SUBSET and f.label not in FRESH_SUBSET[mode]:
            continue
        cmd = [sys.executable, str(Path(__file__).resolve()), "--fresh-pages-child", mode, "--only", f.label]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            log(f"fresh pages, {f.label}: the child process failed: {r.stderr.strip().splitlines()[-1:]}")
            continue
        for row in json.loads(r.stdout.splitlines()[-1]):
            rows.append(row)
            k = {key: row[key]["kestrun"] for key in ("default", "warm", "fresh")}
            log(f"{row['label']:<17} n={report.sizes_text(row['n']):<6} default allocator "
                f"{report.fmt_time(k['default']):>9}  warm {report.fmt_time(k['warm']):>9}  "
                f"fresh pages {report.fmt_time(k['fresh']):>9}")
    return rows


def fresh_pages_child(mode, label):
    """In this process, one function at each size, timed three ways:
    - default: glibc's allocator as a fresh process has it. Its mmap
      threshold grows to the largest block freed so far and its trim
      threshold to twice that, so whether a call's blocks come back on
      touched pages depends on what the process freed before;
    - warm: both thresholds held high (mallopt), so every freed block is
      reused with its pages touched, which is what the tables above get
      after their larger sizes have raised the thresholds;
    - fresh: the mmap threshold held at its initial 128 KiB, so every block
      of 128 KiB or more is a fresh mapping whose pages fault on first touch,
      as for a first call or for results that are kept."""
    import ctypes

    k = import_kestrun()
    settings = MODES[mode]["settings"]
    f = next(f for f in FUNCTIONS if f.label == label)
    cases = []
    for n in FRESH_SIZES[mode]:
        case = f.make(k, n)
        fns = {"kestrun": case.kestrun}
        for lb in ("bare loop", "bare tema3 kernel"):
            if lb in case.contenders:
                fns[lb] = case.contenders[lb].fn
        if f.name == "halftrend" and n == FRESH_SIZES[mode][0]:
            fns["literal"] = case.contenders["literal"].fn
        cases.append(dict(label=f.label, n=n, fns=fns))
    rows = [dict(label=c["label"], n=c["n"]) for c in cases]
    libc = ctypes.CDLL("libc.so.6")
    for key, mmap_threshold, trim_threshold in (("default", None, None), ("warm", 32 << 20, 1 << 30),
                                                ("fresh", 128 << 10, 128 << 10)):
        if mmap_threshold is not None:
            libc.mallopt(M_MMAP_THRESHOLD, mmap_threshold)
            libc.mallopt(M_TRIM_THRESHOLD, trim_threshold)
            libc.malloc_trim(0)
        for c, row in zip(cases, rows):
            t = measure(c["fns"], settings, {})
            row[key] = {lb: x.per_call for lb, x in t.items()}
    print(json.dumps(rows))


# The measurements of the last full or quick run, for --report-only.
SAVED = ROOT / "build" / "benchmarks" / "last_run.pickle"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    group = ap.add_mutually_exclusive_group()
    group.add_argument("--quick", action="store_true", help="sizes up to 10^6, fewer rounds (under a minute)")
    group.add_argument("--smoke", action="store_true", help="tiny sizes; checks the suite works, no speed claims")
    ap.add_argument("--only", nargs="+", metavar="NAME",
                    help="run these rows only: function names or row labels (\"run_nwe estimate\"), "
                         "\"many\" (the many-symbols table), \"ema windows\", \"fresh pages\", "
                         "\"lock_release\", \"layouts\", \"companion\", \"nwe_search\"")
    ap.add_argument("--no-write", action="store_true", help="print the report, do not rewrite results.md or the plot")
    ap.add_argument("--report-only", action="store_true",
                    help="measure nothing: rewrite the report from the measurements the last full or quick run "
                         f"saved in {SAVED.relative_to(ROOT)}")
    ap.add_argument("--fresh-pages-child", metavar="MODE", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.fresh_pages_child:
        fresh_pages_child(args.fresh_pages_child, args.only[0])
        return 0
    if args.report_only:
        import pickle

        data = pickle.loads(SAVED.read_bytes())
        mode = data["mode"]
    else:
        mode = "smoke" if args.smoke else "quick" if args.quick else "full"
        t0 = time.perf_counter()
        data = run(mode, only=set(args.only) if args.only else None)
        data["elapsed"] = time.perf_counter() - t0
        data["when"] = time.strftime("%Y-%m-%d %H:%M")
        if mode != "smoke" and not args.only:
            import pickle

            SAVED.parent.mkdir(parents=True, exist_ok=True)
            SAVED.write_bytes(pickle.dumps(data))
    text = report.markdown(data)
    if mode == "smoke":
        # The report and the plot are still made, so that their code keeps working.
        import tempfile

        with tempfile.TemporaryDirectory() as tmp:
            report.plot(data, Path(tmp) / "smoke.png")
        rows = [r for r in data["results"] if not r.get("missing")]
        compared = sum(len(r["agreement"]) for r in rows if r["n"] == min(x["n"] for x in rows if x["label"] == r["label"]))
        print(f"smoke: {len(rows)} rows timed, {compared} results compared with kestrun, "
              f"{len(data['failures'])} disagreements, report of {len(text.splitlines())} lines")
    elif args.no_write or args.only:
        print(text)
    else:
        (HERE / "results.md").write_text(text)
        report.plot(data, ROOT / "docs" / "benchmarks.png")
        print(report.headline(data))
        print()
        section = report.readme_section(data)
        if mode == "full" and report.update_readme(ROOT / "README.md", section):
            print(f"wrote {HERE / 'results.md'}, {ROOT / 'docs' / 'benchmarks.png'} and README.md's Performance section")
        else:
            print("README section:")
            print(section)
            print(f"wrote {HERE / 'results.md'} and {ROOT / 'docs' / 'benchmarks.png'}")
    print(f"{mode} run took {data['elapsed']:.0f} s" + (" (report rewritten from saved measurements)"
                                                        if args.report_only else ""))
    if data["failures"]:
        for line in data["failures"]:
            print("FAILED:", line, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
