"""Ctrl-C during long native loops: KeyboardInterrupt comes between blocks,
with the call's arrays released and no result returned."""
import signal
import subprocess
import sys
import time

import pytest

SCRIPT = """
import gc, sys, traceback, tracemalloc
import numpy as np
import kestrun as k

rng = np.random.default_rng(0)
{setup}
tracemalloc.start()
gc.collect()
before = tracemalloc.get_traced_memory()[0]
result = None
print("ready", flush=True)
try:
    result = {call}
    print("returned", flush=True)
except KeyboardInterrupt as exc:
    names = [f.name for f in traceback.extract_tb(exc.__traceback__) if f.filename == "kestrun/kestrun_v1"]
    del exc
    gc.collect()
    # the call's own arrays (results, scratch) are gone again
    leaked = tracemalloc.get_traced_memory()[0] - before
    print("interrupted", names, leaked < 1_000_000, flush=True)
"""


# Calls of several seconds on this kind of machine; the signal comes well
# before they would end.
CASES = {
    "ema": ("x = rng.random(1_200_000)", "k.ema(x, 20000)", ["kestrun.ema"]),
    "range_size": ("x = rng.random(600_000)", "k.range_size(x, 8000, 2.0)", ["kestrun.range_size"]),
    "dalvorex_swing": ("x = rng.random(600_000)", "k.dalvorex_swing(x, 8000, 2.0)",
                       ["kestrun.dalvorex_swing", "kestrun.range_size"]),
    # the estimate alone: the search is skipped while run_nwe carries best_alpha
    "run_nwe": ("X = rng.random((60000, 1)).astype(np.float32); own = k.run_nwe\n"
                "class Skip:\n    best_alpha = 1.5\nk.run_nwe = Skip()",
                "own(X)", ["kestrun.run_nwe"]),
    # the fused path, over and over: a call that returned would let the signal
    # land in the loop instead, with no kestrun entry in the traceback
    "halftrend": ("c = (100 + np.cumsum(rng.standard_normal(10_000_000))).astype(np.float32)\n"
                  "r = rng.random(c.size, dtype=np.float32)\nhigh, low, tr = c + r, c - r, 2 * r\ndel r",
                  "[k.halftrend(high, low, c, tr) for _ in range(100)]", ["kestrun.halftrend"]),
    # a batch spread over the caller and a pool worker, which stop between
    # rows; kestrun_many adds no traceback entry, so the profiler tells
    # whether the exception came out of the call itself
    "kestrun_many.halftrend": (
        "import kestrun_many as km\n"
        "c = (100 + np.cumsum(rng.standard_normal((500, 20_000)), axis=1)).astype(np.float32)\n"
        "r = rng.random(c.shape, dtype=np.float32)\nhigh, low, tr = c + r, c - r, 2 * r\ndel r\n"
        "def batches():\n"
        "    events = []\n"
        "    sys.setprofile(lambda f, e, a: events.append(e) if a is km.halftrend else None)\n"
        "    try:\n"
        "        for _ in range(100):\n"
        "            km.halftrend(high, low, c, tr, threads=2)\n"
        "    except KeyboardInterrupt:\n"
        "        if events[-1] != 'c_exception':\n"
        "            raise RuntimeError(f'the signal came between calls: {events[-3:]}')\n"
        "        raise\n"
        "    finally:\n"
        "        sys.setprofile(None)",
        "batches()", []),
}


@pytest.mark.parametrize("case", list(CASES))
def test_sigint_during_a_long_call_raises_keyboard_interrupt(case):
    setup, call, entries = CASES[case]
    code = SCRIPT.format(setup=setup, call=call)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env={"OPENBLAS_NUM_THREADS": "1", **_env()})
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out.strip() == f"interrupted {entries} True"


def _env():
    import os
    return {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
