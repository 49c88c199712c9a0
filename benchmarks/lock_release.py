"""Where releasing the interpreter lock starts to pay: six threads over many
short series against the plain loop, per series length, in one process.

The lock-release threshold (kReleaseMinWork in src/binding/gil.hpp) comes from
running this with the threshold at 0 (always release) and at infinity (never):
releasing wins from about 10 microseconds of work per call.

    OPENBLAS_NUM_THREADS=1 python benchmarks/lock_release.py
"""
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import kestrun as k


def best(run, reps=5):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        run()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    rng = np.random.default_rng(0)
    print("function      n       plain loop / 6 threads")
    for n in (1000, 3000, 10000, 30000, 100000):
        f32 = [rng.random(n).astype(np.float32) for _ in range(max(64, 4_000_000 // n))]
        f64 = [s.astype(np.float64) for s in f32]
        for name, fn, data in (("tema3", lambda s: k.tema3(s, 9.0), f32),
                               ("range_filter", lambda s: k.range_filter(s, s * 0.01), f64)):
            serial = best(lambda: [fn(s) for s in data])

            def threaded():
                with ThreadPoolExecutor(6) as ex:
                    list(ex.map(fn, data))
            print(f"{name:13s} {n:6d}  {serial / best(threaded):5.2f}x")


if __name__ == "__main__":
    main()
