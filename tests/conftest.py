import os
import re
import subprocess

import numpy as np
import pytest


# Under the sanitizer run (.ci/sanitize), LeakSanitizer checks every child
# process at its exit. Its tracer, which stops the child's threads to scan
# them, sometimes crashes ("Tracer caught signal 11"), and the child then
# exits with status 1 although it did all it was asked: its log holds that
# notice and no finding. A subprocess.run whose child ended so is run again
# (twice at most), so a test sees the child's real outcome; the notice's log
# stays, and the run prints it as a note. A log with any other line is a
# finding and is never retried.
def _sanitizer_log_prefix():
    for option in os.environ.get("ASAN_OPTIONS", "").split(":"):
        if option.startswith("log_path="):
            return option[len("log_path="):]
    return None


_TRACER_FAILURE = re.compile(r"Tracer caught signal 11: .*|==[0-9]+==LeakSanitizer has encountered a fatal error\.|"
                             r"==[0-9]+==HINT: .*")


def _only_tracer_failure(prefix, pid):
    try:
        with open(f"{prefix}.{pid}") as log:
            lines = [line for line in log.read().splitlines() if line.strip()]
    except OSError:
        return False
    return bool(lines) and all(_TRACER_FAILURE.fullmatch(line) for line in lines)


def _retry_tracer_failures(prefix):
    started = []

    class Popen(subprocess.Popen):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            started.append(self.pid)

    real_run = subprocess.run

    def run(*args, **kwargs):
        for _ in range(2):
            started.clear()
            try:
                done = real_run(*args, **kwargs)
            except subprocess.CalledProcessError:
                if not any(_only_tracer_failure(prefix, pid) for pid in started):
                    raise
                continue
            if done.returncode == 0 or not any(_only_tracer_failure(prefix, pid) for pid in started):
                return done
        return real_run(*args, **kwargs)

    subprocess.Popen = Popen
    subprocess.run = run


if _sanitizer_log_prefix() is not None:
    _retry_tracer_failures(_sanitizer_log_prefix())


def _dot_reports_conditions():
    with np.errstate(invalid="raise"):
        try:
            np.dot(np.array([np.inf, -np.inf]), np.array([0.5, 0.5]))
        except FloatingPointError:
            return True
    return False


# Whether this NumPy's dot reports the invalid operation of +inf + -inf (and
# its other conditions); NumPy 1.26's sums them without a report, and so do
# kestrun's window averages, which report what numpy.dot reports.
DOT_REPORTS = _dot_reports_conditions()
NO_DOT_REPORTS = "this NumPy's dot sums +inf and -inf without reporting the invalid operation"


def bits_equal(a, b, *, nan_bits=True, same_type=False):
    """Arrays equal bit for bit (dtype, shape and every bit of every element).

    Dicts (halftrend's results) are equal when they have the same keys in the
    same order and equal arrays, tuples and lists when they are equal element
    by element. With ``nan_bits=False`` every NaN equals
    every other NaN, whatever its sign and payload (for references whose NaN
    bits are not stable); with ``same_type=True`` the objects' types must be
    the same too.
    """
    if isinstance(a, dict) or isinstance(b, dict):
        return (isinstance(a, dict) and isinstance(b, dict) and list(a) == list(b)
                and all(bits_equal(a[k], b[k], nan_bits=nan_bits, same_type=same_type) for k in b))
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return (type(a) is type(b) and len(a) == len(b)
                and all(bits_equal(x, y, nan_bits=nan_bits, same_type=same_type) for x, y in zip(a, b)))
    if same_type and type(a) is not type(b):
        return False
    a = np.asarray(a)
    b = np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if not nan_bits and a.dtype.kind in "fc":
        na, nb = np.isnan(a), np.isnan(b)
        return np.array_equal(na, nb) and a[~na].tobytes() == b[~nb].tobytes()
    a = np.ascontiguousarray(a)
    b = np.ascontiguousarray(b)
    return a.tobytes() == b.tobytes()


def saved_under_dot_models(tmp_path, script):
    """The array `script` saves to sys.argv[1], computed in a fresh interpreter
    with KESTRUN_DOT_MODEL unset ("1"), "0" (every window one call of NumPy's
    routine) and "scalar" (the model without AVX2), in that order."""
    import sys
    saved = []
    for value in ("1", "0", "scalar"):
        path = tmp_path / f"model_{value}.npy"
        subprocess.run([sys.executable, "-c", script, str(path)], check=True,
                       env=dict(os.environ, KESTRUN_DOT_MODEL=value))
        saved.append(np.load(path))
    return saved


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
# Under pytest-xdist each worker measures itself and hands its figures to the
# controller when it finishes.

_rss_growth = []
_worker_peaks = []  # (worker id, own peak, largest subprocess peak)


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


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    """`-n auto`: one worker per usable core (taskset counts), and no more
    than the available memory holds at 2 GiB each."""
    import os

    if os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS"):
        return int(os.environ["PYTEST_XDIST_AUTO_NUM_WORKERS"])
    with open("/proc/meminfo") as f:
        available = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable"))
    return max(1, min(len(os.sched_getaffinity(0)), available // 2**31))


def pytest_sessionfinish(session):
    if hasattr(session.config, "workeroutput"):
        own, child = _max_rss()
        session.config.workeroutput["resident"] = [own, child, _rss_growth]


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    own, child, growth = getattr(node, "workeroutput", {}).get("resident", (0, 0, []))
    _worker_peaks.append((node.gateway.id, own, child))
    _rss_growth.extend(tuple(g) for g in growth)


def pytest_terminal_summary(terminalreporter):
    own, child = _max_rss()
    tr = terminalreporter
    tr.write_sep("-", "resident memory")
    tr.write_line(f"peak resident memory: {own / 2**20:.0f} MiB in the test process, "
                  f"{child / 2**20:.0f} MiB in the largest subprocess (which counts this process's size "
                  f"when it was forked)")
    for worker, w_own, w_child in sorted(_worker_peaks):
        tr.write_line(f"  worker {worker}: {w_own / 2**20:.0f} MiB, its largest subprocess {w_child / 2**20:.0f} MiB")
    biggest = sorted(_rss_growth, key=lambda g: max(g[1], g[2]), reverse=True)[:5]
    for nodeid, grew, child_peak in biggest:
        if grew >= 2**24 or child_peak >= 2**27:
            tr.write_line(f"  {nodeid}: peak +{grew / 2**20:.0f} MiB"
                          + (f", subprocess peak {child_peak / 2**20:.0f} MiB" if child_peak else ""))


# ---- NaN bits ------------------------------------------------------------------
# Which NaN an operation gives when NaNs of both signs meet depends on the order
# the compiler (or CPython's specialised float add) puts the operands in: the
# sign of such a NaN is not promised, so tests compare it only where every NaN
# of the inputs has one sign.

def nan_kinds(*arrays):
    """The distinct bit patterns of the NaNs the float arrays hold."""
    kinds = set()
    for a in arrays:
        a = np.asarray(a)
        if a.dtype.kind == "f":
            kinds.update(a[np.isnan(a)].view(f"u{a.itemsize}").tolist())
    return kinds


def nan_signs_mixed(*arrays):
    """True when the float arrays hold NaNs of both signs between them."""
    signs = set()
    for a in arrays:
        a = np.asarray(a)
        if a.dtype.kind == "f":
            signs.update(np.signbit(a[np.isnan(a)]).tolist())
    return len(signs) == 2


def same_bits_but_nan_signs(a, b):
    """bits_equal, except that a NaN's sign bit is not compared (its payload is)."""
    a = np.ascontiguousarray(a)
    b = np.ascontiguousarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind != "f":
        return a.tobytes() == b.tobytes()
    nan = np.isnan(a)
    if not np.array_equal(nan, np.isnan(b)):
        return False
    return np.array_equal(np.where(nan, np.abs(a), a).view(f"u{a.itemsize}"),
                          np.where(nan, np.abs(b), b).view(f"u{b.itemsize}"))
