"""Ctrl-C during long native loops: KeyboardInterrupt comes between blocks,
with the call's arrays released and no result returned."""
import signal
import subprocess
import sys
import threading
import time

import pytest

SCRIPT = """
import gc, sys, traceback, tracemalloc
import numpy as np
import kestrun as k

rng = np.random.default_rng(0)
{setup}
tracemalloc.start()
gc.collect()
before = tracemalloc.get_traced_memory()[0]
result = None
print("ready", flush=True)
try:
    result = {call}
    print("returned", flush=True)
except KeyboardInterrupt as exc:
    names = [f.name for f in traceback.extract_tb(exc.__traceback__) if f.filename == "kestrun/kestrun_v1"]
    del exc
    gc.collect()
    # the call's own arrays (results, scratch) are gone again
    leaked = tracemalloc.get_traced_memory()[0] - before
    print("interrupted", names, leaked < 1_000_000, flush=True)
"""


NWE_SEARCH_SETUP = """
import os, types
from sklearn.model_selection import GridSearchCV
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
def walk_and_time(n):
    return np.column_stack([np.cumsum(rng.standard_normal(n)), np.arange(n) / n]).astype(np.float32)
X, B = walk_and_time(2800), walk_and_time(50)
own = k.run_nwe
def alpha_in_use():
    # the estimate with the search skipped runs with the alpha run_nwe holds
    k.run_nwe = types.SimpleNamespace(best_alpha=None)
    try:
        return own(B).tobytes()
    finally:
        k.run_nwe = own
# an alpha off the grid, which a completed search would replace
library = k.GridSearchCV
k.GridSearchCV = type("Fixed", (), {
    "__init__": lambda self, *a: None,
    "fit": lambda self, X, y: setattr(self, "best_params_", {"alpha": 123.0})})
own(B)
k.GridSearchCV = library
held = alpha_in_use()
fits = []
# library searches seen by a profile hook: patching GridSearchCV.fit itself
# would send run_nwe to the library's path
import inspect, sys
fit_code = inspect.unwrap(GridSearchCV.fit).__code__
def count_fits(frame, event, arg):
    if event == "call" and frame.f_code is fit_code:
        fits.append(1)
def searched(X):
    sys.setprofile(count_fits)
    try:
        return own(X)
    finally:
        sys.setprofile(None)
        assert fits == [] and alpha_in_use() == held
"""

# Calls of several seconds on this kind of machine; the signal comes well
# before they would end.
CASES = {
    "ema": ("x = rng.random(1_200_000)", "k.ema(x, 20000)", ["kestrun.ema"]),
    "range_size": ("x = rng.random(600_000)", "k.range_size(x, 8000, 2.0)", ["kestrun.range_size"]),
    "dalvorex_swing": ("x = rng.random(600_000)", "k.dalvorex_swing(x, 8000, 2.0)",
                       ["kestrun.dalvorex_swing", "kestrun.range_size"]),
    # the estimate alone: the search is skipped while run_nwe carries best_alpha
    "run_nwe": ("X = rng.random((60000, 1)).astype(np.float32); own = k.run_nwe\n"
                "class Skip:\n    best_alpha = 1.5\nk.run_nwe = Skip()",
                "own(X)", ["kestrun.run_nwe"]),
    # the native alpha search, on one CPU to make it long: no library search
    # runs after the interrupt and the alpha held from the last search stays
    "run_nwe search": (NWE_SEARCH_SETUP, "searched(X)", ["kestrun.run_nwe"]),
}


def _needs(case):
    if case != "run_nwe search":
        return case
    from test_nwe_search import COVERED_SKLEARN
    import sklearn
    return pytest.param(case, marks=pytest.mark.skipif(
        sklearn.__version__ not in COVERED_SKLEARN, reason="the native search does not cover this scikit-learn"))


@pytest.mark.parametrize("case", [_needs(case) for case in CASES])
def test_sigint_during_a_long_call_raises_keyboard_interrupt(case):
    setup, call, entries = CASES[case]
    code = SCRIPT.format(setup=setup, call=call)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env={"OPENBLAS_NUM_THREADS": "1", **_env()})
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out.strip() == f"interrupted {entries} True"


# Calls of a few tenths of a second, made over and over: a signal may also land
# between two calls (while a result is freed, say), which the profiler tells
# apart; the script then asks for another one.
LOOP_SCRIPT = """
import gc, sys, traceback, tracemalloc
import numpy as np
import kestrun as k
import kestrun_many as km

rng = np.random.default_rng(0)
{setup}
fn = {fn}
events = []
def profile(frame, event, arg):
    if arg is fn:
        events.append(event)
tracemalloc.start()
gc.collect()
before = tracemalloc.get_traced_memory()[0]
print("ready", flush=True)
for attempt in range(20):
    try:
        sys.setprofile(profile)
        while True:
            fn({args})
    except KeyboardInterrupt as exc:
        sys.setprofile(None)
        if events[-1] != "c_exception":
            print("again", flush=True)
            continue
        names = [f.name for f in traceback.extract_tb(exc.__traceback__) if f.filename == "kestrun/kestrun_v1"]
        del exc
        gc.collect()
        leaked = tracemalloc.get_traced_memory()[0] - before
        print("interrupted", names, leaked < 1_000_000, flush=True)
        break
else:
    print("never inside a call", flush=True)
"""

HALFTREND_SETUP = """
c = (100 + np.cumsum(rng.standard_normal({shape}), axis=-1)).astype(np.float32)
r = rng.random(c.shape, dtype=np.float32)
high, low, tr = c + r, c - r, 2 * r
del r
"""
HALFTREND_ARGS = "high, low, c, tr"
# Rows made one at a time, so that the long rows take no more memory than
# they and the result need.
ROWS_SETUP = """
c = np.stack([(100 + np.cumsum(rng.standard_normal({shape}[1]))).astype(np.float32) for _ in range({shape}[0])])
"""

LOOP_CASES = {
    # the fused path, between its blocks of bars
    "halftrend": (HALFTREND_SETUP, "10_000_000", "k.halftrend", HALFTREND_ARGS, ["kestrun.halftrend"]),
    # a batch spread over the caller and a pool worker, which stop between
    # rows (kestrun_many adds no traceback entry of its own)
    "kestrun_many.halftrend": (HALFTREND_SETUP, "(500, 20_000)", "km.halftrend", HALFTREND_ARGS + ", threads=2", []),
    # long rows split in time, whose threads stop between segments (calls
    # long enough to look for signals, as calls shorter than 20 ms do not)
    "kestrun_many.tema3": (ROWS_SETUP, "(100, 600_000)", "km.tema3", "c, 10.0, threads=2", []),
}


@pytest.mark.parametrize("case", list(LOOP_CASES))
def test_sigint_during_repeated_calls_comes_out_of_a_call(case):
    setup, shape, fn, args, entries = LOOP_CASES[case]
    code = LOOP_SCRIPT.format(setup=setup.format(shape=shape), fn=fn, args=args)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(120, proc.kill)
    watchdog.start()
    try:
        assert proc.stdout.readline().strip() == "ready"
        line = "again"
        while line == "again":
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            line = proc.stdout.readline().strip()
        _, err = proc.communicate(timeout=120)
    finally:
        watchdog.cancel()
        proc.kill()
    assert proc.returncode == 0, err
    assert line == f"interrupted {entries} True"


def _env():
    import os
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
    # Under the sanitizer run, LeakSanitizer's exit-time tracer has been seen
    # to crash on its own in these interrupted processes ("Tracer caught
    # signal 11"), which fails the run with no finding. The scripts check
    # what an interrupted call leaves behind themselves (tracemalloc), so
    # leak detection is off for them alone.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env
