"""The kernel smoother, step by step, for small inputs.

Every float32 operation is a numpy float32 scalar operation and every double
one a Python float operation, in the order the module performs them.
``math.exp`` is the C library's double exp.
"""
import math

import numpy as np
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import GridSearchCV

GRID = [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]
WINDOW = 5


def search_alpha(X, y):
    kr = GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)})
    kr.fit(X, y)
    return float(kr.best_params_["alpha"])


def _exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def _div(a, b):
    try:
        return a / b
    except ZeroDivisionError:
        if a != a or a == 0.0:
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)


def row_weights(X, alpha, i):
    """The kernel weights of output row ``i`` against every row."""
    n = X.shape[0]
    neg_alpha = float(-np.float32(alpha))
    weights = np.empty(n, dtype=np.float32)
    with np.errstate(all="ignore"):
        for j in range(n):
            diff = 0.0
            for k in range(X.shape[1]):
                d = np.float32(X[j, k]) - np.float32(X[i, k])
                d2 = d * d
                diff += float(d2)
            weights[j] = np.float32(_exp(neg_alpha * diff))
    return weights


def estimate_row(X, y, alpha, i):
    """y_pred[i] of the Gaussian kernel estimate with scale ``alpha``."""
    weights = row_weights(X, alpha, i)
    sum_weights = 0.0
    sum_weighted_y = 0.0
    with np.errstate(all="ignore"):
        for j in range(X.shape[0]):
            sum_weights += float(weights[j])
            sum_weighted_y += float(weights[j] * np.float32(y[j]))
    return np.float32(_div(sum_weighted_y, sum_weights))


def estimate(X, y, alpha):
    """y_pred of the Gaussian kernel estimate with scale ``alpha``."""
    return np.array([estimate_row(X, y, alpha, i) for i in range(X.shape[0])], dtype=np.float32)


def trailing_mean(y_pred):
    n = y_pred.shape[0]
    out = np.empty(n, dtype=np.float32)
    window_sum = 0.0
    for i in range(n):
        window_sum += float(y_pred[i])
        if i >= WINDOW:
            window_sum -= float(y_pred[i - WINDOW])
        out[i] = np.float32(window_sum / min(i + 1, WINDOW))
    return out


def run_nwe(indata, alpha=None):
    """The whole call; ``alpha`` given skips the search."""
    X = indata
    y = indata[:, 0]
    if alpha is None:
        alpha = search_alpha(X, y)
    return trailing_mean(estimate(X, y, alpha))
