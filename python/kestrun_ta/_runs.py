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

Each function gives the run starts (row 0 first), MANY when the column has
more than ``limit`` runs past row 0 (hashing is then cheaper), or None for a
layout it does not read, left to the caller's own comparison.
"""
import numpy as np

MANY = "many"
_PROBE = 4096  # rows looked at before a whole scan
_BLOCK = 1 << 17  # offsets checked per step: the step's differences stay in cache


def _uniform(off, w):
    """Whether every offset is ``w`` past the one before it."""
    n = off.shape[0] - 1
    step = np.empty(min(n, _BLOCK), dtype=off.dtype)
    for lo in range(0, n, _BLOCK):
        hi = min(n, lo + _BLOCK)
        d = np.subtract(off[lo + 1:hi + 1], off[lo:hi], out=step[:hi - lo])
        if not (d == w).all():
            return False
    return True


def fixed_width(arr, limit):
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
    if w == 0 or w * n != hi - lo or not _uniform(off, w):
        return None
    data = np.frombuffer(buffers[2], dtype=np.uint8)[lo:hi]
    # Byte p (p < (n - 1) w) of row p // w is compared with byte p + w of the row below.
    span = (n - 1) * w
    words = span // 8
    found = []
    if words:
        below = np.ndarray((words,), np.uint64, buffer=data, offset=w)
        above = np.ndarray((words,), np.uint64, buffer=data, offset=0)
        hit = np.flatnonzero(below != above)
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


def views(arr, limit, differs):
    """Run starts of a null-free Arrow string_view array, or MANY.

    ``differs(rows)`` tells, as a bool array, which of the given rows differ
    from the row above them as strings.
    """
    n = len(arr)
    v = np.frombuffer(arr.buffers()[1], dtype=np.uint64)[2 * arr.offset:2 * (arr.offset + n)]
    # Each view is two 64-bit words, compared as integers whatever their bits:
    # word j of the pair compare belongs to row j // 2 + 1. Strings longer than
    # 12 bytes have a view of their own on every row: the first rows tell.
    head = v[:2 * _PROBE]
    if n > _PROBE and 4 * np.count_nonzero(
            (head[2:] != head[:-2]).reshape(-1, 2).any(axis=1)) > _PROBE:
        return MANY
    hit = np.flatnonzero(v[2:] != v[:-2])
    if hit.shape[0] > 2 * limit:
        return MANY
    cand = np.unique(hit >> 1) + 1
    if cand.shape[0] > limit:
        return MANY
    if cand.shape[0]:
        cand = cand[differs(cand)]
    return np.concatenate(([0], cand))
