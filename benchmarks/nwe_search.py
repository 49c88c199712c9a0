"""run_nwe's native alpha search: agreement with scikit-learn's search on a
corpus of generated data sets, the error margin, speed and memory.

1. Agreement corpus (tests/test_nwe_search.py's generator): every data set
   through kestrun.run_nwe as it stands (native search where it decides) and
   with the library's search forced (kestrun.GridSearchCV rebound to a
   subclass). Counts which path each call took, and that both results are
   equal bit for bit.
2. Margin: for data sets up to 1000 rows (and every fifth above), the mean
   scores of the library's search (cv_results_) against exact float64 scores
   of the same folds, as a multiple of the native search's error bound
   computed with its safety factor taken out. The native search trusts a
   choice only when the best mean leads by more than the two bounds (with the
   factor in), so the largest multiple seen must stay far below the factor.
3. Speed: the whole call against the literal version (tests/reference/nwe.py)
   at n = 200, 400, 1000, 2000, beside scikit-learn's search alone, on all
   CPUs and, in a subprocess pinned with taskset, on one core.
4. Memory: scikit-learn's search alone (its array memory under tracemalloc)
   against the peak resident memory a native call adds, each in a fresh
   process.

Run from the repository root with the module installed or built:
    python benchmarks/nwe_search.py           # full corpus
    python benchmarks/nwe_search.py --quick
"""
import json
import math
import os
import subprocess
import sys
import time
import tracemalloc
from concurrent.futures import ProcessPoolExecutor

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for path in (os.path.join(ROOT, "tests"), os.path.join(ROOT, "build", "dev")):
    if path not in sys.path:
        sys.path.insert(0, path)

GRID = [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]
U32 = 2.0 ** -24
U64 = 2.0 ** -53
ERROR_FACTOR = 10.0  # kErrorFactor of src/kernels/nwe_search_kernel.cpp
SIZES = [200, 400, 1000, 2000]


# ---- agreement ---------------------------------------------------------------


def _check_one(task):
    family, indata, measure = task
    import kestrun
    from test_nwe_search import both_paths

    import warnings

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result, native, library, alpha = both_paths(indata, kestrun)
    out = dict(family=family, n=int(indata.shape[0]), m=int(indata.shape[1]), native=bool(native),
               agree=bool(result.tobytes() == library.tobytes()), alpha=float(alpha),
               warned=bool(native and seen))
    if measure:
        out["ratio"] = margin_ratio(indata)
    return out


def exact_fold_parts(indata):
    """Per fold and grid value: exact (float64) R^2 and the native search's
    bound with its safety factor set to 1, as fold_bound computes it."""
    from sklearn.model_selection import KFold

    X = indata.astype(np.float64)
    y = X[:, 0]
    n, m = X.shape
    gamma = 1.0 / m
    sq = (X * X).sum(axis=1)
    d = np.maximum(((X[:, None, :] - X[None, :, :]) ** 2).sum(axis=-1), 0.0)
    K = np.exp(-gamma * d).astype(np.float32).astype(np.float64)
    x2 = sq.max()
    parts = []
    for train, test in KFold(5).split(X):
        Kt = K[np.ix_(train, train)]
        Ke = K[np.ix_(test, train)]
        row = []
        for a in GRID:
            L = np.linalg.cholesky(Kt + a * np.eye(len(train)))
            c = np.linalg.solve(L.T, np.linalg.solve(L, y[train]))
            p = Ke @ c
            yt = y[test]
            ss_res = float(((yt - p) ** 2).sum())
            ss_tot = float(((yt - yt.mean()) ** 2).sum())
            q = float(np.linalg.norm(Ke @ np.abs(c)))
            nt, ntr = len(test), len(train)
            lg = math.log2(nt) + 2.0
            D = U32 * q * math.sqrt(ntr) + 8.0 * gamma * U64 * x2 * np.abs(c).sum() * math.sqrt(nt)
            res = 2.0 * math.sqrt(ss_res) * D + D * D
            dm = U32 * np.abs(yt).max() * lg
            rel = nt * dm * dm / ss_tot + 2.0 * U32 * lg + 2.0 * U32 * lg
            bound = res / ss_tot + (ss_res / ss_tot) * rel * 2.0
            row.append((1.0 - ss_res / ss_tot, bound))
        parts.append(row)
    return parts


def margin_ratio(indata):
    """Largest |library mean score - exact mean score| / bound over the grid."""
    import warnings

    from sklearn.kernel_ridge import KernelRidge
    from sklearn.model_selection import GridSearchCV

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        search = GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)}).fit(indata, indata[:, 0])
        try:
            parts = exact_fold_parts(indata)
        except (np.linalg.LinAlgError, FloatingPointError, ZeroDivisionError):
            return None
    library = search.cv_results_["mean_test_score"]
    worst = 0.0
    for a in range(len(GRID)):
        scores = [parts[f][a][0] for f in range(5)]
        bounds = [parts[f][a][1] for f in range(5)]
        exact = sum(scores) / 5
        bound = sum(bounds) / 5
        if not (math.isfinite(exact) and math.isfinite(bound) and bound > 0):
            return None
        worst = max(worst, abs(library[a] - exact) / bound)
    return worst


def agreement(quick):
    from test_nwe_search import FAMILIES, corpus

    count, max_n = (18, 100) if quick == "smoke" else (90, 500) if quick else (2700, 3000)
    tasks = []
    for k, (family, indata) in enumerate(corpus(count, seed=2026, max_n=max_n)):
        measure = indata.shape[0] <= 1000 or k % 5 == 0
        tasks.append((family, indata, measure))
    saved = os.environ.get("OPENBLAS_NUM_THREADS")
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    try:
        import multiprocessing

        workers = max(1, min(4, len(os.sched_getaffinity(0)) // 2))
        with ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn")) as pool:
            rows = list(pool.map(_check_one, tasks, chunksize=1))
    finally:
        if saved is None:
            del os.environ["OPENBLAS_NUM_THREADS"]
        else:
            os.environ["OPENBLAS_NUM_THREADS"] = saved
    by_family = {}
    for f in FAMILIES:
        sel = [r for r in rows if r["family"] == f]
        by_family[f] = dict(sets=len(sel), native=sum(r["native"] for r in sel),
                            agree=sum(r["agree"] for r in sel),
                            alphas=sorted({r["alpha"] for r in sel}))
    ratios = [r["ratio"] for r in rows if r.get("ratio") is not None]
    return dict(rows=rows, by_family=by_family, sets=len(rows),
                native=sum(r["native"] for r in rows), agree=sum(r["agree"] for r in rows),
                native_but_library_warned=sum(r.get("warned", False) for r in rows),
                margin_sets=len(ratios), max_ratio=max(ratios) if ratios else float("nan"),
                p99_ratio=float(np.percentile(ratios, 99)) if ratios else float("nan"))


# ---- speed -------------------------------------------------------------------


def speed_input(n):
    rng = np.random.default_rng(2024)
    walk = np.cumsum(rng.standard_normal(n)) * 0.1
    t = np.arange(n) / n
    return np.stack([walk, t], axis=1).astype(np.float32)


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def speed(sizes, literal_sizes):
    import kestrun
    from reference import nwe as literal
    from sklearn.kernel_ridge import KernelRidge
    from sklearn.model_selection import GridSearchCV
    from test_nwe_search import FitCounter

    rows = []
    for n in sizes:
        x = speed_input(n)
        with FitCounter() as counter:
            kestrun.run_nwe(x)
        native = counter.calls == 0
        ours = best_time(lambda: kestrun.run_nwe(x), 5 if n <= 1000 else 2)
        search = best_time(lambda: GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)})
                           .fit(x, x[:, 0]), 3 if n <= 1000 else 1)
        lit = None
        if n in literal_sizes:
            lit = best_time(lambda: literal.run_nwe(x), 2 if n <= 400 else 1)
        rows.append(dict(n=n, native=native, kestrun=ours, search=search, literal=lit))
    return rows


def one_core(sizes):
    """The speed rows measured in a subprocess pinned to CPU 0."""
    code = ("import json, sys; sys.path.insert(0, %r); import nwe_search as b; "
            "print(json.dumps(b.speed(%r, %r)))") % (os.path.dirname(os.path.abspath(__file__)), sizes, sizes)
    out = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", code], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


# ---- memory ------------------------------------------------------------------

_MEMORY_CHILD = r"""
import sys, json, tracemalloc
sys.path[:0] = %(paths)r
import numpy as np
import nwe_search as b
x = b.speed_input(%(n)d)
def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM"):
                return int(line.split()[1]) * 1024
if %(native)r:
    import kestrun
    from test_nwe_search import FitCounter
    before = hwm()
    with FitCounter() as c:
        kestrun.run_nwe(x)
    print(json.dumps(dict(resident=hwm() - before, native=c.calls == 0)))
else:
    from sklearn.kernel_ridge import KernelRidge
    from sklearn.model_selection import GridSearchCV
    before = hwm()
    tracemalloc.start()
    GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": b.GRID}).fit(x, x[:, 0])
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(json.dumps(dict(resident=hwm() - before, traced=peak)))
"""


def memory(sizes):
    here = os.path.dirname(os.path.abspath(__file__))
    paths = [here, os.path.join(ROOT, "tests"), os.path.join(ROOT, "build", "dev")]
    rows = []
    for n in sizes:
        got = {}
        for native in (True, False):
            code = _MEMORY_CHILD % dict(paths=paths, n=n, native=native)
            out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                                 text=True).stdout
            got[native] = json.loads(out.strip().splitlines()[-1])
        rows.append(dict(n=n, native_resident=got[True]["resident"], native=got[True]["native"],
                         search_traced=got[False]["traced"], search_resident=got[False]["resident"]))
    return rows


# ---- report ------------------------------------------------------------------


def _ms(t):
    return "—" if t is None else (f"{t * 1e3:.1f} ms" if t < 1 else f"{t:.2f} s")


def _mib(b):
    return f"{b / 2**20:.2f} MiB"


def markdown(fig):
    out = ["## run_nwe: the alpha search computed natively", ""]
    ag = fig["agreement"]
    out += [f"Agreement corpus: {ag['sets']} data sets (n from 10 to {fig['max_n']}, 1 to 5 columns). "
            f"Native path {ag['native']} ({100.0 * ag['native'] / ag['sets']:.1f} %), library path "
            f"{ag['sets'] - ag['native']}; results equal bit for bit in {ag['agree']} of {ag['sets']}; "
            f"data sets decided natively on which the library's search warned: "
            f"{ag['native_but_library_warned']}.", "",
            "| family | data sets | native path | library path | native share | results equal | alphas chosen |",
            "|---|---|---|---|---|---|---|"]
    for f, r in ag["by_family"].items():
        share = 100.0 * r["native"] / r["sets"] if r["sets"] else float("nan")
        out.append(f"| {f} | {r['sets']} | {r['native']} | {r['sets'] - r['native']} | {share:.1f} % | "
                   f"{r['agree']} | {', '.join(str(a) for a in r['alphas'])} |")
    out += ["", f"Margin: over {ag['margin_sets']} data sets, the library's mean scores differ from the "
            f"exact ones by at most {ag['max_ratio']:.3g} times the error bound computed with safety factor 1 "
            f"(99th percentile {ag['p99_ratio']:.3g}); the native search uses factor {ERROR_FACTOR:g}.", ""]
    out += ["Whole call (random walk and time, 2 columns):", "",
            "| n | path | kestrun | literal (tests/reference/nwe.py) | literal ÷ kestrun | scikit-learn search alone "
            "| kestrun, 1 core | literal, 1 core | ratio, 1 core |",
            "|---|---|---|---|---|---|---|---|---|"]
    for r, c in zip(fig["speed"], fig["one_core"]):
        ratio = f"{r['literal'] / r['kestrun']:.1f}×" if r["literal"] else "—"
        ratio1 = f"{c['literal'] / c['kestrun']:.1f}×" if c["literal"] else "—"
        out.append(f"| {r['n']} | {'native' if r['native'] else 'library'} | {_ms(r['kestrun'])} | "
                   f"{_ms(r['literal'])} | {ratio} | {_ms(r['search'])} | {_ms(c['kestrun'])} | "
                   f"{_ms(c['literal'])} | {ratio1} |")
    out += ["", "Memory (each in a fresh process):", "",
            "| n | kestrun call, peak resident added | scikit-learn search, array peak (tracemalloc) "
            "| scikit-learn search, peak resident added |", "|---|---|---|---|"]
    for r in fig["memory"]:
        out.append(f"| {r['n']} | {_mib(r['native_resident'])} | {_mib(r['search_traced'])} | "
                   f"{_mib(r['search_resident'])} |")
    return "\n".join(out) + "\n"


def targets(fig):
    """[(description, measured, status)] of the search's targets."""
    def status(ok):
        return "met" if ok else "**missed**"

    out = []
    speed = {r["n"]: r for r in fig["speed"]}
    one = {r["n"]: r for r in fig["one_core"]}
    for n, need in ((400, 20.0), (2000, 5.0)):
        r = speed.get(n)
        if r and r["literal"]:
            ratio = r["literal"] / r["kestrun"]
            out.append((f"`run_nwe` at n = {n}: literal ÷ kestrun ≥ {need:g}×", f"{ratio:.1f}×", status(ratio >= need)))
    r = one.get(400)
    if r and r["literal"]:
        ratio = r["literal"] / r["kestrun"]
        out.append(("`run_nwe` at n = 400 on one core: literal ÷ kestrun ≥ 3×", f"{ratio:.1f}×", status(ratio >= 3.0)))
    for r in fig["memory"]:
        ok = r["native_resident"] <= max(r["search_traced"], r["search_resident"])
        out.append((f"`run_nwe` at n = {r['n']}: peak memory ≤ scikit-learn's search",
                    f"{_mib(r['native_resident'])} against {_mib(r['search_traced'])}", status(ok)))
    walks = fig["agreement"]["by_family"].get("random walk")
    if walks and walks["sets"]:
        share = 100.0 * walks["native"] / walks["sets"]
        out.append(("native search share on random walks ≥ 99 %", f"{share:.1f} %", status(share >= 99.0)))
    return out


def run(quick: bool, smoke: bool = False):
    """Figures, the markdown report and the targets; `quick` runs a small
    corpus and sizes, `smoke` a handful of data sets at one size."""
    sizes = [100] if smoke else [200, 400] if quick else SIZES
    fig = dict(quick=quick, max_n=100 if smoke else 500 if quick else 3000)
    fig["agreement"] = agreement("smoke" if smoke else quick)
    fig["speed"] = speed(sizes, sizes)
    fig["one_core"] = one_core(sizes if not quick else [sizes[0]])
    if quick:
        fig["one_core"] += [dict(n=n, kestrun=None, literal=None) for n in sizes[1:]]
    fig["memory"] = memory(sizes)
    fig["agreement"].pop("rows")
    return dict(figures=fig, markdown=markdown(fig), targets=targets(fig))
