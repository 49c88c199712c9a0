import numpy as np
import pytest


def bits_equal(a, b):
    """Arrays equal bit for bit (dtype, shape and every bit of every element)."""
    a = np.asarray(a)
    b = np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    a = np.ascontiguousarray(a)
    b = np.ascontiguousarray(b)
    return a.tobytes() == b.tobytes()


def same_values(a, b):
    """Arrays equal with NaN equal to NaN, whatever its payload."""
    a = np.asarray(a)
    b = np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


@pytest.fixture
def kestrun_fresh():
    """The module, with every rebound attribute restored after the test."""
    import kestrun

    saved = dict(vars(kestrun))
    yield kestrun
    for k in list(vars(kestrun)):
        if k not in saved:
            delattr(kestrun, k)
    for k, v in saved.items():
        setattr(kestrun, k, v)


# ---- resident memory per test ------------------------------------------------
# The suite must fit a laptop: the summary names the tests that raised the
# process's resident high-water mark (and that of the largest subprocess a
# test waited for), so that a test which needs gigabytes is found by name.

_rss_growth = []


def _max_rss():
    import resource

    # ru_maxrss is in KiB on Linux.
    return (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
            resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    before = _max_rss()
    yield
    after = _max_rss()
    # A subprocess starts as a fork of this process and counts its size at
    # the fork, so only a subprocess that grew beyond this process is named.
    child = after[1] if after[1] > before[1] and after[1] > after[0] else 0
    if after[0] > before[0] or child:
        _rss_growth.append((item.nodeid, after[0] - before[0], child))


def pytest_terminal_summary(terminalreporter):
    own, child = _max_rss()
    tr = terminalreporter
    tr.write_sep("-", "resident memory")
    tr.write_line(f"peak resident memory: {own / 2**20:.0f} MiB in the test process, "
                  f"{child / 2**20:.0f} MiB in the largest subprocess (which counts this process's size "
                  f"when it was forked)")
    biggest = sorted(_rss_growth, key=lambda g: max(g[1], g[2]), reverse=True)[:5]
    for nodeid, grew, child_peak in biggest:
        if grew >= 2**24 or child_peak >= 2**27:
            tr.write_line(f"  {nodeid}: peak +{grew / 2**20:.0f} MiB"
                          + (f", subprocess peak {child_peak / 2**20:.0f} MiB" if child_peak else ""))
