"""Speed of ema, range_size, range_filter and dalvorex_swing, as ratios.

Baselines measured in the same run:
  - the literal versions in tests/reference/range_filter.py (np.dot per window from
    Python, element loops in Python);
  - for range_filter, the bare C++ loop of bare/bare_range_filter.cpp (the same
    kernel over contiguous buffers into a preallocated output, no argument
    handling, no allocation);
  - for the lock release, two threads each running range_filter against the
    same two calls run one after the other.

Run from the repository root with the extension on the path:
    PYTHONPATH=build/dev python benchmarks/bench_range_filter.py
"""
import argparse
import os
import subprocess
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from reference import range_filter as literal  # noqa: E402

import kestrun  # noqa: E402


def bare_module():
    build_dir = subprocess.run(["bash", os.path.join(HERE, "bare", "build.sh")], check=True,
                               capture_output=True, text=True).stdout.strip().splitlines()[-1]
    sys.path.insert(0, build_dir)
    import bare_range_filter

    return bare_range_filter


def best(fn, repeat, number=1):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t0) / number)
    return min(times)


def series(n, seed=0):
    rng = np.random.default_rng(seed)
    return 100.0 + np.cumsum(rng.standard_normal(n))


def same_bits(a, b):
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def fmt(seconds):
    return f"{seconds * 1e3:.3f} ms" if seconds < 1 else f"{seconds:.3f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**5, 10**6])
    parser.add_argument("--thread-size", type=int, default=10**7)
    args = parser.parse_args()

    bare = bare_module()
    rows = []
    for n in args.sizes:
        x = series(n)
        r = kestrun.range_size(x, 20, 3.5)
        lit_repeat = 2 if n <= 10**5 else 1
        cases = [
            ("ema(x, 20)", lambda: kestrun.ema(x, 20), lambda: literal.ema(x, 20), "literal"),
            ("range_size(x, 20, 3.5)", lambda: kestrun.range_size(x, 20, 3.5),
             lambda: literal.range_size(x, 20, 3.5), "literal"),
            ("dalvorex_swing(x, 20, 3.5)", lambda: kestrun.dalvorex_swing(x, 20, 3.5),
             lambda: literal.dalvorex_swing(x, 20, 3.5), "literal"),
            ("range_filter(x, r)", lambda: kestrun.range_filter(x, r),
             lambda: literal.range_filter(x, r), "literal"),
        ]
        for name, fast, slow, baseline in cases:
            expected = slow()
            if not same_bits(fast(), expected):
                raise SystemExit(f"{name} at n={n}: result differs from the literal version")
            t_slow = best(slow, lit_repeat)
            t_fast = best(fast, 7, number=max(1, 10**6 // n))
            rows.append((name, n, baseline, t_slow, t_fast, ">= 50x" if name != "range_filter(x, r)" else ""))

        out = np.empty((3, n))
        bare.range_filter(x, r, out)
        if not same_bits(out.T, kestrun.range_filter(x, r)):
            raise SystemExit(f"bare loop at n={n}: result differs")
        t_bare = t_fast = float("inf")
        for _ in range(3):  # alternate to even out drift; keep the best of each
            t_bare = min(t_bare, best(lambda: bare.range_filter(x, r, out), 7, number=5))
            t_fast = min(t_fast, best(lambda: kestrun.range_filter(x, r), 7, number=5))
        rows.append(("range_filter(x, r)", n, "bare C++ loop", t_bare, t_fast, ">= 0.83x (kestrun <= 1.2 x bare)"))

    print("| function | n | baseline | baseline time | kestrun time | baseline / kestrun | target |")
    print("|---|---:|---|---:|---:|---:|---|")
    for name, n, baseline, t_slow, t_fast, target in rows:
        print(f"| {name} | {n:,} | {baseline} | {fmt(t_slow)} | {fmt(t_fast)} | "
              f"{t_slow / t_fast:.2f}x | {target} |")

    # Two threads in range_filter at once: with the main pass outside the
    # interpreter lock their wall time is close to one call's, not two.
    n = args.thread_size
    x = series(n, seed=1)
    r = np.abs(np.diff(x, prepend=x[0])) * 2.0
    one = best(lambda: kestrun.range_filter(x, r), 5)
    sequential = best(lambda: (kestrun.range_filter(x, r), kestrun.range_filter(x, r)), 5)

    def two_threads():
        ts = [threading.Thread(target=kestrun.range_filter, args=(x, r)) for _ in range(2)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    parallel = best(two_threads, 5)
    print()
    print(f"range_filter, n = {n:,}: one call {fmt(one)}; two calls one after the other "
          f"{fmt(sequential)}; two threads at once {fmt(parallel)} "
          f"(= {parallel / one:.2f}x one call, {sequential / parallel:.2f}x faster than sequential)")


if __name__ == "__main__":
    main()
