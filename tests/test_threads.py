"""Concurrent callers, the released interpreter lock, and re-entrant callees."""
import gc
import sys
import threading
import time

import numpy as np
import pytest

import kestrun
from conftest import bits_equal
from sample_calls import CALLEES, SIGNATURES, FixedSearch, nwe_indata, valid_kwargs

THREADS = 8
ROUNDS = 5


def same(a, b):
    if isinstance(b, dict):
        return isinstance(a, dict) and a.keys() == b.keys() and all(bits_equal(a[k], b[k]) for k in b)
    return bits_equal(a, b)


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
            assert all(same(g, e) for g, e in zip(got, expected))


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


# A call that keeps the lock can still lose it once or twice, where the
# interpreter checks for a switch around the call itself and in short
# Python-level callees; a released loop of this length gives hundreds of turns.
HELD = 20


def test_a_call_that_keeps_the_lock_gives_no_turns():
    # every long native loop of kestrun now lets go of the lock; sorting a
    # list of floats is C code that keeps it throughout
    values = np.random.default_rng(0).random(1_000_000).tolist()
    assert turns_during(lambda: sorted(values)) < HELD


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
    for _ in range(3):
        seen.clear()
        with TurnCounter() as counter:
            before = counter.turns
            kestrun_fresh.range_size(arr, 3, 1.0)
        if seen[0] >= HELD:
            break
    assert seen[0] >= HELD


def test_range_filter_releases_the_lock_in_its_main_pass():
    kw = valid_kwargs("range_filter", n=1_000_000)
    assert turns_during(lambda: kestrun.range_filter(**kw), attempts=3) >= HELD


def test_run_nwe_releases_the_lock_for_its_estimate(kestrun_fresh):
    kestrun_fresh.GridSearchCV = FixedSearch
    indata = nwe_indata(n=3000, m=2)
    assert turns_during(lambda: kestrun_fresh.run_nwe(indata), attempts=3) >= HELD


def test_other_threads_compute_while_the_lock_is_released():
    # callers of the releasing functions and of the others, all at once
    names = ["range_size", "range_filter", "ewma", "ema"]
    inputs = {n: read_only(valid_kwargs(n, n=200_000)) for n in names}
    expected = {n: getattr(kestrun, n)(**inputs[n]) for n in names}
    failures = []

    def worker(name):
        for _ in range(3):
            if not same(getattr(kestrun, name)(**inputs[name]), expected[name]):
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
            assert same(getattr(kestrun_fresh, caller)(**kw), expected)
        else:
            with pytest.raises(exc):
                getattr(kestrun_fresh, caller)(**kw)
    finally:
        sys.setrecursionlimit(limit)
    # with the module's own attributes back, the caller gives its ordinary result
    for name in ("np", *CALLEES, *SIGNATURES):
        if name in saved:
            setattr(kestrun_fresh, name, saved[name])
    assert same(getattr(kestrun_fresh, caller)(**kw), expected)
