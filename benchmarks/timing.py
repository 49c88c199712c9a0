"""Timing and memory measurement for the benchmark suite.

Times are medians over rounds. In every round each contender of one case is
timed once, back to back, in a rotating order, so the ratio of two contenders
is taken between samples a few milliseconds apart; the reported ratio is the
median of these per-round ratios, which holds on a machine whose speed drifts.
Contenders too slow for rounds (one call longer than ``slow_call`` seconds)
are timed on their own a few times; their ratios compare medians.
"""
from __future__ import annotations

import gc
import math
import statistics
import time
import tracemalloc
from dataclasses import dataclass, field


@dataclass
class Settings:
    rounds: int  # rounds of back-to-back samples per case
    min_sample: float  # seconds: calls are repeated until one sample lasts this long
    slow_call: float  # seconds: slower contenders are timed outside the rounds
    slow_repeats: int  # samples of such a contender
    budget: float  # seconds: a contender whose estimated call exceeds this is skipped


@dataclass
class Timing:
    per_call: float | None  # median seconds per call; None when skipped
    samples: list = field(default_factory=list)
    skipped: str = ""  # why no time was taken
    ratios: dict = field(default_factory=dict)  # label -> median(other / this) per round


def _sample(fn, number):
    """Seconds per call of ``number`` calls of fn, garbage collector off."""
    gc_was = gc.isenabled()
    gc.disable()
    try:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        t1 = time.perf_counter()
    finally:
        if gc_was:
            gc.enable()
    return (t1 - t0) / number


def calibrate(fn, min_sample):
    """Calls per sample so that one sample lasts at least min_sample; also
    returns the seconds of a single first call (it warms caches and pages)."""
    first = _sample(fn, 1)
    if first >= min_sample:
        return 1, first
    number = 1
    per = first
    while number * per < min_sample:
        number = max(number * 2, int(math.ceil(min_sample / max(per, 1e-9))))
        per = _sample(fn, number)
        if number * per >= min_sample:
            break
    return number, min(first, per)


def measure(contenders, settings, estimates):
    """Times a dict label -> fn. ``estimates`` maps label -> predicted seconds
    per call (or None); a contender predicted above the budget is skipped.
    Returns label -> Timing, with ratios against every other timed label."""
    result = {}
    fast = {}
    slow = {}
    numbers = {}
    for label, fn in contenders.items():
        guess = estimates.get(label)
        if guess is not None and guess > settings.budget:
            result[label] = Timing(None, skipped=f"skipped: a call would take about {guess:.0f} s")
            continue
        number, first = calibrate(fn, settings.min_sample)
        if first >= settings.slow_call:
            slow[label] = fn
            result[label] = Timing(None, [first])
        else:
            fast[label] = fn
            numbers[label] = number
            result[label] = Timing(None, [])
    # The slow contenders too are sampled in rotating rounds, one call each,
    # so that two of them (a call and a part of it) are compared between
    # samples taken close together.
    slow_labels = list(slow)
    for r in range(settings.slow_repeats - 1):
        k = r % max(len(slow_labels), 1)
        for label in slow_labels[k:] + slow_labels[:k]:
            result[label].samples.append(_sample(slow[label], 1))
    for label in slow_labels:
        result[label].per_call = statistics.median(result[label].samples)
    labels = list(fast)
    for r in range(settings.rounds):
        k = r % max(len(labels), 1)
        for label in labels[k:] + labels[:k]:
            result[label].samples.append(_sample(fast[label], numbers[label]))
    for label in labels:
        result[label].per_call = statistics.median(result[label].samples)
    timed = [lb for lb, t in result.items() if t.per_call is not None]
    for a in timed:
        for b in timed:
            if a == b:
                continue
            ta, tb = result[a], result[b]
            if (a in fast and b in fast) or (a in slow and b in slow):
                per_round = [y / x for x, y in zip(ta.samples, tb.samples)]
                ta.ratios[b] = statistics.median(per_round)
            else:
                ta.ratios[b] = tb.per_call / ta.per_call
    return result


def nbytes(obj):
    """Bytes of the array data of a result (an array, a pandas object, or a
    dict / tuple / list of them)."""
    if isinstance(obj, dict):
        return sum(nbytes(v) for v in obj.values())
    if isinstance(obj, (tuple, list)):
        return sum(nbytes(v) for v in obj)
    return int(getattr(obj, "nbytes", 0))


def _status_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def _reset_resident_peak():
    """Frees what the allocator holds and resets the kernel's resident
    high-water mark (Linux); False where that is not possible."""
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except (OSError, AttributeError):
        return False


def _traced(fn):
    """(peak bytes traced during one call of fn above what was traced
    before it, its result)."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before, _ = tracemalloc.get_traced_memory()
        out = fn()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak - before, out


def traced_peak(fn):
    """Peak bytes traced during one call of fn above what was traced before
    it (the result is dropped after the peak is read)."""
    return _traced(fn)[0]


def peak_extra_memory(fn):
    """(peak bytes traced during one call above what was traced before it,
    bytes of the result, growth of the resident set's peak or None).

    NumPy reports its array data to tracemalloc, so the first figure counts
    every array the call allocates, kept or temporary, but not native scratch
    memory (C++ containers). The third figure, the resident high-water mark
    during the call above the resident size before it, sees both; it is
    coarser (pages, and memory the allocator reuses is not counted again)."""
    gc.collect()
    peak, out = _traced(fn)
    size = nbytes(out)
    del out
    gc.collect()
    resident = None
    if _reset_resident_peak():
        rss0 = _status_bytes("VmRSS")
        out = fn()
        resident = max(_status_bytes("VmHWM") - rss0, 0)
        del out
    return peak, size, resident
