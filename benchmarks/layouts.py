"""Each fast path on a strided (x[::2]) and a reversed view, as a ratio of its
time on the contiguous array of the same values (best of 7, one process).

    OPENBLAS_NUM_THREADS=1 python benchmarks/layouts.py
"""
import time

import numpy as np

import kestrun as k


def best(f, v, reps=7):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        f(v)
        times.append(time.perf_counter() - t)
    return min(times)


class SkipSearch:
    best_alpha = 1.5


def main():
    rng = np.random.default_rng(0)
    n = 1_000_000
    base64 = np.cumsum(rng.normal(size=2 * n)) + 100
    base32 = base64.astype(np.float32)
    cases = {
        "ewma": (base32, lambda v: k.ewma(v, 0.2)),
        "tema3": (base32, lambda v: k.tema3(v, 9.0)),
        "ema p=5": (base64, lambda v: k.ema(v, 5)),
        "ema p=50": (base64, lambda v: k.ema(v, 50)),
        "range_size p=20": (base64, lambda v: k.range_size(v, 20, 2.0)),
        "range_filter": (base64, lambda v: k.range_filter(v, np.abs(v) * 0.01)),
        "dalvorex_swing p=20": (base64, lambda v: k.dalvorex_swing(v, 20, 2.0)),
    }
    print(f"{'function':22s} strided  reversed  (÷ contiguous)")
    for name, (b, f) in cases.items():
        c = np.ascontiguousarray(b[:n])
        tc = best(f, c)
        print(f"{name:22s} {best(f, b[::2]) / tc:6.2f}  {best(f, b[:n][::-1]) / tc:6.2f}")
    X = rng.normal(size=(3000, 2)).astype(np.float32)
    own = k.run_nwe
    k.run_nwe = SkipSearch()   # the estimate alone
    try:
        tc = best(own, X, 3)
        print(f"{'run_nwe estimate':22s} {best(own, np.asfortranarray(X), 3) / tc:6.2f}  "
              f"{best(own, X[::-1], 3) / tc:6.2f}  (column-major; reversed rows)")
    finally:
        k.run_nwe = own


if __name__ == "__main__":
    main()
