"""The fused numba HalfTrend loop the benchmarks compare kestrun with
(benchmarks/numba_halftrend.py) gives kestrun's results bit for bit on price series."""
import os
import sys

import numpy as np
import pytest

import kestrun
from conftest import bits_equal
from sample_calls import bars

pytest.importorskip("numba")

BENCHMARKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "benchmarks")


@pytest.fixture(scope="module")
def peer():
    if BENCHMARKS not in sys.path:
        sys.path.insert(0, BENCHMARKS)
    import numba_halftrend

    return numba_halftrend.halftrend_numba


@pytest.mark.parametrize("amplitude, channel_deviation", [(2, 2.0), (1, 0.5), (5, 3.0)])
def test_peer_equals_kestrun(peer, amplitude, channel_deviation):
    high, low, close, tr = bars(3000, seed=amplitude)
    close = close.copy()
    close[[10, 700]] = np.nan  # a NaN close blocks a turn
    want = kestrun.halftrend(high, low, close, tr, amplitude, channel_deviation)
    got = peer(high, low, close, tr, amplitude, channel_deviation)
    assert list(got) == list(want)
    for k in want:
        assert bits_equal(got[k], want[k]), k
