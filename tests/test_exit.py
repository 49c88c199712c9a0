"""Interpreter exit while other threads are inside kestrun.

A daemon thread loops on one call while the main thread ends. CPython then
stops the daemon thread when it next tries to take the interpreter lock (up to
3.13 by ending the thread, from 3.14 by hanging it). Whatever the call was
doing, the process must end as it does with NumPy's own loops: status 0 and
nothing on stderr.
"""
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import sys, threading, time
import numpy as np
import kestrun as k

rng = np.random.default_rng(0)
def prices(n, dtype=np.float64):
    return (100 + np.cumsum(rng.normal(0, 1, n))).astype(dtype)

sys.path.insert(0, {tests!r})
from sample_calls import FixedSearch as PickingSearch

class FixedSearch(PickingSearch):
    def fit(self, X, y):
        # Python code in the middle of the call: the interpreter may end the
        # thread right here, with kestrun's frames below it
        sum(range(20000))
        super().fit(X, y)

started = threading.Event()
def loop(call):
    call()
    started.set()
    while True:
        call()
"""

PRELUDE = PRELUDE.replace("{tests!r}", repr(os.path.dirname(os.path.abspath(__file__))))

# name -> (setup, call); sizes keep each call in the millisecond range, above
# the size where the lock is released
CASES = {
    "ewma": ("x = prices(400_000, np.float32)", "k.ewma(x, 0.2)"),
    "ema2": ("x = prices(400_000, np.float32)", "k.ema2(x, 9.0)"),
    "tema3": ("x = prices(400_000, np.float32)", "k.tema3(x, 9.0)"),
    "halftrend": ("x = prices(100_000, np.float32)", "k.halftrend(x, x, x, np.ones_like(x))"),
    "ema": ("x = prices(200_000)", "k.ema(x, 50)"),
    "range_size": ("x = prices(400_000)", "k.range_size(x, 20, 2.0)"),
    "range_filter": ("x = prices(1_000_000); r = np.abs(prices(1_000_000)) * 0.01",
                     "k.range_filter(x, r)"),
    "dalvorex_swing": ("x = prices(200_000)", "k.dalvorex_swing(x, 20, 2.0)"),
    # the estimate on the pool's workers and the caller
    "run_nwe": ("k.GridSearchCV = FixedSearch; X = prices(3000, np.float32).reshape(-1, 1)",
                "k.run_nwe(X)"),
    # the thread is ended inside Python code that kestrun called
    "run_nwe-search": ("k.GridSearchCV = FixedSearch; X = prices(300, np.float32).reshape(-1, 1)",
                       "k.run_nwe(X)"),
    "dalvorex_swing-python-range_size": (
        "x = prices(50_000); own = k.range_size\n"
        "k.range_size = lambda a, p, m: (sum(range(2000)), own(a, p, m))[1]",
        "k.dalvorex_swing(x, 20, 2.0)"),
    "halftrend-python-tema3": (
        "x = prices(20_000, np.float32); own = k.tema3\n"
        "k.tema3 = lambda s, l: (sum(range(2000)), own(s, l))[1]",
        "k.halftrend(x, x, x, np.ones_like(x))"),
}


# Every script here exits with threads still running (daemon threads inside
# a call, the pool's workers). LeakSanitizer's exit-time check stops every
# thread to scan it and has crashed doing so ("Tracer caught signal 11",
# exit status 1) without a finding; and a thread that exit ends inside NumPy
# or the interpreter leaves their blocks allocated, as any Python thread that
# exit ends does. The sanitizer build runs these scripts with its memory-error
# checks and without leak detection; leaks of the calls themselves are
# tests/test_leaks.py's.
def run_script(body, timeout=120):
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                          capture_output=True, text=True, timeout=timeout, env=env)


def assert_clean_exit(proc):
    assert (proc.returncode, proc.stderr) == (0, "")


@pytest.mark.parametrize("case", list(CASES))
def test_exit_with_a_daemon_thread_inside_the_call(case):
    setup, call = CASES[case]
    body = f"""
{setup}
threading.Thread(target=loop, args=(lambda: {call},), daemon=True).start()
started.wait()
time.sleep(0.05)
"""
    # the moment of exit falls at another point of the loop each time
    for _ in range(2):
        assert_clean_exit(run_script(body))


def test_exit_with_several_daemon_threads_on_the_pool():
    # one caller owns the pool, the others run their rows alone
    body = """
k.GridSearchCV = FixedSearch
X = prices(2500, np.float32).reshape(-1, 1)
for _ in range(4):
    threading.Thread(target=loop, args=(lambda: k.run_nwe(X),), daemon=True).start()
started.wait()
time.sleep(0.1)
"""
    assert_clean_exit(run_script(body))


def test_exit_with_the_pool_idle():
    body = """
k.GridSearchCV = FixedSearch
X = prices(3000, np.float32).reshape(-1, 1)
k.run_nwe(X)   # starts the workers, which then wait for work
"""
    assert_clean_exit(run_script(body))


# The batch engine: for each function, three daemon threads in flight at
# once, over rows it fuses, rows it hands to kestrun up front (a 2-D
# ndarray subclass) and rows it hands over after their kernel declined or
# kestrun refused the fast path for them (an inf in every row).
BATCH_PRELUDE = """
import warnings
import kestrun_many as km

warnings.simplefilter("ignore")  # the inf rows' RuntimeWarnings

class Sub(np.ndarray):
    pass

def universe(dtype):
    a = np.stack([prices(4000, dtype) for _ in range(40)])
    with_inf = a.copy()
    with_inf[:, 100] = np.inf
    return {"fused": a, "subclass": a.view(Sub), "inf": with_inf}

x32, x64 = universe(np.float32), universe(np.float64)
r64 = {form: np.abs(a) * 0.01 for form, a in x64.items()}
"""

BATCH_CALLS = {
    "ewma": "km.ewma(x32[form], 0.2)",
    "ema2": "km.ema2(x32[form], 9.0)",
    "tema3": "km.tema3(x32[form], 9.0)",
    "halftrend": "km.halftrend(x32[form], x32[form], x32[form], np.ones_like(x32[form]))",
    "ema": "km.ema(x64[form], 50)",
    "range_size": "km.range_size(x64[form], 20, 2.0)",
    "range_filter": "km.range_filter(x64[form], r64[form])",
    "dalvorex_swing": "km.dalvorex_swing(x64[form], 20, 2.0)",
}


@pytest.mark.parametrize("name", list(BATCH_CALLS))
def test_exit_with_daemon_threads_inside_a_batch_call(name):
    body = BATCH_PRELUDE + f"""
def batch_loop(call, ready):
    call()
    ready.set()
    while True:
        call()

for form in ("fused", "subclass", "inf"):
    ready = threading.Event()
    threading.Thread(target=batch_loop, args=(lambda form=form: {BATCH_CALLS[name]}, ready), daemon=True).start()
    ready.wait()
time.sleep(0.05)
"""
    assert_clean_exit(run_script(body))


# A rebound name sends every row of a batch call through kestrun, whose
# generic path then runs Python code: the thread may be ended there.
REBOUND_BATCH = {
    "tema3": ("own = k.ema2\nk.ema2 = lambda s, l: (sum(range(200)), own(s, l))[1]",
              "km.tema3(x32['fused'], 9.0)"),
    "dalvorex_swing": ("own = k.range_size\nk.range_size = lambda a, p, m: (sum(range(200)), own(a, p, m))[1]",
                       "km.dalvorex_swing(x64['fused'], 20, 2.0)"),
}


@pytest.mark.parametrize("name", list(REBOUND_BATCH))
def test_exit_with_a_daemon_thread_inside_a_batch_call_over_a_rebound_name(name):
    rebind, call = REBOUND_BATCH[name]
    body = BATCH_PRELUDE + rebind + f"""
threading.Thread(target=loop, args=(lambda: {call},), daemon=True).start()
started.wait()
time.sleep(0.05)
"""
    for _ in range(2):
        assert_clean_exit(run_script(body))


def test_a_call_made_during_exit_still_completes():
    # an atexit callback runs before finalisation; the main thread, which
    # runs the exit, is never parked
    body = """
import atexit
x = prices(400_000)
def at_exit():
    r = k.range_size(x, 20, 2.0)
    print(int(np.isnan(r).sum()))
atexit.register(at_exit)
"""
    proc = run_script(body)
    assert_clean_exit(proc)
    assert proc.stdout.strip() == "57"


# ---- deep rebinding cycles -----------------------------------------------------
#
# A cycle through kestrun must cost no more C stack than plain CPython
# recursion through C, so at a recursion limit where that survives the cycle
# ends in RecursionError instead of a crash.

CYCLES = {
    "plain-sorted": "f = lambda v: sorted([v], key=f)\nf(1)",
    "tema3-ema2": "k.ema2 = lambda s, l: k.tema3(s, l)\nk.tema3(x32, 5.0)",
    "dalvorex_swing-range_size": (
        "k.range_size = lambda a, p, m: k.dalvorex_swing(a, p, m)[:, 0].copy()\n"
        "k.dalvorex_swing(x64, 2, 1.0)"),
    "range_size-ema": "k.ema = lambda a, p: k.range_size(a, p, 1.0)\nk.range_size(x64, 2, 1.0)",
    # Under AddressSanitizer the redzones around the many array locals of
    # halftrend's generic path make each round larger, and the
    # cycle overflows the stack between limits 2000 and 2500 (plain recursion
    # through sorted() still reaches 3000 there), so the case does not run
    # in the sanitizer build.
    "halftrend-tema3": pytest.param(
        'k.tema3 = lambda s, l: k.halftrend(s, s, s, s)["halftrend"]\nk.halftrend(x32, x32, x32, x32)',
        marks=pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                 reason="AddressSanitizer's larger frames overflow the stack")),
}


@pytest.mark.parametrize("cycle", list(CYCLES.values()), ids=list(CYCLES))
def test_rebinding_cycle_ends_in_recursion_error(cycle):
    body = f"""
sys.setrecursionlimit(3000)
x64 = prices(64)
x32 = prices(64, np.float32)
try:
{textwrap.indent(cycle, "    ")}
except RecursionError:
    print("RecursionError")
"""
    proc = run_script(body)
    assert (proc.returncode, proc.stdout.strip()) == (0, "RecursionError")


def test_fork_while_the_pool_is_busy():
    # the child has none of the parent's workers, and the pool's locks may be
    # copied while held: it computes on a new pool, with the same bits
    body = """
import os, warnings
warnings.simplefilter("ignore", DeprecationWarning)   # fork with threads running
k.GridSearchCV = FixedSearch
X = prices(2500, np.float32).reshape(-1, 1)
expected = k.run_nwe(X).tobytes()
threading.Thread(target=loop, args=(lambda: k.run_nwe(X),), daemon=True).start()
started.wait()
codes = []
for _ in range(4):
    time.sleep(0.01)
    pid = os.fork()
    if pid == 0:
        os._exit(0 if k.run_nwe(X).tobytes() == expected else 3)
    codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print(codes)
"""
    proc = run_script(body)
    assert (proc.returncode, proc.stdout.strip()) == (0, "[0, 0, 0, 0]")
