"""Writes the fuzzer's seed corpus: every buffer format NumPy produces.

Each seed is one byte selecting the wanted element type (0 double,
1 float32_t, 2 int32_t) followed by the format string of a NumPy array:
every scalar dtype in every byte order, structs aligned and packed, with
explicit offsets and trailing padding, sub-arrays and nested structs.

    python fuzz/make_corpus.py <output directory>
"""
import hashlib
import itertools
import os
import sys

import numpy as np

ELEMENTS = (0, 1, 2)

SCALARS = [c for c in np.typecodes["All"] if c not in "MmSUV"] + ["S1", "S7", "U1", "U3", "V1", "V5"]
ORDERS = ["", "<", ">", "=", "|"]


def scalar_dtypes():
    for code, order in itertools.product(SCALARS, ORDERS):
        try:
            yield np.dtype(order + code)
        except TypeError:
            pass


def struct_dtypes():
    fields = ["<f4", "<f8", "<i4", ">f4", "u1", "<i2", "<i8", "?", "<c8", "S3", "O", "<f2", "g"]
    yield np.dtype([("a", "<f4")])
    yield np.dtype([("price", "<f8")])
    yield np.dtype([("a", "<i4")])
    for f1, f2 in itertools.product(fields, repeat=2):
        for align in (False, True):
            yield np.dtype([("a", f1), ("b", f2)], align=align)
    for f in fields:
        # one field after leading padding, or followed by trailing padding
        yield np.dtype({"names": ["a"], "formats": [f], "offsets": [4], "itemsize": 24})
        yield np.dtype({"names": ["a"], "formats": [f], "offsets": [0], "itemsize": 20})
        for shape in [(1,), (3,), (2, 3), (1, 1, 2)]:
            yield np.dtype([("a", f, shape)])
            yield np.dtype([("a", f, shape), ("b", "<f4")], align=True)
        yield np.dtype([("outer", [("inner", f)])])
        yield np.dtype([("outer", [("inner", f), ("pad", "u1")], (2,))], align=True)
        yield np.dtype([("x", [("y", [("z", f)])])])
    # fields out of order, overlapping-free gaps, many fields
    yield np.dtype({"names": ["b", "a"], "formats": ["<f4", "<f4"], "offsets": [4, 0]})
    yield np.dtype([(f"f{k}", "<f4") for k in range(12)])
    yield np.dtype([(f"f{k}", "<f8") for k in range(3)], align=True)


def formats():
    seen = set()
    for dt in itertools.chain(scalar_dtypes(), struct_dtypes()):
        for shape in [(2,), (2, 2)]:
            try:
                fmt = memoryview(np.zeros(shape, dtype=dt)).format
            except (ValueError, TypeError, NotImplementedError):
                continue
            if fmt not in seen:
                seen.add(fmt)
                yield fmt
    # sub-array dtypes expand into the array shape; the element is the base
    for dt in [np.dtype(("<f4", (2,))), np.dtype(("<i4", (3, 2)))]:
        yield memoryview(np.zeros(2, dtype=dt)).format


def main(out):
    os.makedirs(out, exist_ok=True)
    count = 0
    for fmt in formats():
        data = fmt.encode("ascii")
        for elem in ELEMENTS:
            seed = bytes([elem]) + data
            name = hashlib.sha1(seed).hexdigest()
            with open(os.path.join(out, name), "wb") as f:
                f.write(seed)
            count += 1
    print(f"{count} seeds in {out}")


if __name__ == "__main__":
    main(sys.argv[1])
