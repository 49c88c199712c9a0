"""The benchmark contenders that claim kestrun's numbers produce them, bit for
bit: the numba loops of benchmarks/numba_peers.py and the bare C++ loops of
benchmarks/bare (built with CMake on first use). Peers that round otherwise
(running sums, float64 libraries) are timed only."""
import sys
from pathlib import Path

import numpy as np
import pytest

import kestrun
from conftest import bits_equal
from helpers import walk
from sample_calls import FixedSearch

pytest.importorskip("numba")
pytest.importorskip("talib")
pytest.importorskip("polars")
pytest.importorskip("pandas")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))
import numba_peers as nb  # noqa: E402
import peers  # noqa: E402

sys.path.pop(0)
N = 3000


@pytest.fixture(scope="module")
def bare():
    return peers.bare()


def x32(seed=7):
    return walk(N, seed).astype(np.float32)


@pytest.mark.parametrize("name, peer, expected", [
    ("ewma", lambda x: nb.ewma(x, 0.1), lambda x: kestrun.ewma(x, 0.1)),
    ("ema2", lambda x: nb.ema2(x, 19.0), lambda x: kestrun.ema2(x, 19.0)),
    ("tema3", lambda x: nb.tema3(x, 19.0), lambda x: kestrun.tema3(x, 19.0)),
    ("tema3 rows", lambda x: nb.tema3(np.stack([x, x[::-1].copy()]), 9.0),
     lambda x: np.stack([kestrun.tema3(x, 9.0), kestrun.tema3(x[::-1].copy(), 9.0)])),
])
def test_numba_averages(name, peer, expected):
    x = x32()
    assert bits_equal(peer(x), expected(x))


def test_numba_range_filter():
    x = walk(N, 9)
    r = kestrun.range_size(x, 20, 3.5)
    assert bits_equal(nb.range_filter(x, r), kestrun.range_filter(x, r))
    rows = np.stack([x, x + 1])
    expected = np.stack([kestrun.range_filter(x, r), kestrun.range_filter(x + 1, r)])
    assert bits_equal(nb.range_filter(rows, np.stack([r, r])), expected)


@pytest.mark.parametrize("kernel, scalar, expected", [
    ("ewma", 0.1, lambda x: kestrun.ewma(x, 0.1)),
    ("ema2", 19.0, lambda x: kestrun.ema2(x, 19.0)),
    ("tema3", 0.1, lambda x: kestrun.tema3(x, 19.0)),
    ("tema3_plain", 0.1, lambda x: kestrun.tema3(x, 19.0)),
])
def test_bare_averages(bare, kernel, scalar, expected):
    x = x32()
    out = np.empty(N, dtype=np.float32)
    getattr(bare, kernel)(x, out, scalar)
    assert bits_equal(out, expected(x))


def test_bare_range_filter(bare):
    x = walk(N, 9)
    r = kestrun.range_size(x, 20, 3.5)
    out = np.empty((3, N))
    bare.range_filter(x, r, out)
    assert bits_equal(np.ascontiguousarray(out.T), kestrun.range_filter(x, r))


@pytest.mark.parametrize("loop", ["plain", "packed"])
def test_bare_nwe_estimate(bare, kestrun_fresh, loop):
    from reference.nwe import trailing_mean

    x = np.stack([walk(300, 3), np.arange(300) / 300], axis=1).astype(np.float32)
    kestrun_fresh.GridSearchCV = FixedSearch
    got = trailing_mean(np.frombuffer(getattr(bare, f"nwe_{loop}")(x, FixedSearch.alpha), dtype=np.float32))
    assert bits_equal(got, kestrun_fresh.run_nwe(x))
