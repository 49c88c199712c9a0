"""kestrun's calls under glibc's allocator three ways: warm (the baseline,
and the setting of every other benchmark: freed blocks come back with their
pages touched), fresh pages (every block of 128 KiB or more a fresh mapping,
as for a first call or for results that are kept), and the default
allocator as this process has it before any setting (glibc's thresholds
grow with the blocks freed so far). A setting cannot be undone, so the
default-allocator benchmarks run first in a session and are skipped once a
setting was made (run this file first, or alone, for them)."""
import os

import pytest

import peers
from bench_functions import inputs, kestrun_call

QUICK = os.environ.get("KESTRUN_BENCH_QUICK") == "1"
OWN_ALLOCATOR = True
SIZES = [10**5] if QUICK else [10**5, 10**6]
FUNCTIONS = ["ewma", "halftrend", "range_filter"] if QUICK else [
    "ewma", "ema2", "tema3", "halftrend", "ema", "range_size", "range_filter", "dalvorex_swing"]


def run(benchmark, fn, n, setting):
    benchmark.group = f"allocator: {fn} n={n}"
    benchmark.extra_info.update(contender="kestrun", label=setting, baseline=setting == "warm")
    call = kestrun_call(fn, inputs(fn, n))
    if setting != "fresh":
        benchmark(call)
        return
    # Before each round, the heap's free pages go back to the system: glibc
    # serves a block from a free chunk of the heap before it maps a new one,
    # whatever the mmap threshold, and pages freed by the round before would
    # come back touched.
    benchmark.pedantic(call, setup=peers.release_free_pages, rounds=100 if n <= 10**5 else 20, iterations=1, warmup_rounds=1)


@pytest.mark.parametrize("fn", FUNCTIONS)
@pytest.mark.parametrize("n", SIZES)
def test_default(benchmark, n, fn):
    if peers.allocator_set:
        pytest.skip("the allocator was set earlier in this process")
    run(benchmark, fn, n, "default")


@pytest.mark.parametrize("fn", FUNCTIONS)
@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("setting", ["warm", "fresh"])
def test_setting(benchmark, setting, n, fn):
    peers.set_allocator(setting)
    try:
        run(benchmark, fn, n, setting)
    finally:
        peers.set_allocator("warm")
