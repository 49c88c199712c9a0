#!/usr/bin/env python
"""Agreement corpus of run_nwe's native alpha search against scikit-learn's.

Every data set goes through kestrun.run_nwe twice: as it stands (the native
search where it decides) and with scikit-learn's search forced
(kestrun.GridSearchCV rebound to a subclass). For each call the script
records which path it took, whether both results are equal bit for bit, and
which alpha each path stored (read back by running a probe data set with the
stored alpha, tests/test_nwe_search.py's stored_alpha).

Two corpora (generators in tests/test_nwe_search.py):
  families  random walks, sines, trends, GOOG windows, constant, duplicate
            and collinear columns, tiny and huge scales; 10 to --max-n rows
  scales    random walks with columns scaled by 10^-40 .. 10^15: every
            column alike, the series only, the other columns only, mixed

Run it with the Python of the venv whose scikit-learn is to be checked, the
module built (tools/dev-build) or installed:
    python tools/nwe_agreement.py --families 600 --scales 400 --json out.json
    python tools/nwe_agreement.py report summary.json table.md RUN.json...
writes the summaries of several runs as one JSON file and one markdown table.
--pretend-covered sets sklearn.__version__ to a version the native search
covers, so that it runs against an installed scikit-learn it does not cover
yet (the library path is the installed version's either way).
"""
import argparse
import importlib.metadata
import json
import multiprocessing
import os
import sys
import time
import warnings
from concurrent.futures import ProcessPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PATHS = [os.path.join(ROOT, "tests"), os.path.join(ROOT, "build", "dev")]


def _setup(pretend, module_dir=None):
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    for path in reversed(PATHS[:1] + [module_dir or PATHS[1]]):
        if path not in sys.path:
            sys.path.insert(0, path)
    if pretend:
        import sklearn

        sklearn.__version__ = pretend


def _check(task):
    kind, label, exponents, indata = task
    import numpy as np  # noqa: F401
    import kestrun
    from test_nwe_search import both_paths_stored

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            result, native, library, alpha_native, alpha_library = both_paths_stored(indata, kestrun)
        except Exception as e:  # the library's own errors, on both paths alike
            return dict(kind=kind, label=label, exponents=exponents, n=int(indata.shape[0]),
                        m=int(indata.shape[1]), error=f"{type(e).__name__}: {e}")
    return dict(kind=kind, label=label, exponents=exponents, n=int(indata.shape[0]),
                m=int(indata.shape[1]), native=bool(native),
                agree=bool(result.tobytes() == library.tobytes()),
                alpha_native=alpha_native, alpha_library=alpha_library,
                alpha_agree=alpha_native == alpha_library, warned=bool(native and seen))


def tasks(families, scales, max_n, seed):
    from test_nwe_search import corpus, scale_corpus

    out = []
    for family, indata in corpus(families, seed=seed, max_n=max_n):
        out.append(("families", family, None, indata))
    for pattern, exponents, indata in scale_corpus(scales, seed=seed + 1, max_n=min(max_n, 400)):
        out.append(("scales", pattern, exponents, indata))
    return out


def summary(rows):
    def count(sel):
        ok = [r for r in sel if "error" not in r]
        native = [r for r in ok if r["native"]]
        return dict(sets=len(sel), errors=len(sel) - len(ok), native=len(native),
                    output_agree=sum(r["agree"] for r in ok),
                    alpha_agree=sum(r["alpha_agree"] for r in ok),
                    native_output_differs=sum(not r["agree"] for r in native),
                    native_alpha_differs=sum(not r["alpha_agree"] for r in native),
                    native_but_library_warned=sum(r["warned"] for r in native))

    out = {}
    for kind in ("families", "scales"):
        sel = [r for r in rows if r["kind"] == kind]
        if not sel:
            continue
        out[kind] = count(sel)
        out[kind]["by_label"] = {label: count([r for r in sel if r["label"] == label])
                                 for label in sorted({r["label"] for r in sel})}
    return out


def report(paths, out_json, out_md):
    """One table of several runs' summaries (their --json files)."""
    runs = []
    for path in paths:
        with open(path) as f:
            d = json.load(f)
        runs.append(dict(versions=d["versions"], pretend_covered=d["pretend_covered"],
                         seconds=d["seconds"], summary=d["summary"]))
    runs.sort(key=lambda r: [int(p) if p.isdigit() else p
                             for p in r["versions"]["sklearn"].replace("post", ".").split(".")])
    with open(out_json, "w") as f:
        json.dump(runs, f, indent=1)
    lines = ["| scikit-learn | NumPy | SciPy | corpus | data sets | native | native alpha differs "
             "| native output differs | library warned on a native call |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in runs:
        v = r["versions"]
        for kind in ("families", "scales"):
            s = r["summary"].get(kind)
            if s:
                lines.append(f"| {v['sklearn']} | {v['numpy']} | {v['scipy']} | {kind} | {s['sets']} "
                             f"| {s['native']} | {s['native_alpha_differs']} | {s['native_output_differs']} "
                             f"| {s['native_but_library_warned']} |")
    with open(out_md, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "report":
        # report OUT.json OUT.md RUN.json...
        report(sys.argv[4:], sys.argv[2], sys.argv[3])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--families", type=int, default=300)
    ap.add_argument("--scales", type=int, default=200)
    ap.add_argument("--max-n", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--pretend-covered", default="")
    ap.add_argument("--json", default="")
    ap.add_argument("--module-dir", default="", help="where the built module is (default build/dev)")
    args = ap.parse_args()
    _setup(args.pretend_covered, args.module_dir)
    import numpy
    import scipy
    import sklearn

    versions = dict(python=sys.version.split()[0], numpy=numpy.__version__, scipy=scipy.__version__,
                    sklearn=importlib.metadata.version("scikit-learn"))
    work = tasks(args.families, args.scales, args.max_n, args.seed)
    t0 = time.time()
    ctx = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(args.workers, mp_context=ctx, initializer=_setup,
                             initargs=(args.pretend_covered, args.module_dir)) as pool:
        rows = list(pool.map(_check, work, chunksize=1))
    result = dict(versions=versions, pretend_covered=args.pretend_covered or None,
                  seconds=round(time.time() - t0, 1), summary=summary(rows), rows=rows)
    print(json.dumps(dict(versions=versions, pretend_covered=result["pretend_covered"],
                          seconds=result["seconds"], summary=result["summary"]), indent=1))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=0)


if __name__ == "__main__":
    main()
