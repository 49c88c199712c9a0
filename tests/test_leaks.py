"""Thousands of calls per path, successful or failing, leave nothing behind.

Each case runs one call in a loop after a warm-up and then checks that the
gc-tracked objects, the memory tracemalloc traces and the reference counts of
the objects handed to the call (argument arrays, callee results, rebound
callables) have not grown. Cases are generated from the parameter tables, so
every binding, conversion and buffer error of every function is covered.

KESTRUN_LEAK_LOOPS sets the loop size (default 2000).
"""
import gc
import os
import sys
import tracemalloc
import types
import warnings

import numpy as np
import pytest

import kestrun
from helpers import FloatSlot, IntSlot, IntSub, Sub
from sample_calls import (ARRAY, CALLEES, INT, REAL, SIGNATURES, FixedSearch, nwe_indata,
                          valid_kwargs)

LOOPS = int(os.environ.get("KESTRUN_LEAK_LOOPS", "2000"))
WARMUP = 50
# Bytes the interpreter may settle into after the warm-up (free lists,
# method caches); a leak of one object per call exceeds it many times over.
MEMORY_SLACK = 16 * 1024
OBJECT_SLACK = 8


EITHER = "a result or TypeError/ValueError"


class Case:
    def __init__(self, call, raises=None, watch=(), setup=None):
        self.call = call            # (module) -> (callable, args, kwargs)
        self.raises = raises        # exception type(s) every call raises, or None
        self.watch = list(watch)    # extra objects whose reference counts must not grow
        self.setup = setup          # (module) -> None, rebinding module attributes


def by_keyword(name, **changes):
    def call(k):
        kw = dict(valid_kwargs(name, n=32))
        kw.update(changes)
        return getattr(k, name), (), kw
    return call


def positional(name, extra=()):
    def call(k):
        kw = valid_kwargs(name, n=32)
        return getattr(k, name), tuple(kw[p.name] for p in SIGNATURES[name]) + tuple(extra), {}
    return call


def custom(name, args_of):
    def call(k):
        return getattr(k, name), args_of(valid_kwargs(name, n=32)), {}
    return call


BAD_INT = {"str": ("7", TypeError), "huge": (2**40, OverflowError),
           "beyond-64-bits": (2**70, OverflowError), "slot-non-int": (IntSlot(1.5), TypeError),
           "nan": (float("nan"), ValueError)}
BAD_REAL = {"str": ("x", TypeError), "huge-int": (2**1100, OverflowError),
            "slot-non-float": (FloatSlot(1), TypeError)}


def bad_arrays(dtype):
    other = np.float64 if dtype == np.float32 else np.float32
    base = np.arange(32, dtype=dtype)
    return {
        "list": (base.tolist(), TypeError),
        "None": (None, (TypeError, ValueError)),
        "dtype": (base.astype(other), ValueError),
        "ndim": (base.reshape(4, 8), ValueError),
        "big-endian": (base.astype(np.dtype(dtype).newbyteorder(">")), ValueError),
        "item-size": (np.zeros(32, dtype={"names": ["v"], "formats": [dtype],
                                          "itemsize": 2 * np.dtype(dtype).itemsize}), ValueError),
        "sub-array": (np.zeros(32, dtype=[("v", dtype, (2,))]), ValueError),
    }


def function_cases():
    cases = {}
    for name, sig in SIGNATURES.items():
        names = [p.name for p in sig]
        first = names[0]
        cases[f"{name}-keywords"] = Case(by_keyword(name))
        cases[f"{name}-positional"] = Case(positional(name))
        cases[f"{name}-too-many"] = Case(positional(name, extra=(1, 2)), TypeError)
        cases[f"{name}-missing"] = Case(custom(name, lambda kw: ()), TypeError)
        cases[f"{name}-unexpected-keyword"] = Case(by_keyword(name, beta=1), TypeError)

        def twice(k, name=name, first=first):
            kw = valid_kwargs(name, n=32)
            return getattr(k, name), (kw.pop(first),), {**kw, first: kw.get(first, 1)}
        cases[f"{name}-multiple-values"] = Case(twice, TypeError)
        for p in sig:
            if p.kind == INT:
                for label, (value, exc) in BAD_INT.items():
                    cases[f"{name}-{p.name}-{label}"] = Case(by_keyword(name, **{p.name: value}), exc)
                cases[f"{name}-{p.name}-int-subclass"] = Case(by_keyword(name, **{p.name: IntSlot(IntSub(3))}), DeprecationWarning)
            elif p.kind == REAL:
                for label, (value, exc) in BAD_REAL.items():
                    cases[f"{name}-{p.name}-{label}"] = Case(by_keyword(name, **{p.name: value}), exc)
            elif p.kind == ARRAY:
                for label, (value, exc) in bad_arrays(p.dtype).items():
                    cases[f"{name}-{p.name}-{label}"] = Case(by_keyword(name, **{p.name: value}), exc)
                view = Case(by_keyword(name, **{p.name: valid_kwargs(name, n=64)[p.name][::2]}))
                cases[f"{name}-{p.name}-strided"] = view
                cases[f"{name}-{p.name}-subclass"] = Case(by_keyword(name, **{p.name: valid_kwargs(name, n=32)[p.name].view(Sub)}))
    return cases


def value_cases():
    """Errors raised by NumPy inside a body for values outside its range."""
    return {
        "ema-negative-period": Case(by_keyword("ema", period=-1), ValueError),
        "ema-period-too-long": Case(by_keyword("ema", period=40), ValueError),
        "range_size-too-short": Case(by_keyword("range_size", range_period=20), ValueError),
        "dalvorex_swing-too-short": Case(by_keyword("dalvorex_swing", swing_period=20),
                                         ValueError),
        "halftrend-amplitude-zero": Case(by_keyword("halftrend", amplitude=0), ValueError),
        "halftrend-empty": Case(by_keyword(
            "halftrend", **{k: np.zeros(0, np.float32) for k in ("high", "low", "close", "tr")}), ValueError),
        # outside the documented limits: a result or a clean refusal
        "halftrend-amplitude-beyond-n": Case(by_keyword("halftrend", amplitude=99), EITHER),
        "range_filter-short-r": Case(by_keyword("range_filter", r=np.ones(4)), EITHER),
    }


class CalleeError(Exception):
    pass


def raising(*args):
    raise CalleeError("from the rebound callee")


def returning(value):
    def callee(*args, **kwargs):
        return value
    return callee


WRONG_LIST = [1.0, 2.0]
WRONG_F32 = np.zeros(32, np.float32)
WRONG_F64 = np.zeros(32, np.float64)
WRONG_2D_F32 = np.zeros((32, 1), np.float32)
WRONG_2D_F64 = np.zeros((32, 3), np.float64)


# Callers that hand the callee's result back as it is.
UNTESTED_RESULTS = {("ema2", "ewma"), ("dalvorex_swing", "range_filter")}


def rebinding_cases():
    cases = {}
    for caller, callees in CALLEES.items():
        for callee in callees:
            wrong_dtype = WRONG_F64 if SIGNATURES[callee][0].dtype == np.float32 else WRONG_F32
            wrong_ndim = WRONG_2D_F32 if SIGNATURES[callee][0].dtype == np.float32 else WRONG_2D_F64
            if callee == "range_filter":
                wrong_dtype, wrong_ndim = WRONG_2D_F32, WRONG_F64
            variants = {
                "raises": (raising, CalleeError, ()),
                "returns-list": (returning(WRONG_LIST), TypeError, (WRONG_LIST,)),
                "returns-None": (returning(None), (TypeError, ValueError), ()),
                "returns-wrong-dtype": (returning(wrong_dtype), ValueError, (wrong_dtype,)),
                "returns-wrong-ndim": (returning(wrong_ndim), ValueError, (wrong_ndim,)),
            }
            if (caller, callee) in UNTESTED_RESULTS:
                variants = {k: v for k, v in variants.items() if k == "raises"}
            for label, (fn, exc, watch) in variants.items():
                def setup(k, callee=callee, fn=fn):
                    setattr(k, callee, fn)
                cases[f"{caller}-{callee}-{label}"] = Case(by_keyword(caller), exc, watch=(fn, *watch), setup=setup)

            def missing(k, callee=callee):
                delattr(k, callee)
            cases[f"{caller}-{callee}-missing"] = Case(by_keyword(caller), NameError,
                                                       setup=missing)

            def wrapped(k, callee=callee):
                original = getattr(k, callee)
                setattr(k, callee, lambda *a, **kw: original(*a, **kw))
            cases[f"{caller}-{callee}-python-wrapper"] = Case(by_keyword(caller),
                                                             setup=wrapped)

    def np_empty(value):
        def setup(k):
            k.np = types.SimpleNamespace(empty=returning(value), float32=np.float32, float64=np.float64,
                                         int32=np.int32, zeros=np.zeros, ones=np.ones, dot=np.dot)
        return setup

    for label, value, exc in [("list", WRONG_LIST, TypeError), ("None", None, (TypeError, ValueError)),
                              ("float64", WRONG_F64, ValueError)]:
        cases[f"ewma-np-empty-{label}"] = Case(by_keyword("ewma"), exc, setup=np_empty(value))
    cases["ewma-np-missing"] = Case(by_keyword("ewma"), NameError,
                                    setup=lambda k: delattr(k, "np"))
    return cases


def nwe_cases():
    def search(cls):
        def setup(k):
            k.GridSearchCV = cls
        return setup

    class NoBestParams(FixedSearch):
        def fit(self, X, y):
            pass

    class FitRaises(FixedSearch):
        def fit(self, X, y):
            raise CalleeError("fit failed")

    class AlphaNotANumber(FixedSearch):
        alpha = "1.5"

    def call(indata):
        return lambda k: (k.run_nwe, (indata,), {})

    good = nwe_indata()
    cases = {
        "run_nwe": Case(call(good), setup=search(FixedSearch)),
        "run_nwe-transposed": Case(call(np.asfortranarray(good)), setup=search(FixedSearch)),
        "run_nwe-list": Case(call(good.tolist()), TypeError),
        "run_nwe-None": Case(call(None), TypeError),
        "run_nwe-float64": Case(call(good.astype(np.float64)), ValueError),
        "run_nwe-1-D": Case(call(good[:, 0].copy()), ValueError),
        "run_nwe-no-columns": Case(call(np.zeros((5, 0), np.float32)), IndexError),
        "run_nwe-keyword": Case(lambda k: (k.run_nwe, (), {"indata": good}), TypeError),
        "run_nwe-fit-raises": Case(call(good), CalleeError, setup=search(FitRaises)),
        "run_nwe-no-best-params": Case(call(good), AttributeError, setup=search(NoBestParams)),
        "run_nwe-alpha-not-a-number": Case(call(good), TypeError, setup=search(AlphaNotANumber)),
        "run_nwe-missing-search": Case(call(good), NameError,
                                       setup=lambda k: delattr(k, "GridSearchCV")),
    }
    return cases


CASES = {**function_cases(), **value_cases(), **rebinding_cases(), **nwe_cases()}


def case_params():
    for label, case in CASES.items():
        yield pytest.param(case, id=label)


def objects_watched(fn, args, kwargs, case):
    found = [a for a in (*args, *kwargs.values()) if isinstance(a, (np.ndarray, IntSlot, FloatSlot))]
    return found + [fn] + case.watch


def run_once(fn, args, kwargs, raises):
    if raises is None:
        fn(*args, **kwargs)
        return
    if raises is EITHER:
        try:
            fn(*args, **kwargs)
        except (TypeError, ValueError):
            pass
        return
    try:
        fn(*args, **kwargs)
    except raises:
        return
    raise AssertionError(f"expected {raises}")


@pytest.mark.parametrize("case", list(case_params()))
def test_repeated_calls_leave_nothing_behind(kestrun_fresh, case):
    if case.setup:
        case.setup(kestrun_fresh)
    fn, args, kwargs = case.call(kestrun_fresh)
    watched = objects_watched(fn, args, kwargs, case)
    with warnings.catch_warnings():
        warnings.simplefilter("error" if case.raises is DeprecationWarning else "ignore")
        for _ in range(WARMUP):
            run_once(fn, args, kwargs, case.raises)
        gc.collect()
        refs_before = [sys.getrefcount(o) for o in watched]
        objects_before = len(gc.get_objects())
        tracemalloc.start()
        try:
            memory_before = tracemalloc.get_traced_memory()[0]
            for _ in range(LOOPS):
                run_once(fn, args, kwargs, case.raises)
            gc.collect()
            memory_growth = tracemalloc.get_traced_memory()[0] - memory_before
        finally:
            tracemalloc.stop()
    object_growth = len(gc.get_objects()) - objects_before
    refs_after = [sys.getrefcount(o) for o in watched]
    assert refs_after == refs_before
    assert object_growth <= OBJECT_SLACK
    assert memory_growth <= MEMORY_SLACK


def test_real_search_leaves_nothing_behind():
    indata = nwe_indata(n=10, m=2, seed=5)
    for _ in range(5):
        kestrun.run_nwe(indata)
    gc.collect()
    before = sys.getrefcount(indata)
    objects_before = len(gc.get_objects())
    for _ in range(30):
        kestrun.run_nwe(indata)
    gc.collect()
    assert sys.getrefcount(indata) == before
    # scikit-learn may settle a few caches of its own; one object per call would be 30
    assert len(gc.get_objects()) - objects_before <= 20
