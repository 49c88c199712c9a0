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
