"""tema3 and halftrend against the literal version, in one process.

    PYTHONPATH=build/dev python benchmarks/bench_halftrend.py [--full-literal]

Prints two tables of best-of-k wall times and ratios:
- tema3: the literal three ema2 passes plus NumPy's combination, kestrun.tema3,
  and the bare-loop bounds (one ewma pass; the fused kernel with no call frame).
- halftrend: the literal version (per-bar np.max / np.min, Python-level tema3,
  passes as Python loops), its step 5 alone (the per-bar reductions every literal
  build pays, whatever its passes are written in), kestrun.halftrend on its fused
  path and on its generic path (tema3 rebound to a thin wrapper).
The literal halftrend costs tens of microseconds per bar; at 10^6 bars it is timed
on the first `--literal-bars` bars and scaled linearly (marked "extrapolated")
unless --full-literal is given. Results are compared bit for bit before timing.
"""
import argparse
import os
import subprocess
import sys
import time

# Importing kestrun imports scikit-learn and with it OpenBLAS, whose idle worker
# threads spin on other cores; nothing here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrun  # noqa: E402
import literal_halftrend as literal  # noqa: E402

KEYS = ["halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell"]


def bare_module():
    here = os.path.dirname(os.path.abspath(__file__))
    path = subprocess.run(["bash", os.path.join(here, "bare", "build.sh")], check=True,
                          capture_output=True, text=True).stdout.strip()
    sys.path.insert(0, path)
    import bare_ewma

    return bare_ewma


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def bars(n, seed=0):
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.standard_normal(n))
    high = close + np.abs(rng.standard_normal(n))
    low = close - np.abs(rng.standard_normal(n))
    return tuple(a.astype(np.float32) for a in (high, low, close, high - low))


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def fmt_time(t):
    return f"{t * 1e3:.3f} ms" if t < 10 else f"{t:.1f} s"


def bench_tema3(bare, sizes, length=4.0):
    print("## tema3 (length 4)\n")
    print("| n | literal: 3 x ema2 + NumPy | kestrun.tema3 | ratio | bare ewma (1 pass) "
          "| bare fused kernel | tema3 / bare ewma |")
    print("|---|---|---|---|---|---|---|")
    w = 2.0 / (length + 1.0)
    for n in sizes:
        s = bars(n, seed=1)[2]
        assert same_bits(kestrun.tema3(s, length), literal.tema3(s, length))
        out = np.empty(n, np.float32)
        repeat = max(5, int(2e7 // n))
        t_lit = best(lambda: literal.tema3(s, length), repeat)
        t_kr = best(lambda: kestrun.tema3(s, length), repeat)
        t_bare = best(lambda: bare.ewma(s, out, w), repeat)
        t_fused = best(lambda: bare.tema3(s, out, w), repeat)
        print(f"| {n:.0e} | {fmt_time(t_lit)} | {fmt_time(t_kr)} | {t_lit / t_kr:.1f}x "
              f"| {fmt_time(t_bare)} | {fmt_time(t_fused)} | {t_kr / t_bare:.2f} |")
    print()


def generic_halftrend(*args):
    original = kestrun.tema3
    kestrun.tema3 = lambda source, length: original(source, length)
    try:
        return kestrun.halftrend(*args)
    finally:
        kestrun.tema3 = original


def bench_halftrend(sizes, literal_bars, full_literal, amplitude=2):
    print(f"## halftrend (amplitude {amplitude}, channel_deviation 2.0)\n")
    print("| n | literal | literal step 5 alone | kestrun fused | ratio vs literal "
          "| ratio vs step 5 alone | kestrun generic | ratio vs literal |")
    print("|---|---|---|---|---|---|---|---|")
    for n in sizes:
        h, l, c, tr = bars(n, seed=2)
        args = (h, l, c, tr, amplitude, 2.0)
        fused = kestrun.halftrend(*args)
        generic = generic_halftrend(*args)
        m = n if full_literal else min(n, literal_bars)
        sub = tuple(a[:m] for a in (h, l, c, tr)) + (amplitude, 2.0)
        t0 = time.perf_counter()
        lit = literal.halftrend(*sub)
        t_lit = (time.perf_counter() - t0) * n / m
        t0 = time.perf_counter()
        literal.rolling_extremes(h[:m], l[:m], amplitude)
        t_step5 = (time.perf_counter() - t0) * n / m
        head = kestrun.halftrend(*sub)
        for k in KEYS:
            assert same_bits(fused[k], generic[k]) and same_bits(head[k], lit[k]), k
        repeat = max(3, int(2e7 // n))
        t_fused = best(lambda: kestrun.halftrend(*args), repeat)
        t_generic = best(lambda: generic_halftrend(*args), repeat)
        mark = "" if m == n else f" (extrapolated from {m:.0e} bars)"
        print(f"| {n:.0e} | {fmt_time(t_lit)}{mark} | {fmt_time(t_step5)} | {fmt_time(t_fused)} "
              f"| {t_lit / t_fused:.0f}x | {t_step5 / t_fused:.0f}x | {fmt_time(t_generic)} "
              f"| {t_lit / t_generic:.0f}x |")
    print()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--full-literal", action="store_true", help="run the literal halftrend on every size")
    p.add_argument("--literal-bars", type=int, default=100_000,
                   help="bars the literal halftrend is timed on when not --full-literal")
    p.add_argument("--sizes", type=int, nargs="*", default=[10_000, 100_000, 1_000_000])
    a = p.parse_args()
    print(f"numpy {np.__version__}, python {sys.version.split()[0]}\n")
    bench_tema3(bare_module(), a.sizes)
    bench_halftrend(a.sizes, a.literal_bars, a.full_literal)


if __name__ == "__main__":
    main()
