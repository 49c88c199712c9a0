"""Speed of run_nwe, as ratios against baselines measured in the same run.

1. The kernel estimate alone, n = 3000, 3 columns: kestrun.run_nwe with the
   search skipped (the module attribute run_nwe rebound to an object with a
   best_alpha attribute, so the last search's alpha is kept) against the
   single-threaded plain C++ loop of benchmarks/bare/bare_nwe.cpp, for the
   process restricted (CPU affinity) to 1, 2, 4, 8 and all CPUs. Two inputs:
   a slowly moving series where no weight vanishes, and a price-like series
   where most weights underflow to zero.
2. The whole call at n = 400 against the literal Python version in
   benchmarks/literal_nwe.py.

Run from the repository root after ./tools/dev-build:
    python benchmarks/bench_nwe.py
"""
import os
import subprocess
import sys
import time
import types

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "dev"))
sys.path.insert(0, os.path.join(ROOT, "benchmarks"))
bare_dir = subprocess.run(["bash", os.path.join(ROOT, "benchmarks", "bare", "build.sh")],
                          check=True, capture_output=True, text=True).stdout.strip()
sys.path.insert(0, bare_dir)

import bare_nwe  # noqa: E402
import kestrun  # noqa: E402
import literal_nwe  # noqa: E402


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def trailing_mean(y_pred):
    out = np.empty_like(y_pred)
    window_sum = 0.0
    for i in range(y_pred.shape[0]):
        window_sum += float(y_pred[i])
        if i >= 5:
            window_sum -= float(y_pred[i - 5])
        out[i] = window_sum / min(i + 1, 5)
    return out


def inputs(n):
    rng = np.random.default_rng(2024)
    smooth = (np.cumsum(rng.standard_normal((n, 3)), axis=0) * 0.02).astype(np.float32)
    prices = (100.0 + np.cumsum(rng.standard_normal((n, 3)), axis=0)).astype(np.float32)
    return {"slow series": smooth, "price-like": prices}


def estimate_alone(n=3000, alpha=1.5):
    real = kestrun.run_nwe
    search = kestrun.GridSearchCV
    # Set the process-wide alpha with one (stand-in) search, then skip it.
    kestrun.GridSearchCV = lambda est, grid: types.SimpleNamespace(
        fit=lambda X, y: None, best_params_={"alpha": alpha})
    real(np.zeros((8, 3), dtype=np.float32))
    kestrun.GridSearchCV = search
    kestrun.run_nwe = types.SimpleNamespace(best_alpha=alpha)
    all_cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({c for c in (1, 2, 4, 8, len(all_cpus)) if c <= len(all_cpus)})
    rows = []
    try:
        for label, x in inputs(n).items():
            expected = trailing_mean(np.frombuffer(bare_nwe.plain(x, alpha), np.float32))
            assert real(x).tobytes() == expected.tobytes(), "results differ from the bare loop"
            for cpus in counts:
                os.sched_setaffinity(0, all_cpus[:cpus])
                try:
                    plain = best_time(lambda: bare_nwe.plain(x, alpha), 3)
                    packed = best_time(lambda: bare_nwe.packed(x, alpha), 3)
                    ours = best_time(lambda: real(x), 5)
                finally:
                    os.sched_setaffinity(0, all_cpus)
                rows.append((label, n, cpus, plain, packed, ours))
    finally:
        kestrun.run_nwe = real
    return rows


def whole_call(n=400):
    x = inputs(n)["slow series"]
    assert kestrun.run_nwe(x).tobytes() == literal_nwe.run_nwe(x).tobytes()
    literal = best_time(lambda: literal_nwe.run_nwe(x), 3)
    ours = best_time(lambda: kestrun.run_nwe(x), 5)
    return n, literal, ours


def main():
    print("Kernel estimate alone (search skipped), 3 columns")
    print()
    print("| input | n | CPUs | bare plain loop, 1 thread (ms) | module kernel, 1 thread (ms) "
          "| kestrun (ms) | ratio | target |")
    print("|---|---|---|---|---|---|---|---|")
    for label, n, cpus, plain, packed, ours in estimate_alone():
        target = max(1.0, 0.6 * min(cpus, 8))
        print(f"| {label} | {n} | {cpus} | {plain * 1e3:.1f} | {packed * 1e3:.1f} | "
              f"{ours * 1e3:.1f} | {plain / ours:.2f} | {target:.1f} |")
    print()
    n, literal, ours = whole_call()
    print("Whole call")
    print()
    print("| n | literal Python (ms) | kestrun (ms) | ratio |")
    print("|---|---|---|---|")
    print(f"| {n} | {literal * 1e3:.1f} | {ours * 1e3:.1f} | {literal / ours:.2f} |")


if __name__ == "__main__":
    main()
