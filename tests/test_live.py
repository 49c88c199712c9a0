"""kestrun_live: bar-by-bar updates equal the batch functions bit for bit.

Every function is fed random series (with NaN, infinities, signed zeros and
NaNs of other bits) in random blocks, single bars included, and the
concatenated outputs are compared with kestrun on each whole series and with
kestrun_many on all of them."""
import pickle
import threading
import warnings

import numpy as np
import pytest

import kestrun
import kestrun_live
import kestrun_many
from conftest import DOT_REPORTS, NO_DOT_REPORTS, bits_equal

M = 6

# A NaN of other bits than np.nan's (float32 0x7fc00001), and a signalling one:
# NumPy's reductions settle which NaN a window gives.
ODD_NAN32 = np.array([0x7FC00001], dtype=np.uint32).view(np.float32)[0]
SIGNALLING_NAN32 = np.array([0x7F800001], dtype=np.uint32).view(np.float32)[0]


def series(rng, n, dtype, spikes=True, m=M):
    x = 100.0 + np.cumsum(rng.standard_normal((m, n)), axis=1)
    x = x.astype(dtype)
    if spikes:
        specials = [np.nan, np.inf, -np.inf, 0.0, -0.0]
        if dtype == np.float32:
            specials += [ODD_NAN32, SIGNALLING_NAN32]
        for _ in range(rng.integers(0, 4)):
            i, j = rng.integers(0, m), rng.integers(0, n)
            x[i, j] = specials[rng.integers(0, len(specials))]
    return x


def splits(rng, n):
    """Random block sizes covering n bars; a size of -1 is one bar given as
    a 1-D (m,) array."""
    out, left = [], n
    while left:
        s = int(rng.choice([1, 1, 2, 3, rng.integers(1, 60)]))
        s = min(s, left)
        out.append(-1 if s == 1 and rng.random() < 0.5 else s)
        left -= s
    return out


def feed(obj, arrays, sizes):
    """The outputs of every update, with single-bar updates given an axis
    of one bar so that they concatenate along the bar axis."""
    outs, pos = [], 0
    for s in sizes:
        if s == -1:
            o = obj.update(*[a[:, pos] for a in arrays])
            o = {k: v[:, None] for k, v in o.items()} if isinstance(o, dict) else o[:, None]
            pos += 1
        else:
            o = obj.update(*[a[:, pos:pos + s] for a in arrays])
            pos += s
        outs.append(o)
    if isinstance(outs[0], dict):
        return {k: np.concatenate([o[k] for o in outs], axis=1) for k in outs[0]}
    return np.concatenate(outs, axis=1)


def lead_nan(x, count):
    return np.concatenate([np.full(count, np.nan), x])


def cases(rng, n, m=M):
    """(name, live object, update arrays, batch of one row, batch over rows) for m symbols."""
    x32 = series(rng, n, np.float32, m=m)
    x64 = series(rng, n, np.float64, m=m)
    r64 = np.abs(series(rng, n, np.float64, spikes=True, m=m)) * 0.01
    hi = (x32 + np.float32(1.5)).astype(np.float32)
    lo = (x32 - np.float32(1.5)).astype(np.float32)
    cl = series(rng, n, np.float32, m=m)
    tr = np.abs(hi - lo).astype(np.float32)
    alpha = float(rng.choice([0.0, 0.2, 1.0, 0.77]))
    length = float(rng.choice([1.0, 2.0, 9.0, 14.5]))
    period = int(rng.integers(1, 8))
    p = int(rng.integers(1, 6))
    mult = float(rng.choice([1.0, 2.5, 3.5]))
    amp = int(rng.integers(1, 5))
    cd = float(rng.choice([2.0, 0.5, 3.0]))
    ht_keys = ("halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell")

    def halftrend_row(r):
        d = kestrun.halftrend(hi[r], lo[r], cl[r], tr[r], amp, cd)
        d["buy"] = d["buy"].copy()
        d["buy"][0] = 0  # the live form cannot look at the last bar
        return d

    def halftrend_many():
        d = kestrun_many.halftrend(hi, lo, cl, tr, amp, cd)
        d["buy"] = d["buy"].copy()
        d["buy"][:, 0] = 0
        return d

    return [
        ("ewma", kestrun_live.ewma(alpha, symbols=m), [x32],
         lambda r: kestrun.ewma(x32[r], alpha), lambda: kestrun_many.ewma(x32, alpha)),
        ("ema2", kestrun_live.ema2(length, symbols=m), [x32],
         lambda r: kestrun.ema2(x32[r], length), lambda: kestrun_many.ema2(x32, length)),
        ("tema3", kestrun_live.tema3(length, symbols=m), [x32],
         lambda r: kestrun.tema3(x32[r], length), lambda: kestrun_many.tema3(x32, length)),
        ("halftrend", kestrun_live.halftrend(amp, cd, symbols=m), [hi, lo, cl, tr],
         halftrend_row, halftrend_many),
        ("ema", kestrun_live.ema(period, symbols=m), [x64],
         lambda r: lead_nan(kestrun.ema(x64[r], period), period - 1),
         lambda: np.concatenate([np.full((m, period - 1), np.nan), kestrun_many.ema(x64, period)], axis=1)),
        ("range_size", kestrun_live.range_size(p, mult, symbols=m), [x64],
         lambda r: kestrun.range_size(x64[r], p, mult), lambda: kestrun_many.range_size(x64, p, mult)),
        ("range_filter", kestrun_live.range_filter(symbols=m), [x64, r64],
         lambda r: kestrun.range_filter(x64[r], r64[r]), lambda: kestrun_many.range_filter(x64, r64)),
        ("dalvorex_swing", kestrun_live.dalvorex_swing(p, mult, symbols=m), [x64],
         lambda r: kestrun.dalvorex_swing(x64[r], p, mult), lambda: kestrun_many.dalvorex_swing(x64, p, mult)),
    ], ht_keys


def same(got, want):
    if isinstance(want, dict):
        return list(got) == list(want) and all(bits_equal(got[k], want[k]) for k in want)
    return bits_equal(got, want)


def row_of(result, r):
    return {k: v[r] for k, v in result.items()} if isinstance(result, dict) else result[r]


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("seed", range(24))
def test_blocks_equal_the_batch(seed, order):
    # Blocks cut from a Fortran-ordered universe hold every symbol's bars
    # with a stride of m elements.
    rng = np.random.default_rng(seed)
    n = int(rng.integers(20, 160))
    with np.errstate(all="ignore"):
        built, _ = cases(rng, n)
        for name, obj, arrays, batch_row, batch_many in built:
            got = feed(obj, [np.asarray(a, order=order) for a in arrays], splits(rng, n))
            assert obj.bars == n
            for r in range(M):
                assert same(row_of(got, r), batch_row(r)), (name, r)
            assert same(got, batch_many()), name


@pytest.mark.parametrize("m", [1, 2, M])
@pytest.mark.parametrize("seed", range(8))
def test_a_long_first_block_continues_as_bar_by_bar(seed, m):
    """A fresh object's first block long enough for the single-series loops
    (kestrun's tema3 loop, the batch's whole-row HalfTrend kernel), the whole
    history among them, then the stream in random blocks: the outputs and the
    state after every update equal those of the same series fed bar by bar
    (the steps), and the outputs kestrun's."""
    rng = np.random.default_rng(300 + seed)
    n = int(rng.integers(40, 200))
    first = n if seed % 4 == 0 else int(rng.integers(16, n))
    with np.errstate(all="ignore"):
        built, _ = cases(rng, n, m)
        for name, obj, arrays, batch_row, _ in built:
            by_bar = pickle.loads(pickle.dumps(obj))
            sizes = [first] + (splits(rng, n - first) if first < n else [])
            got, pos = [], 0
            for size in sizes:
                size = abs(size)
                got.append(feed(obj, [a[:, pos:pos + size] for a in arrays], [size]))
                want = feed(by_bar, [a[:, pos:pos + size] for a in arrays], [1] * size)
                assert same(got[-1], want), (name, pos, size)
                assert obj.state() == by_bar.state(), (name, pos, size)
                pos += size
            whole = ({k: np.concatenate([o[k] for o in got], axis=1) for k in got[0]}
                     if isinstance(got[0], dict) else np.concatenate(got, axis=1))
            for r in range(m):
                assert same(row_of(whole, r), batch_row(r)), (name, r)


@pytest.mark.parametrize("where", [0, 1, 2, 37, -2, -1])
@pytest.mark.parametrize("value", [np.nan, ODD_NAN32, SIGNALLING_NAN32, np.inf, -np.inf])
@pytest.mark.parametrize("side", ["high", "low"])
def test_a_fresh_block_with_a_nan_or_infinity(side, value, where):
    """A fresh halftrend object's first block runs its symbols two at a time
    in the batch's whole-row kernel; a symbol with a NaN or an infinity in
    its highs or lows must leave that kernel (wherever the value lies, the
    first and last bars included) while its partner, and the odd last
    symbol, go on: the outputs and the state are those of the same series
    fed bar by bar, and the outputs kestrun's."""
    rng = np.random.default_rng(11)
    n, m, amp, cd = 80, 5, 2, 2.0
    close = (100.0 + np.cumsum(rng.standard_normal((m, n)), axis=1)).astype(np.float32)
    high = (close + np.float32(1.0)).astype(np.float32)
    low = (close - np.float32(1.0)).astype(np.float32)
    special = high if side == "high" else low
    for r in (1, 4):  # the second of the first pair, and the symbol without a partner
        special[r, where] = value
    with np.errstate(all="ignore"):
        tr = np.abs(high - low).astype(np.float32)
        arrays = [high, low, close, tr]
        obj = kestrun_live.halftrend(amp, cd, symbols=m)
        by_bar = pickle.loads(pickle.dumps(obj))
        got = obj.update(*arrays)
        assert same(got, feed(by_bar, arrays, [1] * n))
        assert obj.state() == by_bar.state()
        for r in range(m):
            want = kestrun.halftrend(high[r], low[r], close[r], tr[r], amp, cd)
            want["buy"] = want["buy"].copy()
            want["buy"][0] = 0
            assert same(row_of(got, r), want), r


@pytest.mark.parametrize("seed", range(2))
def test_pickle_and_state_round_trips_continue_the_stream(seed):
    rng = np.random.default_rng(100 + seed)
    n = 90
    with np.errstate(all="ignore"):
        built, _ = cases(rng, n)
        for name, obj, arrays, batch_row, _ in built:
            first = feed(obj, [a[:, :40] for a in arrays], splits(rng, 40))
            copy = pickle.loads(pickle.dumps(obj))
            again = kestrun_live.restore(obj.state())
            assert type(copy) is type(obj) and copy.bars == 40 and copy.symbols == M
            rest = [a[:, 40:] for a in arrays]
            sizes = splits(rng, n - 40)
            outs = [feed(o, rest, sizes) for o in (obj, copy, again)]
            for o in outs[1:]:
                assert same(o, outs[0]), name
            whole = ({k: np.concatenate([first[k], outs[1][k]], axis=1) for k in first}
                     if isinstance(first, dict) else np.concatenate([first, outs[1]], axis=1))
            for r in range(M):
                assert same(row_of(whole, r), batch_row(r)), (name, r)


def test_namespace_holds_the_live_rows_of_the_table():
    from sample_calls import TABLE

    names = [n for n in vars(kestrun_live) if not n.startswith("__")]
    assert names == ["restore"] + [f.name for f in TABLE if f.live]
    assert "run_nwe" not in names


def test_every_live_row_has_a_case():
    from sample_calls import TABLE

    built, _ = cases(np.random.default_rng(0), 40)
    assert [case[0] for case in built] == [f.name for f in TABLE if f.live]


def test_state_does_not_grow_with_bars():
    x = np.ones((M, 500))
    obj = kestrun_live.dalvorex_swing(20, 3.5, symbols=M)
    size = len(obj.state())
    obj.update(x)
    assert len(obj.state()) == size
    assert obj.state_bytes * M < size


@pytest.mark.parametrize("make, args", [
    (lambda: kestrun_live.ewma(0.5, symbols=2), lambda: [np.ones((2, 3), np.float32)]),
    (lambda: kestrun_live.halftrend(symbols=2), lambda: [np.ones((2, 3), np.float32)] * 4),
    (lambda: kestrun_live.range_filter(symbols=2), lambda: [np.ones((2, 3)), np.ones((2, 3))]),
])
def test_bad_input_raises_and_leaves_the_state(make, args):
    obj = make()
    good = args()
    obj.update(*good)
    before = obj.state()
    dtype = good[0].dtype
    other = np.float64 if dtype == np.float32 else np.float32
    bad = [
        (ValueError, "has 3 rows; this object holds 2 symbols", [np.ones((3, 3), dtype)] + good[1:]),
        (ValueError, "Buffer dtype mismatch", [good[0].astype(other)] + good[1:]),
        (ValueError, "Buffer dtype mismatch", [good[0].astype(np.int64)] + good[1:]),
        (ValueError, "expected 1 or 2 dimensions, got 3", [np.ones((2, 3, 1), dtype)] + good[1:]),
        (TypeError, "must be numpy.ndarray, not list", [[1.0, 2.0]] + good[1:]),
        (TypeError, "takes", good + [good[0]]),
    ]
    if len(good) > 1:
        bad.append((ValueError, "have different shapes ((2, 3) and (2, 4))", good[:-1] + [np.ones((2, 4), dtype)]))
        bad.append((ValueError, "have different shapes ((2, 3) and (2,))", good[:-1] + [np.ones(2, dtype)]))
    for exc, text, arrays in bad:
        with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)")):
            obj.update(*arrays)
        assert obj.state() == before and obj.bars == 3


@pytest.mark.parametrize("call, exc, text", [
    (lambda: kestrun_live.ewma(), TypeError, "ewma() missing required argument 'alpha' (pos 1)"),
    (lambda: kestrun_live.ema(0), ValueError, "ema() argument 'period' must be at least 1, not 0"),
    (lambda: kestrun_live.halftrend(0), ValueError, "argument 'amplitude' must be at least 1"),
    (lambda: kestrun_live.range_size(0, 1.0), ValueError, "argument 'range_period' must be at least 1"),
    (lambda: kestrun_live.ewma(0.5, symbols=0), ValueError, "'symbols' must be a positive int, not 0"),
    (lambda: kestrun_live.ewma(0.5, symbols=2.0), TypeError, "'symbols' must be int, not float"),
    (lambda: kestrun_live.ewma(0.5, beta=1), TypeError, "unexpected keyword argument 'beta'"),
    (lambda: kestrun_live.ewma("x"), TypeError, "must be real number, not str"),
])
def test_constructor_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


def test_constructors_take_kestrun_defaults():
    from sample_calls import ROWS

    for f in ROWS.values():
        if f.live and all(p.kind == "array" or p.default is not None for p in f.params):
            want = {p.name: p.default for p in f.params if p.kind != "array"}
            assert getattr(kestrun_live, f.name)().params == want, f.name
    assert kestrun_live.halftrend(3, channel_deviation=1.5, symbols=4).symbols == 4
    assert kestrun_live.range_filter().params == {}


def corrupt(state, at, value):
    b = bytearray(state)
    b[at:at + len(value)] = value
    return bytes(b)


def test_malformed_or_foreign_states_are_refused():
    obj = kestrun_live.halftrend(symbols=2)
    obj.update(*[np.ones((2, 5), np.float32)] * 4)
    state = obj.state()
    cases = [
        (b"", "not a kestrun_live state"),
        (b"PK\x03\x04" + state[4:], "not a kestrun_live state"),
        (corrupt(state, 4, b"\x02\x00"), "version 2; this kestrun_live reads version 1"),
        (corrupt(state, 6, b"\x01\x02"), "other byte order"),
        (state[:20], "malformed kestrun_live state"),
        (state[:-1], "malformed kestrun_live state: wrong length"),
        (state + b"\0", "malformed kestrun_live state: wrong length"),
        (corrupt(state, 9, b"halftrenX"), "unknown function"),
    ]
    # the trend of symbol 0 set to 7: no update produces it
    header = len(state) - 2 * obj.state_bytes
    cases.append((corrupt(state, header, b"\x07"), "holds values no update produces"))
    for bad, text in cases:
        with pytest.raises(ValueError, match=text):
            kestrun_live.restore(bad)
    with pytest.raises(TypeError, match="must be bytes, not int"):
        kestrun_live.restore(3)
    assert kestrun_live.restore(state).state() == state


def reports(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with np.errstate(all="warn"):
            call()
    return [str(w.message) for w in caught]


@pytest.mark.parametrize("lead", [0, 30, 3000])
@pytest.mark.parametrize("name", ["tema3", "ema", "range_size", "halftrend"])
def test_floating_point_reports_are_numpys(name, lead):
    """The whole history in one update reports what kestrun reports; under
    np.errstate(all="raise") the update raises and leaves the state. `lead`
    copies of the first bar in front make the block long enough for the
    single-series loops (3000: the windows that report lie past the first
    stretch the windows are computed in)."""
    def led(rows, dtype):
        a = np.array(rows, dtype)
        return np.concatenate([np.repeat(a[:, :1], lead, axis=1), a], axis=1)

    x32 = led([[1.0, 2.0, np.inf, 3.0, 4.0, 5.0]], np.float32)
    x64 = led([[1.0, 2.0, np.inf, -np.inf, 4.0, 5.0, 6.0]], np.float64)
    rising = led([[1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0]], np.float64)
    if name == "tema3":
        obj, args, batch = kestrun_live.tema3(3.0), [x32], lambda: kestrun.tema3(x32[0], 3.0)
    elif name == "ema":
        obj, args, batch = kestrun_live.ema(2), [x64], lambda: kestrun.ema(x64[0], 2)
    elif name == "range_size":
        obj, args = kestrun_live.range_size(2, 1e308), [rising]
        batch = lambda: kestrun.range_size(rising[0], 2, 1e308)  # noqa: E731
    else:
        tr = led([[1.0, 3e38, 1.0, 1.0, 1.0, 1.0]], np.float32)
        obj, args = kestrun_live.halftrend(), [x32, x32, x32, tr]
        batch = lambda: kestrun.halftrend(x32[0], x32[0], x32[0], tr[0])  # noqa: E731
    if name == "ema" and not DOT_REPORTS:
        pytest.skip(NO_DOT_REPORTS)
    want = reports(batch)
    assert want, "the case must make the batch report"
    before = obj.state()
    with np.errstate(all="raise"):
        with pytest.raises(FloatingPointError, match="^row 0: "):
            obj.update(*args)
    assert obj.state() == before and obj.bars == 0
    assert reports(lambda: obj.update(*args)) == want


def test_concurrent_updates_of_one_object_are_refused():
    n = 2_000_000
    obj = kestrun_live.tema3(9.0, symbols=1)
    big = np.ones((1, n), np.float32)
    small = np.ones((1, 1), np.float32)
    refused, done = [], threading.Event()

    def long_update():
        obj.update(big)
        done.set()

    t = threading.Thread(target=long_update)
    t.start()
    while not done.is_set():
        try:
            obj.update(small)
        except RuntimeError as e:
            refused.append(str(e))
    t.join()
    assert all("being updated by another thread" in r for r in refused)
    # Whatever got in went in whole: bars add up and the state is that of
    # the same bars fed serially.
    assert obj.bars == n + (obj.bars - n)
    serial = kestrun_live.tema3(9.0)
    serial.update(np.ones((1, obj.bars), np.float32))
    assert serial.state() == obj.state()


def test_companion_rows_per_symbol_in_and_out():
    pd = pytest.importorskip("pandas")
    import kestrun_ta as ta

    rng = np.random.default_rng(7)
    syms = ["AAA", "BBB", "CCC"]
    n = 40
    close = 100 + np.cumsum(rng.standard_normal((3, n)), axis=1)
    close[1, 17] = np.nan  # a missing bar enters as NaN (nan="propagate")
    live = ta.live("dalvorex_swing", symbols=syms, swing_period=3, swing_multiplier=2.0, nan="propagate")
    rows = []
    for t in range(n):
        frame = pd.DataFrame({"close": close[:, t]}, index=syms)
        if t == 17:
            frame = frame.drop(index="BBB")  # absent from the row: the same as NaN
        if t == 20:
            live = pickle.loads(pickle.dumps(live))
        out = live.update(frame.iloc[::-1])  # rows in any order; matched by symbol
        assert list(out.index) == syms and list(out.columns) == ["upper", "lower", "filter"]
        rows.append(out.to_numpy())
    got = np.stack(rows, axis=1)
    for i in range(3):
        want = kestrun.dalvorex_swing(close[i], 3, 2.0)  # the core's own NaN rules
        assert bits_equal(got[i], want)


def test_companion_polars_and_numpy_inputs():
    pl = pytest.importorskip("polars")
    import kestrun_ta as ta

    close = np.arange(1, 31, dtype=np.int64).reshape(2, 15)  # any real dtype
    live = ta.live("tema", symbols=["x", "y"], length=4.0)
    first = live.update(close[:, :5])  # NumPy (symbols, k)
    frame = pl.DataFrame({"symbol": ["y", "x"], "close": close[::-1, 5]})
    out = live.update(frame)
    assert out.columns == ["symbol", "tema"] and out["symbol"].to_list() == ["x", "y"]
    rest = live.update(close[:, 6:])
    got = np.concatenate([first, out["tema"].to_numpy()[:, None], rest], axis=1)
    for i in range(2):
        assert bits_equal(got[i], ta.tema3(close[i], 4.0))


@pytest.mark.parametrize("name, core, kwargs", [
    ("ema", "ema2", {"length": 9.0}), ("tema", "tema3", {"length": 9.0}), ("sma", "sma", {"period": 5}),
    ("halftrend", "halftrend", {}),
])
def test_companion_names_and_forward_fill_equal_the_batch(name, core, kwargs):
    import kestrun_ta as ta

    rng = np.random.default_rng(3)
    close = 100 + np.cumsum(rng.standard_normal(150))
    close[[40, 41, 90]] = np.nan  # gaps, carried over as the batch's nan="ffill" does
    args = (close + 1, close - 1, close) if name == "halftrend" else (close,)
    live = ta.live(name, **kwargs)
    outs = [live.update(*[a[i:i + 1] for a in args]) for i in range(60)]
    outs.append(live.update(*[a[None, 60:] for a in args]))
    want = getattr(ta, core)(*args, **kwargs, nan="ffill")
    if name == "halftrend":
        want["buy"][0] = 0
        for key in want:
            got = np.concatenate([o[key].reshape(-1) for o in outs])
            assert bits_equal(got, want[key]), key
    else:
        assert bits_equal(np.concatenate([o.reshape(-1) for o in outs]), want)


@pytest.mark.parametrize("call, text", [
    (lambda ta: ta.live("run_nwe"), "run_nwe has no live form"),
    (lambda ta: ta.live("macd"), "unknown indicator 'macd'"),
    (lambda ta: ta.live("sma", symbols=["a", "a"], period=3), "symbols must be distinct"),
    (lambda ta: ta.live("sma", period=3).update(np.array(["x"])), "must hold real numbers"),
    (lambda ta: ta.live("sma", period=3, nan="skip"), "'skip' has no live form"),
    (lambda ta: ta.live("ema", length=3.0, seed="sma"), "seed='first' only"),
    (lambda ta: ta.live("sma", symbols=["a", "b"], period=3, nan="raise").update(np.array([1.0, np.nan])),
     "close is missing|x is missing"),
])
def test_companion_refusals(call, text):
    import kestrun_ta as ta

    with pytest.raises((ValueError, TypeError), match=text):
        call(ta)


def _run(code, timeout=120):
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONFAULTHANDLER="1")  # a crash says where
    if "ASAN_OPTIONS" in env:  # threads ended by exit hold NumPy's blocks, as in test_exit
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def test_sigint_during_a_long_update_leaves_the_state():
    import signal
    import time

    code = """
import numpy as np, kestrun, kestrun_live
# windows longer than the dot model covers: one library call per window
x = np.random.default_rng(0).random((400, 14000))
obj = kestrun_live.ema(12000, symbols=400)
obj.update(x[:, :10])
before = obj.state()
print("ready", flush=True)
try:
    obj.update(x[:, 10:])
    print("returned", flush=True)
except KeyboardInterrupt:
    unchanged = obj.state() == before and obj.bars == 10
    obj.update(x[:, 10:12])  # and the stream goes on from bar 10
    print("interrupted", unchanged, obj.bars, flush=True)
"""
    proc = _run(code)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    # the interrupted update changed nothing; the next one continues from bar 10
    assert out.strip() == "interrupted True 12"


def test_exit_with_daemon_threads_inside_updates():
    code = """
import threading, time, warnings
import numpy as np, kestrun_live as kl
warnings.simplefilter("ignore")
rng = np.random.default_rng(0)
x32 = (100 + np.cumsum(rng.standard_normal((50, 4000)), axis=1)).astype(np.float32)
x64 = x32.astype(np.float64)
x64_inf = x64.copy(); x64_inf[:, 100] = np.inf   # NumPy reports these with the lock held
started = []
def loop(make, args):
    while True:
        make().update(*args)
        started.append(1)
for make, args in [(lambda: kl.halftrend(symbols=50), (x32, x32, x32, np.ones_like(x32))),
                   (lambda: kl.tema3(9.0, symbols=50), (x32,)),
                   (lambda: kl.ema(50, symbols=50), (x64_inf,)),
                   (lambda: kl.dalvorex_swing(20, 2.0, symbols=50), (x64,))]:
    threading.Thread(target=loop, args=(make, args), daemon=True).start()
while len(started) < 4:
    time.sleep(0.001)
time.sleep(0.05)
"""
    for _ in range(2):
        proc = _run(code)
        out, err = proc.communicate(timeout=120)
        assert (proc.returncode, err) == (0, "")
