"""run_nwe's native search on generated data sets: it decides random walks
itself, and the error bound it trusts a choice by is sound. For a few small
data sets the library's mean scores (cv_results_) are compared with exact
float64 scores of the same folds, as a multiple of the native search's
bound computed with its safety factor taken out: the largest multiple must
stay far below that factor."""
import math
import warnings

import numpy as np
import pytest
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import GridSearchCV, KFold

import kestrun
from test_nwe_search import GRID, FitCounter, corpus, native_search_covered

U32, U64 = 2.0 ** -24, 2.0 ** -53
ETA = 2.0 ** -126  # kEta32: the absolute error a float32 operation may add below the normal range
ERROR_FACTOR = 10.0  # kErrorFactor of src/kernels/nwe_search_kernel.cpp


@native_search_covered
def test_random_walks_take_the_native_path():
    sets = list(corpus(20, seed=2026, max_n=300, families=["random walk"]))
    with FitCounter() as counter:
        for _, indata in sets:
            kestrun.run_nwe(indata)
    assert counter.calls <= 0.01 * len(sets)


def exact_fold_parts(indata):
    """Per fold and grid value: exact (float64) R^2 and the native search's
    bound with its safety factor set to 1, as fold_bound computes it."""
    X = indata.astype(np.float64)
    y = X[:, 0]
    n, m = X.shape
    gamma = 1.0 / m
    d = np.maximum(((X[:, None, :] - X[None, :, :]) ** 2).sum(axis=-1), 0.0)
    K = np.exp(-gamma * d).astype(np.float32).astype(np.float64)
    x2 = (X * X).sum(axis=1).max()
    parts = []
    for train, test in KFold(5).split(X):
        Kt, Ke, yt = K[np.ix_(train, train)], K[np.ix_(test, train)], y[test]
        nt, ntr = len(test), len(train)
        lg = math.log2(nt) + 2.0
        row = []
        for a in GRID:
            L = np.linalg.cholesky(Kt + a * np.eye(ntr))
            c = np.linalg.solve(L.T, np.linalg.solve(L, y[train]))
            ss_res = float(((yt - Ke @ c) ** 2).sum())
            ss_tot = float(((yt - yt.mean()) ** 2).sum())
            q = float(np.linalg.norm(Ke @ np.abs(c)))
            # fold_bound's terms for float32 underflow (ETA per operation);
            # this float64 solve is taken as exact (its own term left out).
            c1, c2 = float(np.abs(c).sum()), float(np.linalg.norm(c))
            dc_abs = (ntr * (ntr + 2.0) * ETA * c2
                      + 2.0 * math.sqrt(ntr) * (ntr + 1.0) * ETA * (1.0 + math.sqrt(ntr + a))) / a
            row_abs = ETA * (2.0 * ntr + c1) + math.sqrt(ntr) * dc_abs
            D = (U32 * q * math.sqrt(ntr) + 8.0 * gamma * U64 * x2 * c1 * math.sqrt(nt)
                 + math.sqrt(nt) * row_abs)
            res = 2.0 * math.sqrt(ss_res) * D + D * D
            dm = U32 * np.abs(yt).max() * lg + ETA
            abs_sq = nt * ETA / ss_tot
            rel = nt * dm * dm / ss_tot + 4.0 * U32 * lg + abs_sq
            row.append((1.0 - ss_res / ss_tot, res / ss_tot + abs_sq * 2.0 + (ss_res / ss_tot) * rel * 2.0))
        parts.append(row)
    return parts


def test_library_scores_stay_within_the_bound():
    worst = 0.0
    for _, indata in corpus(9, seed=2026, max_n=150):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            library = GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)}).fit(
                indata, indata[:, 0]).cv_results_["mean_test_score"]
            try:
                parts = exact_fold_parts(indata)
            except (np.linalg.LinAlgError, FloatingPointError, ZeroDivisionError):
                continue
        for a in range(len(GRID)):
            exact = sum(p[a][0] for p in parts) / 5
            bound = sum(p[a][1] for p in parts) / 5
            if math.isfinite(exact) and math.isfinite(bound) and bound > 0:
                worst = max(worst, abs(library[a] - exact) / bound)
    assert 0 < worst < ERROR_FACTOR / 2
