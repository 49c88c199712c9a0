"""Where a string column changes value from one row to the next, read off its Arrow buffers.

A long frame is mostly stored one symbol after the other, so finding the
symbols means finding the few rows that differ from the row above. Comparing
the strings themselves (pyarrow's ``not_equal``, polars' ``ne``) costs several
times the indicator on such a frame; the buffers allow cheaper, still exact,
tests:

- strings of one width (offsets in steps of ``w``): row ``i`` equals row
  ``i - 1`` exactly when the data bytes equal the same bytes ``w`` earlier,
  compared eight at a time;
- Arrow's string views (polars' own layout): equal 16-byte views are equal
  strings (same length, and the same inline bytes or the same bytes of the
  same buffer), so only the rows whose view differs are compared as strings.

The scans over large columns run in parts on a few threads (NumPy releases
the interpreter lock in its loops; ``threads`` as in by_symbol, None for the
usable CPUs).

Each function gives the run starts (row 0 first), MANY when the column has
more than ``limit`` runs past row 0 (hashing is then cheaper), or None for a
layout it does not read, left to the caller's own comparison.
"""
import os
import threading

import numpy as np

MANY = "many"
_BLOCK = 1 << 17  # offsets checked per step: the step's differences stay in cache
_PART = 1 << 18  # the least elements worth a thread
_MAX_PARTS = 8

_pool = None
_pool_lock = threading.Lock()


def _forget_pool():
    global _pool
    _pool = None


if hasattr(os, "register_at_fork"):
    # A forked child has none of the parent's threads: it makes its own pool.
    os.register_at_fork(after_in_child=_forget_pool)


def _usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _parts(fn, total, threads):
    """``fn(lo, hi)`` over ``[0, total)`` cut in parts, on a few threads; the results
    in order."""
    k = min(_usable_cpus() if threads is None else threads, _MAX_PARTS, total // _PART)
    if k <= 1:
        return [fn(0, total)]
    global _pool
    with _pool_lock:
        if _pool is None:
            from concurrent.futures import ThreadPoolExecutor

            _pool = ThreadPoolExecutor(_MAX_PARTS, thread_name_prefix="kestrun_ta")
        pool = _pool
    step = -(-total // k)
    futures = [pool.submit(fn, lo, min(total, lo + step)) for lo in range(0, total, step)]
    return [f.result() for f in futures]


def _uniform(off, w, threads):
    """Whether every offset is ``w`` past the one before it."""
    def part(a, b):
        step = np.empty(min(b - a, _BLOCK), dtype=off.dtype)
        for lo in range(a, b, _BLOCK):
            hi = min(b, lo + _BLOCK)
            d = np.subtract(off[lo + 1:hi + 1], off[lo:hi], out=step[:hi - lo])
            if not (d == w).all():
                return False
        return True

    return all(_parts(part, off.shape[0] - 1, threads))


def fixed_width(arr, limit, threads=None):
    """Run starts of a null-free Arrow (large_)string or binary array whose strings all
    have one width, MANY, or None for strings of several widths."""
    import pyarrow as pa

    t = arr.type
    if pa.types.is_large_string(t) or pa.types.is_large_binary(t):
        odt = np.int64
    elif pa.types.is_string(t) or pa.types.is_binary(t):
        odt = np.int32
    else:
        return None
    n = len(arr)
    buffers = arr.buffers()
    off = np.frombuffer(buffers[1], dtype=odt)[arr.offset:arr.offset + n + 1]
    lo, hi = int(off[0]), int(off[-1])
    w = (hi - lo) // n
    if w == 0 or w * n != hi - lo or not _uniform(off, w, threads):
        return None
    data = np.frombuffer(buffers[2], dtype=np.uint8)[lo:hi]
    # Byte p (p < (n - 1) w) of row p // w is compared with byte p + w of the row below.
    span = (n - 1) * w
    words = span // 8
    found = []
    if words:
        below = np.ndarray((words,), np.uint64, buffer=data, offset=w)
        above = np.ndarray((words,), np.uint64, buffer=data, offset=0)
        hit = np.concatenate(_parts(lambda a, b: np.flatnonzero(below[a:b] != above[a:b]) + a,
                                    words, threads))
        if hit.shape[0] > limit * (w // 8 + 2):  # a changed row spans at most this many words
            return MANY
        p = (hit[:, None] * 8 + np.arange(8)).ravel()
        found.append(p[data[p + w] != data[p]])
    tail = np.arange(words * 8, span)
    found.append(tail[data[tail + w] != data[tail]])
    rows = np.unique(np.concatenate(found) // w) + 1
    if rows.shape[0] > limit:
        return MANY
    return np.concatenate(([0], rows))


def views(arr, limit, differs, threads=None):
    """Run starts of a null-free Arrow string_view array, or MANY.

    ``differs(rows)`` tells, as a bool array, which of the given rows differ
    from the row above them as strings.
    """
    n = len(arr)
    v = np.frombuffer(arr.buffers()[1], dtype=np.uint64)[2 * arr.offset:2 * (arr.offset + n)]
    # Each view is two 64-bit words, compared as integers whatever their bits:
    # word j of the pair compare belongs to row j // 2 + 1.
    hit = np.concatenate(_parts(lambda a, b: np.flatnonzero(v[a + 2:b + 2] != v[a:b]) + a,
                                v.shape[0] - 2, threads))
    if hit.shape[0] > 2 * limit:
        return MANY
    cand = np.unique(hit >> 1) + 1
    if cand.shape[0] > limit:
        return MANY
    if cand.shape[0]:
        cand = cand[differs(cand)]
    return np.concatenate(([0], cand))
