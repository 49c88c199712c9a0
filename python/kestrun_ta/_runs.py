"""Where a string column changes value from one row to the next, read off its Arrow buffers.

These are NumPy scans for when the batch engine is not built; with it,
``kestrun_many.run_starts`` reads the same buffers natively.

A long frame is mostly stored one symbol after the other, so finding the
symbols means finding the few rows that differ from the row above. Comparing
the strings themselves (pyarrow's ``not_equal``, polars' ``ne``) costs several
times the indicator on such a frame; the buffers allow cheaper, still exact,
tests:

- offsets and data bytes (Arrow's (large_)string): rows of different widths
  differ, and a row of width ``w`` equals the row above of the same width
  exactly when its data bytes equal the same bytes ``w`` earlier, compared
  eight at a time;
- Arrow's string views (polars' own layout): equal 16-byte views are equal
  strings (same length, and the same inline bytes or the same bytes of the
  same buffer), so only the rows whose view differs are compared: by their
  lengths and inline bytes, and as strings where both are longer than a view
  holds and begin alike.

Each function gives the run starts (row 0 first), MANY when the column has
more than ``limit`` runs past row 0 (hashing is then cheaper), or None for a
layout it does not read, left to the caller's own comparison.
"""
import numpy as np

MANY = "many"
_PROBE = 4096  # rows looked at before a whole scan
_BLOCK = 1 << 17  # offsets checked per step: the step's differences stay in cache


def _width_changes(off, limit):
    """The rows (1 ... n-1) whose width differs from the row above, or MANY past ``limit``."""
    n = off.shape[0] - 1
    if n < 2:
        return np.empty(0, np.intp)
    width = np.empty(min(n, _BLOCK) + 1, dtype=off.dtype)
    change = np.empty(min(n, _BLOCK), dtype=bool)
    found, count = [], 0
    for lo in range(1, n, _BLOCK):
        hi = min(n, lo + _BLOCK)
        # widths of rows lo - 1 ... hi - 1
        d = np.subtract(off[lo:hi + 1], off[lo - 1:hi], out=width[:hi - lo + 1])
        c = np.not_equal(d[1:], d[:-1], out=change[:hi - lo])
        at = np.flatnonzero(c)
        if at.shape[0]:
            count += at.shape[0]
            if count > limit:
                return MANY
            found.append(at + lo)
    return np.concatenate(found) if found else np.empty(0, np.intp)


def _one_width(data, w, limit):
    """Rows (1 ... r-1) of ``data``, r rows of ``w`` > 0 bytes each, that differ from the
    row above, or MANY.

    Byte p (p < (r - 1) w) of row p // w is compared with byte p + w of the row
    below, eight bytes at a time.
    """
    r = data.shape[0] // w
    span = (r - 1) * w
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
    return np.unique(np.concatenate(found) // w) + 1


def arrow_offsets(arr):
    """The offsets (of this array's rows, n + 1 of them) and the data buffer of an
    Arrow (large_)string or binary array, or None for another type."""
    import pyarrow as pa

    t = arr.type
    if pa.types.is_large_string(t) or pa.types.is_large_binary(t):
        odt = np.int64
    elif pa.types.is_string(t) or pa.types.is_binary(t):
        odt = np.int32
    else:
        return None
    buffers = arr.buffers()
    off = np.frombuffer(buffers[1], dtype=odt)[arr.offset:arr.offset + len(arr) + 1]
    return off, buffers[2]


def offsets(arr, limit):
    """Run starts of a null-free Arrow (large_)string or binary array, MANY, or None for
    another type.

    Rows of different widths differ; the rows of one width are compared byte
    for byte with the row above, stretch by stretch: a stretch of rows of one
    width is one block of bytes, and the stretches of one width are compared
    in one pass (their bytes put end to end when there are several).
    """
    found = arrow_offsets(arr)
    if found is None:
        return None
    off, data_buffer = found
    n = len(arr)
    if n < 2:
        return np.arange(n, dtype=np.int64)
    changes = _width_changes(off, limit)
    if changes is MANY:
        return MANY
    data = np.frombuffer(data_buffer, dtype=np.uint8) if data_buffer is not None else \
        np.empty(0, np.uint8)
    first = np.concatenate(([0], changes))  # each stretch's first row
    end = np.concatenate((changes, [n]))
    width = (off[first + 1] - off[first]).astype(np.int64)
    found = [changes]
    budget = limit - changes.shape[0]
    for w in np.unique(width).tolist():
        if w == 0:
            continue  # empty strings are all equal
        at = np.flatnonzero((width == w) & (end - first > 1))
        if not at.shape[0]:
            continue
        lo, hi = off[first[at]].astype(np.int64), off[end[at]].astype(np.int64)
        if at.shape[0] == 1:
            block = data[lo[0]:hi[0]]
        else:
            block = np.concatenate([data[a:b] for a, b in zip(lo.tolist(), hi.tolist())])
        rows = _one_width(block, w, budget + at.shape[0])
        if rows is MANY:
            return MANY
        if at.shape[0] > 1:
            # Rows of the block back to the column's; a stretch's first row,
            # compared with the last row of the stretch before it in the
            # block, is a run start already.
            before = np.concatenate(([0], np.cumsum(end[at] - first[at])))
            k = np.searchsorted(before, rows, side="right") - 1
            keep = rows != before[k]
            rows = rows[keep] - before[k[keep]] + first[at][k[keep]]
        else:
            rows = rows + first[at[0]]
        budget -= rows.shape[0]
        if budget < 0:
            return MANY
        found.append(rows)
    rows = np.unique(np.concatenate(found)) if len(found) > 1 else changes
    return np.concatenate(([0], rows)).astype(np.int64)


def _changed_pairs(ne, limit):
    """Rows j + 1 whose pair (ne[2j], ne[2j + 1]) holds a True, or MANY past ``limit``.

    Few pairs differ: the pairs are looked at four at a time (eight bools as
    one 64-bit word), and only the words that are not zero one by one.
    """
    pairs = ne.view(np.uint16)
    k = pairs.shape[0] // 4 * 4
    words = np.flatnonzero(ne[:2 * k].view(np.uint64) != 0)
    if words.shape[0] > limit:
        return MANY
    at = (words[:, None] * 4 + np.arange(4)).ravel()
    rows = np.concatenate((at[pairs[at] != 0], k + np.flatnonzero(pairs[k:]))) + 1
    if rows.shape[0] > limit:
        return MANY
    return rows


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
    cand = _changed_pairs(v[2:] != v[:-2], limit)
    if cand is MANY:
        return MANY
    if cand.shape[0]:
        cand = cand[_views_differ(arr, cand, differs)]
    return np.concatenate(([0], cand))


def _views_differ(arr, rows, differs):
    """Which of ``rows`` (whose views differ from the row above's) hold another string.

    A view starts with the string's length (int32); a string of at most 12
    bytes is inline in the next 12 bytes (bytes past its length are not
    read), a longer one has its first 4 bytes there. Only strings of one
    length above 12 with one prefix are left to ``differs``.
    """
    n = len(arr)
    b = np.frombuffer(arr.buffers()[1], dtype=np.uint8)[16 * arr.offset:16 * (arr.offset + n)]
    b = b.reshape(n, 16)
    now, above = b[rows], b[rows - 1]
    size = now[:, :4].copy().view("<i4")[:, 0]
    out = size != above[:, :4].copy().view("<i4")[:, 0]
    same = ~out
    inline = same & (size <= 12)
    used = np.arange(12) < size[:, None]
    out[inline] = ((now[inline, 4:] != above[inline, 4:]) & used[inline]).any(axis=1)
    long = same & (size > 12)
    out[long] = (now[long, 4:8] != above[long, 4:8]).any(axis=1)
    ask = long & ~out
    if ask.any():
        out[ask] = differs(rows[ask])
    return out
