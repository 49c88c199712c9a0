"""kestrun_many's lock-step groups: every row equals kestrun's call on it, for
each instruction set the processor runs (chosen with KESTRUN_MANY_SIMD in a
fresh interpreter), rows of different lengths and layouts, NaNs of several
payloads, infinities and signed zeros included."""
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import bits_equal

WIDTHS = ["none", "sse2", "avx2", "avx512"]
HERE = os.path.dirname(os.path.abspath(__file__))


def f32(bits):
    return np.array([bits], np.uint32).view(np.float32)[0]


SPECIALS = [f32(0x7FC00000), f32(0xFFC00000), f32(0x7FC00123), f32(0x7F800001), np.inf, -np.inf,
            np.float32(0.0), np.float32(-0.0), f32(0x00000003), np.float32(3e38), np.float32(-3e38)]


def walk(rng, n, special=0.0):
    x = (100 + np.cumsum(rng.standard_normal(n))).astype(np.float32)
    if special:
        hit = np.flatnonzero(rng.random(n) < special)
        x[hit] = np.array(SPECIALS, np.float32)[rng.integers(0, len(SPECIALS), hit.size)]
    return x


def misaligned(a):
    """The same values through a float32 view at an odd byte address."""
    buf = np.zeros(a.nbytes + 1, np.uint8)
    buf[1:] = a.view(np.uint8)
    return np.frombuffer(buf.data, np.float32, count=a.size, offset=1)


def universes(seed=0):
    """(name, rows) pairs: 2-D arrays and lists of 1-D arrays of many lengths."""
    rng = np.random.default_rng(seed)
    # block edges of the lanes (128 and 64 bars), empty and one-bar rows
    lengths = [0, 1, 2, 3, 63, 64, 65, 127, 128, 129, 300, 700]
    ragged = [walk(rng, int(rng.choice(lengths)), special=0.01 * (k % 3)) for k in range(45)]
    flat = np.stack([walk(rng, 400) for _ in range(37)])
    special = flat.copy()
    special[::3] = np.stack([walk(rng, 400, special=0.02) for _ in range(len(special[::3]))])
    special[5, 7] = -0.0
    special[6, :] = 0.0
    special[7, 100] = f32(0x7FC00123)
    wide = np.stack([walk(rng, 1200) for _ in range(3)])
    layouts = [
        ("ragged", ragged),
        ("2d", flat),
        ("2d_specials", special),
        ("strided", wide[:, ::3]),
        ("reversed", flat[:, ::-1]),
        ("fortran", np.asfortranarray(flat)),
        ("mixed_views", [flat[0], wide[0, ::2], flat[1, ::-1], misaligned(flat[2]), special[3]] * 5),
    ]
    return layouts


def halftrend_inputs(rows, rng):
    """high, low, close, tr over the same bars as `rows`."""
    def one(h):
        h = np.ascontiguousarray(h)
        low = (h - rng.random(h.size, np.float32)).astype(np.float32)
        close = (low + rng.random(h.size, np.float32) * (h - low)).astype(np.float32)
        return h, low, close, (h - low).astype(np.float32)
    if isinstance(rows, np.ndarray):
        parts = [one(r) for r in rows]
        return [np.stack([p[k] for p in parts]) if len(parts) else rows for k in range(4)]
    parts = [one(r) for r in rows]
    return [[p[k] for p in parts] for k in range(4)]


def compare(name, arrays, scalars, threads):
    import kestrun
    import kestrun_many
    m = len(arrays[0])
    want = [getattr(kestrun, name)(*[a[i] for a in arrays], *scalars) for i in range(m)]
    got = getattr(kestrun_many, name)(*arrays, *scalars, threads=threads)
    for i in range(m):
        if isinstance(got, dict):
            have = {k: v[i] for k, v in got.items()}
        else:
            have = got[i]
        if isinstance(want[i], dict):
            assert list(have) == list(want[i])
            for k in want[i]:
                assert bits_equal(have[k], want[i][k]), (name, scalars, i, k)
        else:
            assert bits_equal(have, want[i]), (name, scalars, i)


def compare_warnings(name, rows, scalars):
    """The warnings of the batch call are those of the loop of kestrun calls,
    row by row: the lanes leave exactly the rows NumPy would warn about to
    kestrun (an infinite or signalling-NaN sample, an overflowing result),
    and settle the rest, quiet NaNs included."""
    import kestrun
    import kestrun_many
    from helpers import recorded
    want, want_warnings = recorded(lambda: [getattr(kestrun, name)(r, *scalars) for r in rows])
    got, got_warnings = recorded(lambda: getattr(kestrun_many, name)(rows, *scalars, threads=1))
    assert got_warnings == want_warnings, (name, scalars)
    assert all(bits_equal(g, w) for g, w in zip(got, want))


def event_rows(rng):
    """Rows of several lengths with one special value each (or none), placed
    at the start, in the middle or at the end of the row."""
    rows = []
    for n in (1, 2, 5, 64, 129, 300):
        for special in [None, *SPECIALS]:
            for at in {0, n // 2, n - 1}:
                x = walk(rng, n)
                if special is not None:
                    x[at] = special
                rows.append(x)
    return rows


def halftrend_block_edges(rng):
    """halftrend's inputs over rows whose 512-bar blocks end at, just before
    and just after their last bar (the rules of a block also make the next
    block's averages), with special values of close, high and tr at the
    blocks' last and first bars, as 2-D rows, strided rows and columns."""
    cases = []
    for n in (510, 511, 512, 513, 514, 515, 1023, 1024, 1025, 1026, 1537):
        wide = np.stack([walk(rng, 2 * n) for _ in range(7)])
        high, low, close, tr = halftrend_inputs(wide, rng)
        for k, at in enumerate((511, 512, 1023, 1024, 2 * n - 1, 2 * n - 2, 2 * n - 3)):
            if at < 2 * n:
                close[k, at] = SPECIALS[(k + n) % len(SPECIALS)]
        for a, r, at, v in ((high, 1, 1022, f32(0x00000003)), (tr, 2, 1024, -0.0), (tr, 3, 1022, f32(0x00000005)),
                            (high, 4, 511, -0.0)):
            a[r, min(at, 2 * n - 1)] = v
        full = [a[:, :n] for a in (high, low, close, tr)]
        cases.append(full)
        cases.append([a[:, ::2] for a in (high, low, close, tr)])
        cases.append([np.asfortranarray(a) for a in full])
    return cases


def check_all():
    """Run in a fresh interpreter with KESTRUN_MANY_SIMD set."""
    import warnings
    warnings.simplefilter("ignore")  # rows NumPy warns about take kestrun's own path
    rng = np.random.default_rng(5)
    rows = event_rows(rng)
    for length in (10.0, 1.0, float("inf")):
        compare_warnings("tema3", rows, (length,))
        compare_warnings("tema3", rows[::-1], (length,))
    for layout, rows in universes():
        for threads in (1, 3):
            for alpha in (0.3, 1.0, 0.0, -0.5, 1.5, float("nan")):
                compare("ewma", [rows], (alpha,), threads)
            for length in (10.0, 1.0, 4.0, float("inf"), float("nan")):
                compare("ema2", [rows], (length,), threads)
                compare("tema3", [rows], (length,), threads)
        if layout in ("ragged", "mixed_views"):
            rows = [r for r in rows if r.size >= 33]
        ht = halftrend_inputs(rows, rng)
        for amplitude, cd in ((2, 2.0), (1, 0.5), (5, 0.0), (32, 2.0), (33, 1.0)):
            compare("halftrend", ht, (amplitude, cd), 2)
    # tema3's lanes run each time block in a lead-in, a main loop and a
    # lead-out: rows whose last block holds 1, 2, 3 or 4 bars (blocks of 64,
    # 128 and 256 bars), or whose only block starts with the seed bar, in
    # groups of one to four vectors.
    for n in (4, 5, 65, 66, 67, 130, 131, 257, 258, 259):
        for m in (16, 19, 6):
            rows = np.stack([walk(rng, n, special=0.01 * (m == 6)) for _ in range(m)])
            for threads in (1, 3):
                for length in (10.0, 1.0, float("inf")):
                    compare("tema3", [rows], (length,), threads)
            compare("halftrend", halftrend_inputs(rows, rng), (2, 2.0), 1)
    edges = halftrend_block_edges(rng)
    for arrays in edges:
        for amplitude, cd in ((2, 2.0), (7, 0.5)):
            compare("halftrend", arrays, (amplitude, cd), 1)
        compare("halftrend", arrays, (2, 2.0), 3)
    # A universe of more than 8 MiB of inputs and results leaves the caches,
    # and its rows run one at a time (the smaller ones above run in lock-step
    # groups where the processor has AVX2): the block-edge rows of 1537 bars,
    # sixteen times over, as rows and as columns.
    beyond = [np.tile(a, (16, 1)) for a in edges[-3]]
    for arrays in (beyond, [np.asfortranarray(a) for a in beyond]):
        for threads in (1, 3):
            compare("halftrend", arrays, (2, 2.0), threads)
        compare("halftrend", arrays, (7, 0.5), 2)
    # Long rows of one length on several threads run in time segments, each
    # continuing from the averages the segment before left.
    long_rows = np.stack([walk(rng, 2 * 8192 + 300, special=0.0005 * (k % 4 == 0)) for k in range(100)])
    for threads in (2, 5):
        for length in (10.0, 1.0):
            compare("tema3", [long_rows], (length,), threads)
    print("ok")


@pytest.mark.parametrize("width", WIDTHS)
def test_every_row_equals_kestrun(width):
    env = dict(os.environ, KESTRUN_MANY_SIMD=width)
    probe = subprocess.run([sys.executable, "-c", "import kestrun_many"], env=env, capture_output=True,
                           text=True)
    if "this processor does not run" in probe.stderr:
        pytest.skip(f"this processor does not run {width}")
    assert probe.returncode == 0, probe.stderr
    done = subprocess.run([sys.executable, "-c", "import test_many_lanes as t; t.check_all()"], env=env,
                          cwd=HERE, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout == "ok\n"


@pytest.mark.parametrize("value, message", [
    ("avx3", "KESTRUN_MANY_SIMD=avx3: expected one of none, sse2, avx2, avx512"),
    ("SSE2", "KESTRUN_MANY_SIMD=SSE2: expected one of none, sse2, avx2, avx512"),
])
def test_unknown_instruction_set_fails_the_import(value, message):
    env = dict(os.environ, KESTRUN_MANY_SIMD=value)
    done = subprocess.run([sys.executable, "-c", "import kestrun_many"], env=env, capture_output=True, text=True)
    assert done.returncode != 0
    assert f"ImportError: {message}" in done.stderr


# Code for AVX2 or AVX-512 lives in functions of its own, named for their
# instruction set (the lock-step kernels, halftrend's AVX2 build, the dot
# models' AVX2 loops), which run only once the processor has been checked.
# An inline function of a shared header compiled under one of those targets
# in such a unit is a weak definition the linker may pick for every caller,
# and would then run wide instructions on any processor. The installed
# modules are stripped; the build tree that made them (the same build id)
# still names every function.
def _build_id(path):
    out = subprocess.run(["readelf", "-n", str(path)], capture_output=True, text=True).stdout
    return next((line.split()[-1] for line in out.splitlines() if "Build ID" in line), None)


def _vex_functions(path):
    out = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", str(path)], capture_output=True,
                         text=True, check=True).stdout
    wide, current = set(), None
    for line in out.splitlines():
        if line.endswith(">:") and " <" in line:
            current = line.split(" <", 1)[1][:-2]
        elif current and "\t" in line:
            mnemonic = line.split("\t")[1].split(" ")[0] if line.count("\t") >= 1 else ""
            if (mnemonic.startswith("v") and mnemonic not in ("verr", "verw")) or "%ymm" in line or "%zmm" in line:
                wide.add(current)
    return wide


@pytest.mark.parametrize("module", ["kestrun", "kestrun_many", "kestrun_live"])
def test_wide_instructions_only_in_functions_of_their_own(module):
    import importlib
    import shutil
    from pathlib import Path

    if not (shutil.which("objdump") and shutil.which("readelf")):
        pytest.skip("needs binutils")
    installed = Path(importlib.import_module(module).__file__)
    build = Path(__file__).resolve().parents[1] / "build"
    want = _build_id(installed)
    tree = [p for p in build.glob(f"*/{installed.name}") if want and _build_id(p) == want]
    if not tree:
        pytest.skip("no build tree of the installed module")
    stray = sorted(f for f in _vex_functions(tree[0]) if "avx" not in f)
    assert stray == []
