"""run_nwe written directly in Python: the grid search, then the kernel
estimate and the trailing mean as plain loops over the arrays, with the
float32 / double roundings of the module. The baseline for the whole call."""
import math

import numpy as np
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import GridSearchCV


def run_nwe(indata):
    X = indata
    y = indata[:, 0]
    param_grid = {"alpha": [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]}
    kr = GridSearchCV(KernelRidge(kernel="rbf"), param_grid)
    kr.fit(X, y)
    alpha = np.float32(kr.best_params_["alpha"])
    neg_alpha = float(-alpha)
    n_samples = X.shape[0]
    weights = np.empty(n_samples, dtype=np.float32)
    y_pred = np.empty(n_samples, dtype=np.float32)
    for i in range(n_samples):
        sum_weights = 0.0
        sum_weighted_y = 0.0
        for j in range(n_samples):
            diff = 0.0
            for k in range(X.shape[1]):
                d = X[j, k] - X[i, k]
                diff += float(d * d)
            weights[j] = math.exp(neg_alpha * diff)
            sum_weights += float(weights[j])
            sum_weighted_y += float(weights[j] * y[j])
        y_pred[i] = sum_weighted_y / sum_weights
    window_size = 5
    rolling_mean = np.empty(n_samples, dtype=np.float32)
    window_sum = 0.0
    for i in range(n_samples):
        window_sum += float(y_pred[i])
        if i >= window_size:
            window_sum -= float(y_pred[i - window_size])
        rolling_mean[i] = window_sum / min(i + 1, window_size)
    return rolling_mean
