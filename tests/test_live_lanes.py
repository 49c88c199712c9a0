"""kestrun_live's ticks over many symbols: one bar of every symbol per update,
run through the lane kernels for whole vectors of symbols (each instruction
set the processor runs, chosen with KESTRUN_MANY_SIMD in a fresh
interpreter, and none), with the symbols the lanes decline (NaNs of several
payloads, infinities, signed zeros, near-overflow values) run one at a time
in the same update. Every symbol equals kestrun on its whole series; states
written before the state was held by column restore and continue."""
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import kestrun
import kestrun_live
from conftest import bits_equal, nan_kinds

WIDTHS = ["none", "sse2", "avx2", "avx512"]
HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data", "live_states_v1.npz")


def f32(bits):
    return np.array([bits], np.uint32).view(np.float32)[0]


SPECIALS = [f32(0x7FC00000), f32(0xFFC00000), f32(0x7FC00123), f32(0x7F800001), np.inf, -np.inf,
            np.float32(0.0), np.float32(-0.0), f32(0x00000003), np.float32(3e38), np.float32(-3e38)]


def universe(rng, m, n):
    """m walks of n bars; about one symbol in four gets a few specials."""
    x = (100 + np.cumsum(rng.standard_normal((m, n)), axis=1)).astype(np.float32)
    for r in np.flatnonzero(rng.random(m) < 0.25):
        hit = rng.integers(0, n, rng.integers(1, 4))
        x[r, hit] = np.array(SPECIALS, np.float32)[rng.integers(0, len(SPECIALS), hit.size)]
    return x


def tick_by_tick(obj, arrays, rng):
    """Bar 0 as a block, then one bar per update: 1-D copies, strided columns
    and (m, 1) blocks in turn, with a pickle round trip on the way."""
    n = arrays[0].shape[1]
    outs = [obj.update(*[a[:, :1] for a in arrays])]
    for j in range(1, n):
        way = rng.integers(0, 3)
        if j == n // 2:
            obj = pickle.loads(pickle.dumps(obj))
        if way == 2:
            o = obj.update(*[a[:, j:j + 1] for a in arrays])
        else:
            o = obj.update(*[(a[:, j].copy() if way == 0 else a[:, j]) for a in arrays])
            o = {k: v[:, None] for k, v in o.items()} if isinstance(o, dict) else o[:, None]
        outs.append(o)
    if isinstance(outs[0], dict):
        return {k: np.concatenate([o[k] for o in outs], axis=1) for k in outs[0]}
    return np.concatenate(outs, axis=1)


def in_blocks(obj, arrays, rng):
    """Blocks of random sizes, long ones (which run in lock-step groups)
    among them, with a pickle round trip on the way."""
    n = arrays[0].shape[1]
    outs, pos = [], 0
    while pos < n:
        size = min(n - pos, int(rng.choice([1, 3, 9, 16, 40, 77])))
        if rng.random() < 0.2:
            obj = pickle.loads(pickle.dumps(obj))
        outs.append(obj.update(*[a[:, pos:pos + size] for a in arrays]))
        pos += size
    if isinstance(outs[0], dict):
        return {k: np.concatenate([o[k] for o in outs], axis=1) for k in outs[0]}
    return np.concatenate(outs, axis=1)


def check_all():
    """Run in a fresh interpreter with KESTRUN_MANY_SIMD set."""
    rng = np.random.default_rng(11)
    with np.errstate(all="ignore"):
        for m in (37, 5):
            x = universe(rng, m, 230)
            # a symbol whose averages go infinite, then NaN, mid-stream
            x[m // 2, 100] = np.inf
            x[m // 2, 101] = -np.inf
            for length in (10.0, 1.0, 4.0, float("inf"), float("nan")):
                for name in ("ema2", "tema3"):
                    got = in_blocks(getattr(kestrun_live, name)(length, symbols=m), [x], rng)
                    for r in range(m):
                        assert bits_equal(got[r], getattr(kestrun, name)(x[r], length)), (name, length, r)
        for m in (37, 16, 64):
            n = 45
            x = universe(rng, m, n)
            for alpha in (0.3, 1.0, 0.0, 1.5, float("nan"), float("inf")):
                got = tick_by_tick(kestrun_live.ewma(alpha, symbols=m), [x], rng)
                for r in range(m):
                    assert bits_equal(got[r], kestrun.ewma(x[r], alpha)), ("ewma", alpha, r)
            for length in (10.0, 1.0, 4.0, float("inf"), float("nan")):
                for name in ("ema2", "tema3"):
                    got = tick_by_tick(getattr(kestrun_live, name)(length, symbols=m), [x], rng)
                    for r in range(m):
                        assert bits_equal(got[r], getattr(kestrun, name)(x[r], length)), (name, length, r)
            close = universe(rng, m, n)
            high = (close + np.float32(1.0)).astype(np.float32)
            low = (close - np.float32(1.0)).astype(np.float32)
            tr = np.abs(high - low).astype(np.float32)
            tr[rng.random((m, n)) < 0.01] = 0.0
            low[rng.random((m, n)) < 0.01] = np.float32(-0.0)
            for amplitude, cd in ((2, 2.0), (1, 0.5), (5, 0.0), (32, 2.0), (33, 1.0), (3, 1e-40)):
                live = kestrun_live.halftrend(amplitude, cd, symbols=m)
                got = tick_by_tick(live, [high, low, close, tr], rng)
                for r in range(m):
                    want = kestrun.halftrend(high[r], low[r], close[r], tr[r], amplitude, cd)
                    want["buy"] = want["buy"].copy()
                    want["buy"][0] = 0  # the live form cannot look at the last bar
                    # Where NaNs of several bit patterns meet in one operation, which one
                    # comes out is the compiler's operand order: NaN bits are compared only
                    # where the symbol's inputs hold one kind of NaN.
                    one_kind = len(nan_kinds(high[r], low[r], close[r], tr[r])) <= 1
                    assert bits_equal({k: v[r] for k, v in got.items()}, want, nan_bits=one_kind), \
                        ("halftrend", amplitude, cd, r)
    print("ok")


@pytest.mark.parametrize("width", WIDTHS)
def test_ticks_equal_kestrun(width):
    env = dict(os.environ, KESTRUN_MANY_SIMD=width)
    probe = subprocess.run([sys.executable, "-c", "import kestrun_live"], env=env, capture_output=True, text=True)
    if "this processor does not run" in probe.stderr:
        pytest.skip(f"this processor does not run {width}")
    assert probe.returncode == 0, probe.stderr
    done = subprocess.run([sys.executable, "-c", "import test_live_lanes as t; t.check_all()"], env=env,
                          cwd=HERE, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout == "ok\n"


def test_an_unknown_width_fails_the_import():
    env = dict(os.environ, KESTRUN_MANY_SIMD="avx3")
    done = subprocess.run([sys.executable, "-c", "import kestrun_live"], env=env, capture_output=True, text=True)
    assert done.returncode != 0
    assert "KESTRUN_MANY_SIMD=avx3: expected one of none, sse2, avx2, avx512" in done.stderr


@pytest.mark.parametrize("name", ["ewma", "ema2", "tema3", "halftrend"])
def test_states_written_by_symbol_restore_and_continue(name):
    """States saved by the version that held every symbol's record in one
    piece (25 bars of 7 symbols, a NaN and an infinity among them) give the
    same bytes back and continue as the batch."""
    data = np.load(DATA)
    state = data[name].tobytes()
    obj = kestrun_live.restore(state)
    assert obj.state() == state and obj.bars == 25 and obj.symbols == 7
    x, hi, lo, cl, tr = (data[k] for k in ("x", "hi", "lo", "cl", "tr"))
    with np.errstate(all="ignore"):
        if name == "halftrend":
            arrays = [hi, lo, cl, tr]
            batch = [kestrun.halftrend(hi[r], lo[r], cl[r], tr[r], 3, 2.0) for r in range(7)]
        else:
            arrays = [x]
            param = {"ewma": 0.3, "ema2": 9.0, "tema3": 9.0}[name]
            batch = [getattr(kestrun, name)(x[r], param) for r in range(7)]
        ticks = obj.update(*[a[:, 25] for a in arrays])
        block = obj.update(*[a[:, 26:] for a in arrays])
    for r in range(7):
        if name == "halftrend":
            for k in batch[r]:
                assert bits_equal(ticks[k][r], batch[r][k][25]), (k, r)
                assert bits_equal(block[k][r], batch[r][k][26:]), (k, r)
        else:
            assert bits_equal(ticks[r], batch[r][25]), r
            assert bits_equal(block[r], batch[r][26:]), r


def big_cases(rng, m, n):
    """(live object maker, update arrays, kestrun of row r) for every live function."""
    x32 = universe(rng, m, n)
    x64 = x32.astype(np.float64)
    r64 = np.abs(x64) * 0.01
    hi = (x32 + np.float32(1.0)).astype(np.float32)
    lo = (x32 - np.float32(1.0)).astype(np.float32)
    tr = np.abs(hi - lo).astype(np.float32)

    def halftrend_row(r):
        d = kestrun.halftrend(hi[r], lo[r], x32[r], tr[r], 3, 2.0)
        d["buy"][0] = 0  # the live form cannot look at the last bar
        return d

    return [
        (lambda: kestrun_live.ewma(0.3, symbols=m), [x32], lambda r: kestrun.ewma(x32[r], 0.3)),
        (lambda: kestrun_live.tema3(9.0, symbols=m), [x32], lambda r: kestrun.tema3(x32[r], 9.0)),
        (lambda: kestrun_live.halftrend(3, 2.0, symbols=m), [hi, lo, x32, tr], halftrend_row),
        (lambda: kestrun_live.ema(7, symbols=m), [x64],
         lambda r: np.concatenate([np.full(6, np.nan), kestrun.ema(x64[r], 7)])),
        (lambda: kestrun_live.range_size(5, 2.5, symbols=m), [x64], lambda r: kestrun.range_size(x64[r], 5, 2.5)),
        (lambda: kestrun_live.range_filter(symbols=m), [x64, r64], lambda r: kestrun.range_filter(x64[r], r64[r])),
        (lambda: kestrun_live.dalvorex_swing(5, 2.5, symbols=m), [x64],
         lambda r: kestrun.dalvorex_swing(x64[r], 5, 2.5)),
    ]


# 37 symbols are ten vectors of four (the last one short), which the lanes
# deal out in groups of uneven sizes on any thread count.
@pytest.mark.parametrize("m", [24, 37])
def test_threads_give_the_same_bits_as_one(m):
    """Blocks large enough to run on several threads: the same outputs and
    state as on one, and each symbol as kestrun's."""
    rng = np.random.default_rng(3)
    n = 3000
    with np.errstate(all="ignore"):
        for make, arrays, batch_row in big_cases(rng, m, n):
            one, many = make(), make()
            for a, b in ((0, 1000), (1000, n)):
                got1 = one.update(*[x[:, a:b] for x in arrays], threads=1)
                got = many.update(*[x[:, a:b] for x in arrays])
                assert bits_equal(got, got1)
                assert many.state() == one.state()
            for r in range(m):
                want = batch_row(r)
                if isinstance(got, dict):
                    assert bits_equal({k: v[r] for k, v in got.items()}, {k: v[1000:] for k, v in want.items()})
                else:
                    assert bits_equal(got[r], want[1000:])


@pytest.mark.parametrize("threads, exc, text", [
    ("2", TypeError, "ewma.update() argument 'threads' must be a positive int or None, not '2'"),
    (2.0, TypeError, "ewma.update() argument 'threads' must be a positive int or None, not 2.0"),
    (0, ValueError, "ewma.update() argument 'threads' must be a positive int or None, not 0"),
    (-3, ValueError, "ewma.update() argument 'threads' must be a positive int or None, not -3"),
])
def test_bad_threads_raise_and_leave_the_state(threads, exc, text):
    obj = kestrun_live.ewma(0.3, symbols=2)
    obj.update(np.ones(2, np.float32))
    before = obj.state()
    with pytest.raises(exc) as e:
        obj.update(np.ones(2, np.float32), threads=threads)
    assert str(e.value) == text
    assert obj.state() == before and obj.bars == 1
    obj.update(np.ones(2, np.float32), threads=10 ** 30)  # more than the CPUs: all of them
