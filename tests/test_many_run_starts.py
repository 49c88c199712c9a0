"""kestrun_many.run_starts against a row-by-row comparison, in every layout of keys it reads."""
import numpy as np
import pytest

import kestrun_many

pa = pytest.importorskip("pyarrow")

CHUNK = 1 << 15  # rows per chunk of the scan
BLOCK = 256      # rows compared in one piece


def reference(values):
    """Run starts by comparing each key with the one above, as Python objects."""
    return [0] + [i for i in range(1, len(values)) if values[i] != values[i - 1]] if len(values) else []


def runs(names, lengths):
    return [v for v, k in zip(names, lengths) for _ in range(k)]


# Run boundaries on both sides of the block and chunk edges.
EDGES = sorted({e + d for e in (BLOCK, 2 * BLOCK, CHUNK, 2 * CHUNK) for d in (-1, 0, 1)})


def crossing(names):
    cuts = [0] + EDGES + [2 * CHUNK + 300]
    return runs([names[i % len(names)] for i in range(len(cuts) - 1)], np.diff(cuts))


STRINGS = {
    "empty": [],
    "one-row": ["AAPL"],
    "all-equal": ["MSFT"] * 1000,
    "all-different": [f"S{i}" for i in range(700)],
    "widths": ["A", "A", "AB", "AB", "ABC", "B", "B", "", "", "B"],
    "period-trap": ["ab", "ab", "abab", "abab", "ab"],
    "last-byte": ["S0001"] * 300 + ["S0002"] * 300 + ["S0001"],
    "non-ascii": ["Zürich"] * 3 + ["Zurich"] * 2 + ["Zürich", "東京", "東京"],
    "nul-bytes": ["ab", "ab\0", "ab\0", "ab"],
    # longer than a view holds inline: same length and prefix, other tail
    "long": ["a-long-symbol-name-0"] * 300 + ["a-long-symbol-name-1"] * 2 + ["a-long-symbol-name-0"],
    "twelve": ["abcdefghijkl"] * 2 + ["abcdefghijkm"] + ["abcdefghijklm"] * 2,
    "crossing-chunks": crossing(["S0001", "S0002", "TSLA-long-name-1", "TSLA-long-name-2", "X"]),
}


def _offsets(values, large, sliced):
    arr = pa.array(["pad"] + values if sliced else values, type=pa.large_string() if large else pa.string())
    if sliced:
        arr = arr.slice(1)
    buffers = arr.buffers()
    off = np.frombuffer(buffers[1], dtype=np.int64 if large else np.int32)[arr.offset:arr.offset + len(arr) + 1]
    return off, buffers[2] if buffers[2] is not None else b""


def _views(arr):
    buffers = arr.buffers()
    n = len(arr)
    v = np.frombuffer(buffers[1], dtype=np.uint8)[16 * arr.offset:16 * (arr.offset + n)]
    return v.reshape(n, 16), buffers[2:]


def layouts(values):
    """(layout, keys, data) for every layout the strings `values` can take."""
    out = [("object", np.array(values, dtype=object), None)]
    if "\0" not in "".join(values):  # NumPy's fixed-width strings drop trailing NULs
        out.append(("U", np.array(values, dtype="U") if values else np.array([], dtype="U1"), None))
        if all(v.isascii() for v in values):
            out.append(("S", np.array([v.encode() for v in values], dtype="S") if values
                        else np.array([], dtype="S1"), None))
    for large in (False, True):
        for sliced in (False, True):
            out.append((f"offsets{64 if large else 32}{'-sliced' if sliced else ''}",
                        *_offsets(values, large, sliced)))
    if hasattr(pa, "string_view"):
        out.append(("views", *_views(pa.array(values, type=pa.string_view()))))
        pl = pytest.importorskip("polars")
        s = pl.Series(["pad"] + values, dtype=pl.String).slice(1)
        out.append(("polars-views", *_views(s.to_arrow(compat_level=pl.CompatLevel.newest()))))
    return out


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", list(STRINGS))
def test_string_keys_in_every_layout_equal_the_reference(case, threads):
    values = STRINGS[case]
    want = reference(values)
    for layout, keys, data in layouts(values):
        got = kestrun_many.run_starts(keys, data, threads=threads)
        assert got.dtype == np.int64, layout
        assert got.tolist() == want, layout


CODES = {
    "empty": [],
    "one-row": [3],
    "all-equal": [7] * 5000,
    "all-different": [i % 100 for i in range(600)],
    "runs": [0, 0, 1, 1, 1, 0, 2, 2, 5],
    "crossing-chunks": crossing([1, 2, 1, 3]),
}


@pytest.mark.parametrize("dtype", ["int8", "uint16", "int32", "uint32", "int64", ">i8"])
@pytest.mark.parametrize("case", list(CODES))
def test_integer_codes_equal_the_reference(case, dtype):
    codes = np.array(CODES[case], dtype=dtype)
    assert kestrun_many.run_starts(codes).tolist() == reference(CODES[case])
    # Strided keys and a view that does not start at the buffer's start.
    wide = np.repeat(codes, 2)[1:]
    assert kestrun_many.run_starts(wide[::2]).tolist() == reference(wide[::2].tolist())


def test_codes_of_many_rows_on_several_threads():
    # Enough bytes for the scan to run on several pool threads; runs of random
    # lengths, a few symbols coming back.
    rng = np.random.default_rng(5)
    lengths = rng.integers(1, 40000, 300)
    codes = np.repeat(rng.integers(0, 50, 300), lengths).astype(np.int32)
    change = np.flatnonzero(codes[1:] != codes[:-1]) + 1
    want = np.concatenate(([0], change))
    for threads in (1, 2, 8, None):
        assert np.array_equal(kestrun_many.run_starts(codes, threads=threads), want)
    off = np.arange(codes.shape[0] + 1, dtype=np.int64) * 4
    assert np.array_equal(kestrun_many.run_starts(off, codes.tobytes(), threads=8), want)


@pytest.mark.parametrize("threads", [1, 4])
def test_a_str_object_array_names_its_first_item_of_another_type(threads):
    keys = np.array(["AAPL"] * (3 * CHUNK), dtype=object)
    keys[CHUNK + 5] = 7
    keys[2 * CHUNK + 1] = None
    with pytest.raises(TypeError, match=f"must hold str, row {CHUNK + 5} holds int"):
        kestrun_many.run_starts(keys, threads=threads)
    keys[CHUNK + 5] = "AAPL"
    with pytest.raises(TypeError, match=f"must hold str, row {2 * CHUNK + 1} holds NoneType"):
        kestrun_many.run_starts(keys, threads=threads)


def test_str_objects_equal_the_reference():
    # Equal strings that are other objects, strings of other kinds and one of
    # the same code points.
    values = ["ab", "".join(["a", "b"]), "ab", "ā", "ā", "a" + "\U0001f600"[:0], "a", "\U0001f600"]
    assert kestrun_many.run_starts(np.array(values, dtype=object)).tolist() == reference(values)


@pytest.mark.parametrize("layout", ["codes", "object", "offsets", "views"])
def test_limit_gives_none_past_that_many_runs(layout):
    values = ["A"] * 3 + ["B"] * 2 + ["C"] + ["A"] * 4
    if layout == "codes":
        keys, data = np.array([ord(v) for v in values], dtype=np.int16), None
    elif layout == "object":
        keys, data = np.array(values, dtype=object), None
    elif layout == "offsets":
        keys, data = _offsets(values, True, False)
    else:
        if not hasattr(pa, "string_view"):
            pytest.skip("needs pyarrow 16 for string views")
        keys, data = _views(pa.array(values, type=pa.string_view()))
    assert kestrun_many.run_starts(keys, data, limit=3).tolist() == [0, 3, 5, 6]
    assert kestrun_many.run_starts(keys, data, limit=2) is None
    assert kestrun_many.run_starts(keys, data, limit=0) is None
    assert kestrun_many.run_starts(keys[:1] if layout != "offsets" else keys[:2], data, limit=0).tolist() == [0]


def test_limit_on_many_chunks():
    codes = np.arange(5 * CHUNK, dtype=np.int64) // 2
    assert kestrun_many.run_starts(codes, limit=5 * CHUNK // 2 - 1, threads=4).shape == (5 * CHUNK // 2,)
    assert kestrun_many.run_starts(codes, limit=5 * CHUNK // 2 - 2, threads=4) is None


def _view(length, payload=b"", index=0, offset=0):
    head = length.to_bytes(4, "little", signed=True)
    if 0 <= length <= 12:
        return head + payload.ljust(12, b"\0")
    return head + payload[:4].ljust(4, b"\0") + index.to_bytes(4, "little", signed=True) + \
        offset.to_bytes(4, "little", signed=True)


def test_views_of_equal_long_strings_in_different_buffers_are_one_run():
    s = b"a-long-symbol-name"
    views = np.frombuffer(_view(len(s), s, 0, 3) + _view(len(s), s, 1, 0) + _view(len(s), s, 1, 0)
                          + _view(len(s), s[:-1] + b"X", 1, len(s)), dtype=np.uint8).reshape(4, 16)
    buffers = [b"xyz" + s, s + s[:-1] + b"X"]
    assert kestrun_many.run_starts(views, buffers).tolist() == [0, 3]
    assert kestrun_many.run_starts(views, tuple(buffers)).tolist() == [0, 3]


def _bad_views(case):
    s = b"a-long-symbol-name"
    rows = {"index": _view(len(s), s, 2, 0), "negative-index": _view(len(s), s, -1, 0),
            "past-buffer": _view(len(s), s, 0, 5), "negative-offset": _view(len(s), s, 0, -1),
            "negative-length": _view(-3)}[case]
    return np.frombuffer(_view(len(s), s, 0, 0) + rows, dtype=np.uint8).reshape(2, 16), [s + b"x"]


@pytest.mark.parametrize("case", ["index", "negative-index", "past-buffer", "negative-offset",
                                  "negative-length"])
def test_views_pointing_outside_their_buffers_are_refused(case):
    views, buffers = _bad_views(case)
    with pytest.raises(ValueError, match="run_starts: the view of row 1 has a negative length or points "
                                         "outside its data buffer"):
        kestrun_many.run_starts(views, buffers)


@pytest.mark.parametrize("offsets, size, message", [
    ([0, 2, 4, 9], 8, "offsets must increase from 0 or more to at most the 8 data bytes, got 0 ... 9"),
    ([-1, 2, 4], 8, "offsets must increase from 0 or more to at most the 8 data bytes, got -1 ... 4"),
    ([0, 5, 3, 6], 8, "the offsets of row 1 decrease or point past the data bytes"),
    ([0, 2, 9, 6], 8, "the offsets of row 1 decrease or point past the data bytes"),
])
def test_offsets_outside_the_data_are_refused(offsets, size, message):
    for dtype in (np.int32, np.int64):
        with pytest.raises(ValueError, match="run_starts: " + message.replace(".", r"\.")):
            kestrun_many.run_starts(np.array(offsets, dtype=dtype), bytes(size))


OFF = np.array([0, 1, 2], dtype=np.int64)
VIEWS = np.zeros((2, 16), dtype=np.uint8)


@pytest.mark.parametrize("call, error, message", [
    (lambda: kestrun_many.run_starts([1, 1, 2]), TypeError, "keys must be a NumPy array, not list"),
    (lambda: kestrun_many.run_starts(np.zeros((2, 2), np.int64)), ValueError,
     "keys must be 1-D, got 2 dimensions"),
    (lambda: kestrun_many.run_starts(np.zeros(3)), TypeError, "keys must hold integers, fixed-width bytes"),
    (lambda: kestrun_many.run_starts(np.zeros(3, bool)), TypeError, "keys must hold integers"),
    (lambda: kestrun_many.run_starts(np.array(["a", 1], dtype=object)), TypeError,
     "an object array of keys must hold str, row 1 holds int"),
    (lambda: kestrun_many.run_starts(np.array([None], dtype=object)), TypeError,
     "an object array of keys must hold str, row 0 holds NoneType"),
    (lambda: kestrun_many.run_starts(OFF.astype(np.float64), b"ab"), TypeError,
     "with data bytes, keys must be 1-D int32 or int64 offsets"),
    (lambda: kestrun_many.run_starts(OFF.astype(np.uint32), b"ab"), TypeError, "int32 or int64 offsets"),
    (lambda: kestrun_many.run_starts(OFF[:0], b"ab"), ValueError, "offsets must have n \\+ 1 entries"),
    (lambda: kestrun_many.run_starts(OFF, 3), TypeError, "data must be a bytes-like object"),
    (lambda: kestrun_many.run_starts(VIEWS[:, :8], [b""]), TypeError,
     "keys must be string views, a uint8 array of shape \\(n, 16\\)"),
    (lambda: kestrun_many.run_starts(VIEWS.ravel(), [b""]), TypeError, "keys must be string views"),
    (lambda: kestrun_many.run_starts(VIEWS, [b"", "text"]), TypeError,
     "data\\[1\\] must be a bytes-like object"),
    (lambda: kestrun_many.run_starts(OFF, limit=-1), ValueError, "limit must be an int >= 0 or None, not -1"),
    (lambda: kestrun_many.run_starts(OFF, limit="3"), TypeError, "limit must be an int >= 0 or None, not str"),
    (lambda: kestrun_many.run_starts(OFF, threads=0), ValueError, "threads must be a positive int or None"),
    (lambda: kestrun_many.run_starts(OFF, None, 3), TypeError, "at most 2 positional arguments"),
    (lambda: kestrun_many.run_starts(OFF, keys=OFF), TypeError, "multiple values for argument 'keys'"),
    (lambda: kestrun_many.run_starts(OFF, size=3), TypeError, "unexpected keyword argument 'size'"),
    (lambda: kestrun_many.run_starts(), TypeError, "missing required argument 'keys'"),
])
def test_bad_input_gets_a_clear_error(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_keywords_and_docstring():
    keys = np.array([1, 1, 2], dtype=np.int8)
    assert kestrun_many.run_starts(keys=keys, data=None, limit=None, threads=None).tolist() == [0, 2]
    assert kestrun_many.run_starts.__doc__.startswith("The rows where a run of equal adjacent keys begins")
    assert kestrun_many.run_starts.__text_signature__ == "(keys, data=None, *, limit=None, threads=None)"


def _leak_cases():
    strs = ["AAPL"] * 40 + ["MSFT"] * 30 + ["a-long-symbol-name"] * 30
    off, data = _offsets(strs, True, False)
    cases = {
        "codes": (np.repeat(np.arange(5, dtype=np.int16), 20), None, None),
        "U": (np.array(strs), None, None),
        "objects": (np.array(strs, dtype=object), None, None),
        "objects-limit": (np.array(strs, dtype=object), None, 1),
        "offsets": (off, data, None),
        "offsets-past-data": (off, data[:10], None),
        "not-str": (np.array(strs + [3], dtype=object), None, None),
        "float": (np.zeros(8), None, None),
        "data-not-bytes": (off, 3.5, None),
    }
    if hasattr(pa, "string_view"):
        views, buffers = _views(pa.array(strs, type=pa.string_view()))
        cases["views"] = (views, list(buffers), None)
        cases["views-bad-buffer"] = (views, [b"", "x"], None)
    return cases


LEAK_CASES = _leak_cases()


@pytest.mark.parametrize("case", list(LEAK_CASES))
def test_repeated_calls_leave_nothing_behind(case):
    import gc
    import sys
    import tracemalloc

    keys, data, limit = LEAK_CASES[case]
    watched = [keys, data] + (list(data) if isinstance(data, list) else [])

    def once():
        try:
            kestrun_many.run_starts(keys, data, limit=limit)
        except (TypeError, ValueError):
            pass

    for _ in range(50):
        once()
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(2000):
            once()
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == refs
    assert growth <= 16 * 1024
