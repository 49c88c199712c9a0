"""What the benchmarks time beside kestrun: the libraries a user would
otherwise pick, the bare C++ loops of benchmarks/bare (the lower bounds), the
tests' literal versions, and the allocator setting the timings run under.

pandas, polars and TA-Lib compute in float64, and TA-Lib seeds its averages
with the mean of the first `period` samples (NaN before), where kestrun seeds
with the first sample: the same work, not the same numbers. Inputs are wrapped
or converted before timing, so the peers are timed on their own work only.
"""
import ctypes
import fcntl
import importlib
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import polars as pl
import talib

HERE = Path(__file__).resolve().parent
BARE = HERE / "bare" / "build"


def bare():
    """The bare-loop module of benchmarks/bare, built with CMake on first use
    (under a lock: parallel test workers share the build folder)."""
    if str(BARE) not in sys.path:
        BARE.mkdir(parents=True, exist_ok=True)
        with open(BARE / "build.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            subprocess.run(["cmake", "-S", HERE / "bare", "-B", BARE, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                            f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
            subprocess.run(["cmake", "--build", BARE], check=True, capture_output=True)
        sys.path.insert(0, str(BARE))
        importlib.invalidate_caches()
    return importlib.import_module("bare")


def literal(area, name):
    """A function of the tests' literal reference versions (tests/reference)."""
    return getattr(importlib.import_module(f"reference.{area}"), name)


# glibc's mallopt parameters and the settings the benchmarks use: "warm"
# holds the mmap threshold at its 32 MiB maximum and the trim threshold high,
# so that a block freed by one call comes back to the next with its pages
# touched, whatever ran before; "fresh" holds the mmap threshold at the
# initial 128 KiB, so every larger block is a fresh mapping whose pages fault
# on first touch, as for a first call or for results that are kept.
M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
ALLOCATOR = {"warm": (32 << 20, 1 << 30), "fresh": (128 << 10, 128 << 10)}
allocator_set = []  # the settings made in this process, in order
LIBC = ctypes.CDLL("libc.so.6")


def set_allocator(name):
    if allocator_set[-1:] != [name]:
        mmap_threshold, trim_threshold = ALLOCATOR[name]
        LIBC.mallopt(M_MMAP_THRESHOLD, mmap_threshold)
        LIBC.mallopt(M_TRIM_THRESHOLD, trim_threshold)
        release_free_pages()
        allocator_set.append(name)


def release_free_pages():
    """Gives the heap's free pages back to the system (glibc's malloc_trim)."""
    LIBC.malloc_trim(0)


def period_of(alpha):
    """The period whose weight 2 / (period + 1) is alpha."""
    return int(round(2.0 / alpha - 1.0))


def ewm(x, alpha):
    """pandas, polars and TA-Lib exponential averages of weight alpha."""
    s, p, x64, period = pd.Series(x), pl.Series(x), x.astype(np.float64), period_of(alpha)
    return {"pandas ewm": lambda: s.ewm(alpha=alpha, adjust=False).mean(),
            "polars ewm_mean": lambda: p.ewm_mean(alpha=alpha, adjust=False),
            "TA-Lib EMA": lambda: talib.EMA(x64, timeperiod=period)}


def tema(x, length):
    s, p, x64, w = pd.Series(x), pl.Series(x), x.astype(np.float64), 2.0 / (length + 1.0)

    def triple(series, ewm_mean):
        e1 = ewm_mean(series)
        e2 = ewm_mean(e1)
        return 3 * (e1 - e2) + ewm_mean(e2)

    return {"pandas ewm ×3": lambda: triple(s, lambda v: v.ewm(alpha=w, adjust=False).mean()),
            "polars ewm_mean ×3": lambda: triple(p, lambda v: v.ewm_mean(alpha=w, adjust=False)),
            "TA-Lib TEMA": lambda: talib.TEMA(x64, timeperiod=int(length))}


def window_mean(x, period):
    s, p, w = pd.Series(x), pl.Series(x), np.full(period, 1.0 / period)
    return {"pandas rolling": lambda: s.rolling(period).mean(),
            "polars rolling_mean": lambda: p.rolling_mean(period),
            "np.convolve": lambda: np.convolve(x, w, mode="valid"),
            "TA-Lib SMA": lambda: talib.SMA(x, timeperiod=period)}


def range_size(arr, period, mult):
    """The same smoothed range from each library's window average: absolute
    changes (0 first), a window of p, a window of 2p - 1, scaled."""
    s, p, p2 = pd.Series(arr), pl.Series(arr), 2 * period - 1
    w1, w2 = np.full(period, 1.0 / period), np.full(p2, 1.0 / p2)

    def changes():
        d = np.empty_like(arr)
        d[0] = 0.0
        np.abs(np.diff(arr), out=d[1:])
        return d

    def numpy_range():
        second = np.convolve(np.convolve(changes(), w1, mode="valid"), w2, mode="valid")
        out = np.full_like(arr, np.nan)
        out[arr.shape[0] - second.shape[0]:] = second * mult
        return out

    return {"pandas rolling ×2": lambda: s.diff().abs().fillna(0.0).rolling(period).mean().rolling(p2).mean() * mult,
            "polars rolling_mean ×2": lambda: p.diff().abs().fill_null(0.0).rolling_mean(period).rolling_mean(p2) * mult,
            "np.convolve ×2": numpy_range,
            "TA-Lib SMA ×2": lambda: talib.SMA(talib.SMA(changes(), timeperiod=period), timeperiod=p2) * mult}
