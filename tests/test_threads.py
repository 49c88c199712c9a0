"""Concurrent callers, the released interpreter lock, and re-entrant callees."""
import gc
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import kestrun
from conftest import bits_equal
from sample_calls import CALLEES, SIGNATURES, FixedSearch, nwe_indata, valid_kwargs

THREADS = 8
ROUNDS = 5


def read_only(kwargs):
    for v in kwargs.values():
        if isinstance(v, np.ndarray):
            v.flags.writeable = False
    return kwargs


# ---- many callers at once ---------------------------------------------------


def test_concurrent_calls_match_serial_calls(kestrun_fresh):
    kestrun_fresh.GridSearchCV = FixedSearch
    calls = [(name, read_only(valid_kwargs(name, n=300, seed=s)))
             for name in SIGNATURES for s in (1, 2)]
    indata = nwe_indata(n=200, m=2)
    indata.flags.writeable = False
    calls.append(("run_nwe", indata))

    def run(name, arg):
        fn = getattr(kestrun_fresh, name)
        return fn(arg) if name == "run_nwe" else fn(**arg)

    expected = [run(name, arg) for name, arg in calls]
    start = threading.Barrier(THREADS)
    results = [None] * THREADS
    errors = []

    def worker(slot):
        try:
            start.wait()
            mine = []
            for r in range(ROUNDS):
                # each thread walks the calls from its own starting point
                order = [(k + slot + r) % len(calls) for k in range(len(calls))]
                got = {k: run(*calls[k]) for k in order}
                mine.append([got[k] for k in range(len(calls))])
            results[slot] = mine
        except BaseException as exc:  # reported below, on the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for mine in results:
        for got in mine:
            assert all(bits_equal(g, e) for g, e in zip(got, expected))


# ---- the released interpreter lock ------------------------------------------
#
# A second thread counts how often it gets the interpreter lock: each turn is
# one pass through a loop whose sleep(0) hands the lock back. While the main
# thread runs C code that keeps the lock, the counter cannot move; while the
# lock is released it moves freely. A short switch interval makes the waiting
# counter claim the lock within a fraction of a millisecond whenever the main
# thread lets go of it even briefly (as range_filter does once per sample).


class TurnCounter:
    def __init__(self):
        self.turns = 0
        self._stop = False
        self._thread = threading.Thread(target=self._spin, daemon=True)

    def _spin(self):
        while not self._stop:
            self.turns += 1
            time.sleep(0)

    def __enter__(self):
        self._old_interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-4)
        self._thread.start()
        while self.turns < 10:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()
        sys.setswitchinterval(self._old_interval)


def turns_during(call, attempts=1):
    """Turns the counter got while `call` ran; the most of `attempts` runs, since
    on a busy machine the counter thread may not be scheduled in time."""
    most = 0
    for _ in range(attempts):
        with TurnCounter() as counter:
            before = counter.turns
            call()
            most = max(most, counter.turns - before)
        if most >= HELD:
            break
    return most


def fewest_turns_during(call, attempts=5):
    """Turns the counter got while `call` ran; the fewest of `attempts` runs.
    On a busy machine the main thread can be descheduled at the switch checks
    around the call, and the counter then spins for as long as that lasts: a
    call that keeps the lock shows few turns in at least one run."""
    fewest = None
    for _ in range(attempts):
        with TurnCounter() as counter:
            before = counter.turns
            call()
            got = counter.turns - before
        fewest = got if fewest is None else min(fewest, got)
        if fewest < HELD:
            break
    return fewest


# A call that keeps the lock can still lose it once or twice, where the
# interpreter checks for a switch around the call itself and in short
# Python-level callees; a released loop of this length gives hundreds of turns.
HELD = 20


def test_a_call_that_keeps_the_lock_gives_no_turns():
    # every long native loop of kestrun now lets go of the lock; sorting a
    # list of floats is C code that keeps it throughout
    values = np.random.default_rng(0).random(1_000_000).tolist()
    assert fewest_turns_during(lambda: sorted(values)) < HELD


def test_range_size_releases_the_lock_for_its_differences(kestrun_fresh):
    arr = np.cumsum(np.ones(4_000_000))
    real_ema = kestrun_fresh.ema
    seen = []

    def ema(x, period):
        # turns counted up to here happened in the difference loop
        if not seen:
            seen.append(counter.turns - before)
        return real_ema(x, period)

    kestrun_fresh.ema = ema
    # up to ten tries: on a loaded machine (every core busy with the suite's
    # other workers) the counter thread may not be scheduled during one loop
    for _ in range(10):
        seen.clear()
        with TurnCounter() as counter:
            before = counter.turns
            kestrun_fresh.range_size(arr, 3, 1.0)
        if seen[0] >= HELD:
            break
    assert seen[0] >= HELD


def test_range_filter_releases_the_lock_in_its_main_pass():
    kw = valid_kwargs("range_filter", n=1_000_000)
    assert turns_during(lambda: kestrun.range_filter(**kw), attempts=10) >= HELD


def test_run_nwe_releases_the_lock_for_its_estimate(kestrun_fresh):
    kestrun_fresh.GridSearchCV = FixedSearch
    indata = nwe_indata(n=3000, m=2)
    assert turns_during(lambda: kestrun_fresh.run_nwe(indata), attempts=10) >= HELD


# Every fast path releases the lock for its loops once they are long enough.
LONG_CALLS = {
    "ewma": lambda k, x32, x64: k.ewma(x32, 0.2),
    "ema2": lambda k, x32, x64: k.ema2(x32, 9.0),
    "tema3": lambda k, x32, x64: k.tema3(x32, 9.0),
    "ema": lambda k, x32, x64: k.ema(x64, 40),
    "range_size-averages": lambda k, x32, x64: k.range_size(x64, 40, 2.0),
    "dalvorex_swing": lambda k, x32, x64: k.dalvorex_swing(x64, 40, 2.0),
}


@pytest.mark.parametrize("name", list(LONG_CALLS))
def test_long_fast_path_calls_release_the_lock(name):
    x64 = np.cumsum(np.random.default_rng(0).normal(size=3_000_000)) + 100
    x32 = x64.astype(np.float32)
    assert turns_during(lambda: LONG_CALLS[name](kestrun, x32, x64), attempts=10) >= HELD


def test_many_symbols_on_eight_threads_match_serial_calls(kestrun_fresh):
    # inputs long enough for every loop to run without the lock
    kestrun_fresh.GridSearchCV = FixedSearch
    rng = np.random.default_rng(5)
    symbols = [np.cumsum(rng.normal(size=150_000 + 977 * s)) + 100 for s in range(24)]
    calls = []
    for s, x64 in enumerate(symbols):
        x32 = x64.astype(np.float32)
        x64.flags.writeable = x32.flags.writeable = False
        calls += [(kestrun_fresh.ewma, (x32, 0.2)), (kestrun_fresh.tema3, (x32, 5.0 + s)),
                  (kestrun_fresh.ema, (x64, 10 + s)), (kestrun_fresh.range_size, (x64, 5 + s, 2.0)),
                  (kestrun_fresh.dalvorex_swing, (x64[::-1], 7, 1.5)),
                  (kestrun_fresh.range_filter, (x64[::2], np.abs(x64) * 0.01))]
    indata = nwe_indata(n=900, m=2)
    calls += [(kestrun_fresh.run_nwe, (indata,))] * 4
    expected = [fn(*args) for fn, args in calls]
    results = [None] * len(calls)
    errors = []

    def worker(slot):
        try:
            for i in range(slot, len(calls), THREADS):
                fn, args = calls[i]
                results[i] = fn(*args)
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert all(bits_equal(g, e) for g, e in zip(results, expected))


def test_other_threads_compute_while_the_lock_is_released():
    # callers of the releasing functions and of the others, all at once
    names = ["range_size", "range_filter", "ewma", "ema"]
    inputs = {n: read_only(valid_kwargs(n, n=200_000)) for n in names}
    expected = {n: getattr(kestrun, n)(**inputs[n]) for n in names}
    failures = []

    def worker(name):
        for _ in range(3):
            if not bits_equal(getattr(kestrun, name)(**inputs[name]), expected[name]):
                failures.append(name)

    threads = [threading.Thread(target=worker, args=(names[s % len(names)],)) for s in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


# ---- re-entrant callees -------------------------------------------------------
#
# A rebound callee may call back into kestrun or rebind module attributes while
# its caller is running. Each case states what the caller must then do; after
# it, the module's own functions still give their ordinary results.


def delegate(k, callee, before=None):
    original = getattr(k, callee)

    def fn(*args, **kwargs):
        if before:
            before(k, original)
        return original(*args, **kwargs)
    return fn


def recurse_into(caller):
    def fn(*args, **kwargs):
        return getattr(kestrun, caller)(*args, **kwargs)
    return fn


def restore(callee):
    def before(k, original):
        setattr(k, callee, original)
    return before


def remove(callee):
    def before(k, original):
        if hasattr(k, callee):
            delattr(k, callee)
    return before


def swap_numpy(k, original):
    k.np = NumpyProxy()


def collect(k, original):
    gc.collect()


class NumpyProxy:
    """numpy under another name: fast paths must not take it for the original."""

    def __getattr__(self, attr):
        return getattr(np, attr)


def reentrancy_cases():
    # (caller, callee, make the rebound callee, expected exception or None)
    cases = []
    for caller, callees in CALLEES.items():
        for callee in callees:
            cases += [
                (caller, callee, "delegates", lambda k, c=callee: delegate(k, c), None),
                # the caller's own arguments fit the callee's: endless recursion,
                # else the caller refuses the callee's arguments
                (caller, callee, "recurses-into-caller", lambda k, c=caller: recurse_into(c),
                 RecursionError if len(SIGNATURES[caller]) == len(SIGNATURES[callee]) else TypeError),
                (caller, callee, "restores-itself", lambda k, c=callee: delegate(k, c, restore(c)), None),
                (caller, callee, "collects-garbage", lambda k, c=callee: delegate(k, c, collect), None),
                (caller, callee, "rebinds-np", lambda k, c=callee: delegate(k, c, swap_numpy), None),
            ]
            # a callee looked up again later in the same call is gone by then
            again = caller in ("tema3", "halftrend", "range_size")
            cases.append((caller, callee, "removes-itself", lambda k, c=callee: delegate(k, c, remove(c)),
                          NameError if again else None))
    for caller, callee, label, make, exc in cases:
        yield pytest.param(caller, callee, make, exc, id=f"{caller}-{callee}-{label}")


@pytest.mark.parametrize("caller, callee, make, exc", list(reentrancy_cases()))
def test_reentrant_callee_works_or_fails_cleanly(kestrun_fresh, caller, callee, make, exc):
    kw = valid_kwargs(caller, n=80)
    expected = getattr(kestrun_fresh, caller)(**kw)
    saved = dict(vars(kestrun_fresh))
    setattr(kestrun_fresh, callee, make(kestrun_fresh))
    limit = sys.getrecursionlimit()
    # a shallow limit keeps the C stack of a runaway recursion small, also
    # in sanitizer builds with their larger frames
    sys.setrecursionlimit(250)
    try:
        if exc is None:
            assert bits_equal(getattr(kestrun_fresh, caller)(**kw), expected)
        else:
            with pytest.raises(exc):
                getattr(kestrun_fresh, caller)(**kw)
    finally:
        sys.setrecursionlimit(limit)
    # with the module's own attributes back, the caller gives its ordinary result
    for name in ("np", *CALLEES, *SIGNATURES):
        if name in saved:
            setattr(kestrun_fresh, name, saved[name])
    assert bits_equal(getattr(kestrun_fresh, caller)(**kw), expected)


# ---- floating-point conditions met while the lock is released ----------------
#
# The fast paths note the conditions NumPy would report and have NumPy report
# them once the lock is back: warnings, errors and callbacks must come out as
# on the namespace path, in the same order, with the same results.


def generic(k):
    k.np = NumpyProxy()   # every caller takes its namespace path


def conditions_of(call, errstate):
    seen = []
    with np.errstate(**errstate):
        if errstate.get("all") == "call":
            np.seterrcall(lambda kind, flag: seen.append(("call", kind, flag)))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = ("result", call())
            except FloatingPointError as exc:
                result = ("raised", str(exc))
    seen += [(w.category, str(w.message), w.filename, w.lineno) for w in caught]
    return result, seen


def _big_inf(n, dtype):
    x = np.cumsum(np.random.default_rng(3).normal(size=n)).astype(dtype) + 100
    x[n // 3] = np.inf
    x[n // 2] = np.inf   # windows over both meet inf - inf
    x[n // 2 + 2] = -np.inf
    return x


def _overflowing(n):
    x = np.random.default_rng(4).random(n) * 1e306
    x[n // 2:] *= -1
    return x


# case -> (call, whether NumPy reports a condition for it by default)
CONDITION_CASES = {
    "tema3-infinities": (lambda k: k.tema3(_big_inf(300_000, np.float32), 9.0), True),
    "tema3-float32-overflow": (
        lambda k: k.tema3(np.float32(3e38) * np.sign(_big_inf(300_000, np.float32)), 2.0), True),
    # NumPy 1.26's dot sums +inf and -inf without reporting the invalid operation
    "ema-infinities": (lambda k: k.ema(_big_inf(300_000, np.float64), 7),
                       np.lib.NumpyVersion(np.__version__) >= "2.0.0"),
    "ema-infinities-period-1": (lambda k: k.ema(_big_inf(1000, np.float64), 1), False),
    "range_size-overflow": (lambda k: k.range_size(_overflowing(300_000), 3, 1e10), True),
    "range_size-infinities": (lambda k: k.range_size(_big_inf(300_000, np.float64), 3, 2.0), False),
    "dalvorex_swing-overflow": (lambda k: k.dalvorex_swing(_overflowing(300_000), 3, 1e10), True),
}


@pytest.mark.parametrize("errstate", [{}, {"all": "raise"}, {"all": "call"}, {"all": "warn"}],
                         ids=["default", "raise", "call", "warn"])
@pytest.mark.parametrize("case", list(CONDITION_CASES))
def test_conditions_come_out_as_on_the_namespace_path(kestrun_fresh, case, errstate):
    call, meets = CONDITION_CASES[case]
    fast = conditions_of(lambda: call(kestrun_fresh), errstate)
    generic(kestrun_fresh)
    slow = conditions_of(lambda: call(kestrun_fresh), errstate)
    assert fast[1] == slow[1]
    assert fast[0][0] == slow[0][0]
    if fast[0][0] == "result":
        assert bits_equal(fast[0][1], slow[0][1])
    else:
        assert fast[0][1] == slow[0][1]
    if not errstate:
        assert bool(slow[1]) == meets
