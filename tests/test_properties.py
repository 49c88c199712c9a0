"""Random calls of every function: a result equal to the reference, or a documented exception.

Each example draws the arguments of one call: arrays of random dtype, dimension
count, shape and layout (step-k, reversed, zero-stride, unaligned, read-only,
subclass), NaN and infinity placements, scalars of many Python types, and a
random split of the arguments into positional and keyword ones. A model of the
binding and conversion rules predicts the exception an invalid call raises;
a valid call must give the reference's result bit for bit (NaN compared as a
class), or, outside a function's documented limits, at least a clean
exception.

KESTRUN_PROPERTY_EXAMPLES sets the number of examples per function.
"""
import contextlib
import decimal
import fractions
import importlib
import operator
import os
import pkgutil
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import kestrun
import reference
from helpers import FloatSlot, IndexOnly, IntSlot, Sub
from conftest import bits_equal
from sample_calls import ARRAY, F32, F64, FUNCTION_NAMES, INT, REAL, RESULT_KEYS, SIGNATURES

EXAMPLES = int(os.environ.get("KESTRUN_PROPERTY_EXAMPLES", "150"))
SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)

# Exceptions a function may raise for arguments it does not accept, besides
# whatever the reference itself raises for the same values.
DOCUMENTED = (TypeError, ValueError, OverflowError)

def reference_function(name):
    """The transcription named `name` in tests/reference, or None."""
    for info in pkgutil.iter_modules(reference.__path__):
        module = importlib.import_module(f"reference.{info.name}")
        fn = getattr(module, name, None)
        if callable(fn):
            return fn
    return None


def within_limits(name, values):
    """False where the function's result is left open (only a clean exception is owed)."""
    if name == "halftrend":
        high, low, close, tr, amplitude = values[:5]
        n = len(high)
        if amplitude == 0 and n >= 1 or n == 0 and amplitude >= 1:
            return True  # NumPy's empty-window ValueError
        return 1 <= amplitude <= n and min(len(low), len(close), len(tr)) >= n
    if name == "range_filter":
        return len(values[1]) >= len(values[0])
    return True


# ---- the binding and conversion rules, modelled in Python -----------------


class Refused(Exception):
    """The call must raise `kind` (an exception class)."""

    def __init__(self, kind):
        super().__init__(kind)
        self.kind = kind


def model_int(v):
    if not isinstance(v, int):
        slot = getattr(type(v), "__int__", None)
        if slot is None:
            raise Refused(TypeError)
        try:
            r = slot(v)
        except Exception as exc:
            raise Refused(type(exc)) from None
        if not isinstance(r, int):
            raise Refused(TypeError)
        v = int(r)
    if not -2**31 <= v < 2**31:
        raise Refused(OverflowError)
    return int(v)


def model_real(v):
    if isinstance(v, float):
        return float.__float__(v)
    slot = getattr(type(v), "__float__", None)
    try:
        if slot is not None:
            r = slot(v)
            if not isinstance(r, float):
                raise Refused(TypeError)
            return float.__float__(r)
        if getattr(type(v), "__index__", None) is not None:
            return float(operator.index(v))
    except Refused:
        raise
    except Exception as exc:
        raise Refused(type(exc)) from None
    raise Refused(TypeError)


def model_array(v, dtype, ndim):
    """The array as the function reads it (as a base-class view), or Refused."""
    if not isinstance(v, np.ndarray):
        raise Refused(TypeError)  # None included: refused before any computation
    if v.ndim != ndim:
        raise Refused(ValueError)
    if v.dtype.names is not None:
        # a one-field struct of the element type reads as that element
        field = v.dtype.fields[v.dtype.names[0]][0]
        if len(v.dtype.names) != 1 or v.dtype.itemsize != dtype.itemsize or field.shape:
            raise Refused(ValueError)
        v = v[v.dtype.names[0]]
    if v.dtype.shape or v.dtype.newbyteorder("=") != dtype or v.dtype.byteorder == ">":
        raise Refused(ValueError)
    # the reference reads the same layout: numpy.dot (ema's windows) rounds
    # differently over strided and contiguous views
    return v.view(np.ndarray)


# ---- argument strategies --------------------------------------------------


specials = st.sampled_from([0.0, -0.0, 1.0, -1.0, np.nan, np.inf, -np.inf, 0.5, 1e-300, 1e300])
odd_objects = st.sampled_from([None, "3", b"3", 1j, [], (), {}, object()])


def int_values(small):
    return st.one_of(
        small,
        small.map(float),
        small.map(np.int64),
        small.map(np.float32),
        small.map(decimal.Decimal),
        small.map(lambda v: fractions.Fraction(2 * v + 1, 2)),
        small.map(IntSlot),
        st.just(True),
        st.sampled_from([2**31, -2**31 - 1, 2**40, 2**70, -2**64]),
        st.sampled_from([np.nan, np.inf]),
        st.builds(IntSlot, st.sampled_from([1.5, "x", None])),
        odd_objects,
    )


def real_values():
    finite = st.floats(-1e6, 1e6, allow_nan=False)
    return st.one_of(
        finite,
        specials,
        st.integers(-10, 40),
        finite.map(np.float32),
        finite.map(np.float64),
        st.sampled_from([fractions.Fraction(1, 3), decimal.Decimal("2.5"), True, 2**1100]),
        st.builds(FloatSlot, st.one_of(finite, st.sampled_from([1, "x", None]))),
        st.builds(IndexOnly, st.integers(-5, 5)),
        odd_objects,
    )


def element_values(dtype):
    width = 32 if dtype == F32 else 64
    return st.one_of(
        st.floats(-1e4, 1e4, allow_nan=False, width=width),
        st.floats(width=width),
        specials,
    )


def to_array(values, dtype):
    """Values beyond float32's range become infinities, as intended."""
    with np.errstate(over="ignore"):
        return np.array(values, dtype=dtype)


@st.composite
def laid_out(draw, values, dtype):
    """A 1-D array holding `values` in one of the layouts a caller can pass."""
    base = to_array(values, dtype)
    n = base.shape[0]
    layout = draw(st.sampled_from(
        ["contiguous", "step", "reversed", "zero-stride", "unaligned", "read-only", "subclass",
         "column"]))
    if layout == "step":
        k = draw(st.integers(2, 4))
        big = np.zeros(n * k + 1, dtype=dtype)
        big[1::k][:n] = base
        return big[1::k][:n]
    if layout == "reversed":
        return base[::-1].copy()[::-1]
    if layout == "zero-stride" and n:
        return np.lib.stride_tricks.as_strided(base[:1], shape=(n,), strides=(0,))
    if layout == "unaligned":
        raw = np.zeros(n * dtype.itemsize + 1, dtype=np.uint8)
        out = raw[1:].view(dtype)
        out[:] = base
        return out
    if layout == "read-only":
        base.flags.writeable = False
        return base
    if layout == "subclass":
        return base.view(Sub)
    if layout == "column":
        pair = np.zeros((n, 2), dtype=dtype)
        pair[:, 1] = base
        return pair[:, 1]
    return base


@st.composite
def array_values(draw, dtype, n):
    """Mostly a valid 1-D array of `dtype`; sometimes what a caller gets wrong."""
    kind = draw(st.sampled_from(["ok"] * 12 + ["dtype", "ndim", "struct", "not-array"]))
    if kind == "not-array":
        return draw(st.one_of(odd_objects, st.just([1.0] * n)))
    values = draw(st.lists(element_values(dtype), min_size=n, max_size=n))
    if kind == "dtype":
        other = draw(st.sampled_from([F64 if dtype == F32 else F32, np.dtype(">" + dtype.str[1:]),
                                      np.dtype(np.int32), np.dtype(np.float16),
                                      np.dtype(np.int64), np.dtype(np.complex64),
                                      np.dtype(object), np.dtype(np.bool_)]))
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return to_array(values, dtype).astype(other)
    if kind == "ndim":
        shape = draw(st.sampled_from([(), (n, 1), (1, n), (n, 2, 1)]))
        return np.resize(to_array(values, dtype), shape)
    if kind == "struct":
        fields = draw(st.sampled_from([[("v", dtype)], [("v", dtype), ("w", dtype)],
                                       [("v", dtype, (1,))]]))
        arr = np.zeros(n, dtype=fields)
        arr["v"] = to_array(values, dtype).reshape(arr["v"].shape)
        return arr
    return draw(laid_out(values, dtype))


def scalar_strategy(name, p, n):
    if p.kind == REAL:
        return real_values()
    if name == "halftrend":
        small = st.integers(-1, n + 2)
    elif name in ("range_size", "dalvorex_swing"):
        # mostly periods the series is long enough for (n >= 3p - 3)
        small = st.integers(-1, n // 3 + 2)
    else:
        small = st.integers(-2, n + 2)
    return int_values(small)


@st.composite
def calls(draw, name):
    """(positional args, keyword args, values as passed by parameter name)."""
    sig = SIGNATURES[name]
    n = draw(st.integers(0, 24))
    passed = {}
    for p in sig:
        if p.optional and draw(st.booleans()):
            continue
        if p.kind == ARRAY:
            length = n if draw(st.integers(0, 9)) else draw(st.integers(0, 24))
            passed[p.name] = draw(array_values(p.dtype, length))
        else:
            passed[p.name] = draw(scalar_strategy(name, p, n))
    # positional prefix, keywords for the rest in random order
    names = [p.name for p in sig]
    k = draw(st.integers(0, len(names)))
    prefix = []
    for pname in names[:k]:
        if pname not in passed:
            break
        prefix.append(pname)
    args = [passed[pname] for pname in prefix]
    rest = [pname for pname in names[len(prefix):] if pname in passed]
    kwargs = {pname: passed[pname] for pname in draw(st.permutations(rest))}
    return args, kwargs, passed


def expected_outcome(name, passed):
    """The values the body computes with, or Refused with the exception to raise."""
    sig = SIGNATURES[name]
    converted = {}
    for p in sig:
        if p.kind == INT:
            converted[p.name] = model_int(passed[p.name]) if p.name in passed else p.default
        elif p.kind == REAL:
            converted[p.name] = model_real(passed[p.name]) if p.name in passed else p.default
    # every array's type test comes before the first buffer is acquired
    arrays = [p for p in sig if p.kind == ARRAY]
    for p in arrays:
        if not isinstance(passed[p.name], np.ndarray):
            raise Refused(TypeError)
    for p in arrays:
        converted[p.name] = model_array(passed[p.name], p.dtype, 1)
    return [converted[p.name] for p in sig]


HALFTREND_KEYS = RESULT_KEYS["halftrend"]


def same_result(got, want):
    """kestrun's result against the reference's; the reference's NaN bits are
    not stable (CPython specialises its float arithmetic), so NaNs compare
    equal whatever their sign and payload."""
    if isinstance(want, dict):
        # the reference also reports its internal series under "_" names
        return isinstance(got, dict) and tuple(got) == HALFTREND_KEYS and all(
            bits_equal(got[k], want[k], nan_bits=False) for k in HALFTREND_KEYS)
    return type(got) is np.ndarray and bits_equal(got, want, nan_bits=False)


def check_call(name, args, kwargs, passed):
    fn = getattr(kestrun, name)
    try:
        values = expected_outcome(name, passed)
    except Refused as refused:
        event(f"refused: {refused.kind.__name__}")
        with pytest.raises(refused.kind):
            fn(*args, **kwargs)
        return
    ref = reference_function(name)
    assert ref is not None, f"tests/reference has no transcription of {name}"
    want, want_exc = None, None
    try:
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            want = ref(*values)
    except Exception as exc:
        want_exc = exc
    # A one-field struct passes the buffer check, but NumPy arithmetic that a
    # body applies to the object itself may refuse it: a result or NumPy's error.
    structs = any(isinstance(v, np.ndarray) and v.dtype.names for v in passed.values())
    limited = within_limits(name, values) and not structs
    event("outside the limits" if not limited else
          f"reference raised {type(want_exc).__name__}" if want_exc else "compared with the reference")
    try:
        with np.errstate(all="ignore"):
            got = fn(*args, **kwargs)
    except Exception as exc:
        if want_exc is not None and isinstance(exc, type(want_exc)):
            return
        if isinstance(exc, DOCUMENTED) and not limited:
            return
        raise
    if not limited:
        return
    assert want_exc is None, f"reference raised {want_exc!r}, kestrun returned"
    assert same_result(got, want)


FUNCTIONS = list(SIGNATURES)


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_every_function_has_a_reference(name):
    # the oracle of every comparison above: a row without one cannot be checked
    assert reference_function(name) is not None, f"tests/reference has no transcription of {name}"


@pytest.mark.parametrize("name", FUNCTIONS)
@SETTINGS
@given(data=st.data())
def test_call_gives_reference_result_or_documented_error(name, data):
    args, kwargs, passed = data.draw(calls(name))
    with warnings.catch_warnings():
        # An int subclass from __int__ is used after a DeprecationWarning.
        warnings.simplefilter("ignore", DeprecationWarning)
        check_call(name, args, kwargs, passed)


@st.composite
def miscalls(draw, name):
    """Argument lists that break the binding rules: a TypeError, whatever the values."""
    sig = SIGNATURES[name]
    names = [p.name for p in sig]
    required = [p.name for p in sig if not p.optional]
    fault = draw(st.sampled_from(["too-many", "missing", "unknown", "twice"]))
    filler = st.sampled_from([None, 1, 1.5, np.zeros(3, np.float32)])
    if fault == "too-many":
        return draw(st.lists(filler, min_size=len(names) + 1, max_size=len(names) + 3)), {}
    if fault == "missing":
        drop = draw(st.sampled_from(required))
        kw = {n: draw(filler) for n in names if n != drop and (n in required or draw(st.booleans()))}
        return [], kw
    k = draw(st.integers(1 if fault == "twice" else 0, len(names)))
    args = [draw(filler) for _ in names[:k]]
    kw = {n: draw(filler) for n in names[k:]}
    if fault == "unknown":
        kw[draw(st.sampled_from(["beta", "Series", "x_", "length2"]))] = 1
    else:
        kw[draw(st.sampled_from(names[:k]))] = 1
    return args, kw


@pytest.mark.parametrize("name", FUNCTIONS)
@SETTINGS
@given(data=st.data())
def test_binding_faults_raise_type_error(name, data):
    args, kw = data.draw(miscalls(name))
    with pytest.raises(TypeError):
        getattr(kestrun, name)(*args, **kw)


# ---- run_nwe ----------------------------------------------------------------


@contextlib.contextmanager
def fixed_alpha_search(alpha):
    """GridSearchCV replaced by a stand-in that always picks `alpha`."""

    class Search:
        def __init__(self, *args, **kwargs):
            pass

        def fit(self, X, y):
            self.best_params_ = {"alpha": alpha}

    saved = kestrun.GridSearchCV
    kestrun.GridSearchCV = Search
    try:
        yield
    finally:
        kestrun.GridSearchCV = saved


@st.composite
def nwe_inputs(draw):
    kind = draw(st.sampled_from(["ok"] * 10 + ["dtype", "ndim", "not-array", "no-columns"]))
    n = draw(st.integers(0, 9))
    m = draw(st.integers(1, 3))
    if kind == "not-array":
        return draw(st.one_of(odd_objects, st.just([[1.0] * m] * n)))
    if kind == "no-columns":
        return np.zeros((n, 0), np.float32)
    values = draw(st.lists(element_values(F32), min_size=n * m, max_size=n * m))
    base = to_array(values, F32).reshape(n, m)
    if kind == "dtype":
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return base.astype(draw(st.sampled_from([np.float64, ">f4", np.int32, np.float16])))
    if kind == "ndim":
        return base.reshape(-1) if draw(st.booleans()) else base[None]
    layout = draw(st.sampled_from(["contiguous", "fortran", "row-step", "reversed", "column-slice",
                                   "unaligned", "read-only", "subclass", "zero-stride"]))
    if layout == "fortran":
        return np.asfortranarray(base)
    if layout == "row-step":
        big = np.zeros((2 * n, m), np.float32)
        big[::2] = base
        return big[::2]
    if layout == "reversed":
        return base[::-1].copy()[::-1]
    if layout == "column-slice":
        big = np.zeros((n, m + 2), np.float32)
        big[:, 1:m + 1] = base
        return big[:, 1:m + 1]
    if layout == "unaligned":
        raw = np.zeros(base.nbytes + 1, np.uint8)
        out = raw[1:].view(np.float32).reshape(n, m)
        out[:] = base
        return out
    if layout == "read-only":
        base.flags.writeable = False
        return base
    if layout == "subclass":
        return base.view(Sub)
    if layout == "zero-stride" and n:
        return np.lib.stride_tricks.as_strided(base[:1], shape=(n, m), strides=(0, 4))
    return base


@SETTINGS
@given(indata=nwe_inputs(), alpha=st.sampled_from([0.5, 1.5, 2.5, 3.0, 3.5, 5.0]))
def test_run_nwe_gives_reference_result_or_documented_error(indata, alpha):
    from reference import nwe as ref

    with fixed_alpha_search(alpha):
        try:
            X = model_array_2d(indata)
        except Refused as refused:
            event(f"refused: {refused.kind.__name__}")
            with pytest.raises(refused.kind):
                kestrun.run_nwe(indata)
            return
        try:
            want = ref.run_nwe(X, alpha)
        except Exception as exc:
            event(f"reference raised {type(exc).__name__}")
            with pytest.raises(type(exc)):
                kestrun.run_nwe(indata)
            return
        event("compared with the reference")
        got = kestrun.run_nwe(indata)
    assert type(got) is np.ndarray and bits_equal(got, want, nan_bits=False)


def model_array_2d(v):
    if v is None or isinstance(v, np.ndarray) and v.ndim == 2 and v.dtype == F32 and v.shape[1] == 0:
        # None is not subscriptable; no column 0: NumPy's IndexError
        raise Refused(TypeError if v is None else IndexError)
    return model_array(v, F32, 2)
