"""How numpy.dot sums a strided float64 view on this machine: the order the
model of the routine's strided loop (src/kernels/dot_model.hpp, strided_dot)
stands for, found from the routine's own results.

    python tools/probe_strided_dot.py [n ...]

1. Association: with weights 1.0, ones everywhere but +2**60 at a and
   -2**60 at b, every one that meets a partial sum holding just one of the
   big values is lost, so np.dot returns the number of ones added after a
   and b have met. The table for a length shows, for each pair (a, b), that
   count; the model's prediction is printed beside it.
2. Rounding of the products: random values over a wide range of exponents and
   weights with full mantissas, against the model with every product rounded
   on its own and against variants with a product fused into the sum that
   follows it. Only the rounded form matches everywhere.
"""
import sys
from fractions import Fraction

import numpy as np

BIG = 2.0**60


def view(v, step=2):
    return np.repeat(v, step)[::step]


def fused(a, b, c):
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def model(x, y, fuse=None):
    """The loop as dot_model.hpp states it; `fuse` names a product folded
    into the addition it feeds ("pairs": the first of each pair, "tail")."""
    n = len(x)
    n1 = n & ~3
    t1 = t2 = 0.0
    for b in range(0, n1, 4):
        m = [x[b + k] * y[b + k] for k in range(4)]
        if fuse == "pairs":
            t1 = t1 + fused(x[b], y[b], m[2])
            t2 = t2 + fused(x[b + 1], y[b + 1], m[3])
        else:
            t1 = t1 + (m[0] + m[2])
            t2 = t2 + (m[1] + m[3])
    for i in range(n1, n):
        t1 = fused(x[i], y[i], t1) if fuse == "tail" else t1 + x[i] * y[i]
    return 0.0 + (t1 + t2)


def association(n):
    print(f"n = {n}: np.dot / model, ones added after a and b meet")
    mismatches = 0
    for a in range(n):
        row = []
        for b in range(n):
            if a == b:
                row.append("   .   ")
                continue
            x = np.ones(n)
            x[a], x[b] = BIG, -BIG
            got = np.dot(view(x), np.ones(n))
            want = model(list(x), [1.0] * n)
            mismatches += got != want
            row.append(f"{got:3.0f}/{want:<3.0f}")
        print(" ".join(row))
    return mismatches


def rounding(lengths, trials=20):
    rng = np.random.default_rng(1)
    bad = {None: 0, "pairs": 0, "tail": 0}
    total = 0
    for n in lengths:
        for t in range(trials):
            x = rng.standard_normal(n) * 2.0 ** rng.integers(-30, 30, n)
            y = np.full(n, 1.0 / n) if t >= trials - 4 else 1 + rng.random(n)
            want = np.dot(view(x), y).view(np.uint64)
            for fuse in bad:
                bad[fuse] += np.float64(model(list(x), list(y), fuse)).view(np.uint64) != want
            total += 1
    for fuse, count in bad.items():
        print(f"products {'rounded' if fuse is None else 'fused: ' + fuse:>16}: {count} of {total} differ")
    return bad[None]


if __name__ == "__main__":
    lengths = [int(a) for a in sys.argv[1:]] or [4, 8, 9, 10, 11, 13]
    wrong = sum(association(n) for n in lengths)
    wrong += rounding(list(range(2, 40)) + [50, 63, 64, 65, 100, 1001])
    print("the model matches" if wrong == 0 else f"{wrong} mismatches: the model is not this routine")
    sys.exit(1 if wrong else 0)
