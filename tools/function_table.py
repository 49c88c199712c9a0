#!/usr/bin/env python3
"""Reads the function table, src/binding/functions.def, for the tests and
writes the type stub kestrun.pyi from it.

    python tools/function_table.py            rewrite kestrun.pyi
    python tools/function_table.py --check    exit 1 when kestrun.pyi is not current

As a module: ``rows()`` gives one ``Function`` per row, in table order.
"""
from __future__ import annotations

import ast
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TABLE = ROOT / "src" / "binding" / "functions.def"
STUB = ROOT / "kestrun.pyi"

ELEMENT_DTYPES = {"float": "float32", "double": "float64"}


@dataclass
class Param:
    name: str
    kind: str                # "array", "int" or "real"
    dtype: str | None = None  # arrays: "float32" or "float64"
    ndim: int | None = None
    allow_none: bool = False
    default: int | float | None = None

    @property
    def optional(self):
        return self.default is not None


@dataclass
class Function:
    name: str
    convention: str          # "fastcall" or "single_arg"
    params: list[Param]
    has_fast_path: bool
    pristine_functions: list[str] = field(default_factory=list)
    pristine_numpy: list[str] = field(default_factory=list)
    returns: str = ""
    doc: str = ""


# A macro call parsed into (name, [arguments]); an argument is a call, an
# identifier or number (str), or a string literal (str, already decoded).
_TOKEN = re.compile(r'\s*(?:(?P<str>"(?:[^"\\]|\\.)*")|(?P<word>[A-Za-z_0-9.+-]+)|(?P<punct>[(),]))')


def _tokens(text):
    text = re.sub(r"//[^\n]*", "", text)
    pos = 0
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos == len(text):
            return
        m = _TOKEN.match(text, pos)
        if not m:
            raise ValueError(f"functions.def: cannot read {text[pos:pos + 30]!r}")
        pos = m.end()
        kind = m.lastgroup
        yield kind, m.group(kind)


class _Parser:
    def __init__(self, text):
        self.toks = list(_tokens(text))
        self.i = 0

    def peek(self):
        return self.toks[self.i] if self.i < len(self.toks) else (None, None)

    def take(self, value=None):
        tok = self.peek()
        if value is not None and tok[1] != value:
            raise ValueError(f"functions.def: expected {value!r}, got {tok[1]!r}")
        self.i += 1
        return tok

    def item(self):
        kind, value = self.take()
        if kind == "str":
            parts = [ast.literal_eval(value)]
            while self.peek()[0] == "str":  # adjacent literals join, as in C++
                parts.append(ast.literal_eval(self.take()[1]))
            return "".join(parts)
        if kind != "word":
            raise ValueError(f"functions.def: unexpected {value!r}")
        if self.peek()[1] != "(":
            return value
        self.take("(")
        args = []
        while self.peek()[1] != ")":
            args.append(self.item())
            if self.peek()[1] == ",":
                self.take(",")
        self.take(")")
        return (value, args)

    def calls(self):
        while self.peek()[0] is not None:
            yield self.item()


def _number(text):
    return float(text) if any(c in text for c in ".eE") else int(text)


def _param(call):
    macro, args = call
    name = args[0]
    if macro in ("ARRAY", "ARRAY_OR_NONE"):
        return Param(name, "array", ELEMENT_DTYPES[args[1]], int(args[2]), macro == "ARRAY_OR_NONE")
    kind = {"INT": "int", "INT_OR": "int", "REAL": "real", "REAL_OR": "real"}[macro]
    default = _number(args[1]) if macro.endswith("_OR") else None
    return Param(name, kind, default=default)


def rows(path=TABLE):
    result = []
    for call in _Parser(Path(path).read_text()).calls():
        macro, args = call
        if macro != "FUNCTION":
            raise ValueError(f"functions.def: unexpected {macro}")
        name, convention, (_, params), fast, (_, (returns, doc)) = args
        f = Function(name, convention, [_param(p) for p in params], fast != "NO_FAST_PATH",
                     returns=returns, doc=doc)
        if f.has_fast_path:
            _, ((_, f.pristine_functions), (_, f.pristine_numpy)) = fast
        result.append(f)
    return result


# ---- the type stub -----------------------------------------------------------------

_HEADER = '''"""Type information for the kestrun extension module.

Arrays are one-dimensional NumPy arrays (``run_nwe``: two-dimensional) of the
stated element type. Arrays of another element type are refused with a
ValueError, never converted; convert with ``arr.astype(np.float32)`` (or
``np.float64``) first. Any stride is accepted, read-only arrays too.

Scalars: real parameters take any object with ``__float__`` (Python and NumPy
floats and ints); integer parameters take Python and NumPy integers.

``HalfTrendResult`` exists only for type checkers; import it under
``if typing.TYPE_CHECKING:``.
"""

from typing import Any, SupportsFloat, SupportsIndex, TypedDict

import numpy as np
from numpy.typing import NDArray

class HalfTrendResult(TypedDict):
    """The dictionary ``halftrend`` returns; every array has one element per bar."""

    halftrend: NDArray[np.float32]
    atrHigh: NDArray[np.float32]
    atrLow: NDArray[np.float32]
    arrowUp: NDArray[np.float32]
    arrowDown: NDArray[np.float32]
    buy: NDArray[np.int_]
    sell: NDArray[np.int_]
'''

_TRAILER = '''
KernelRidge: Any
GridSearchCV: Any
__test__: dict[str, Any]
'''

_LINE = 100
_ANNOTATION = {"int": "SupportsIndex", "real": "SupportsFloat"}


def _parameter_text(p):
    text = f"{p.name}: " + (f"NDArray[np.{p.dtype}]" if p.kind == "array" else _ANNOTATION[p.kind])
    return text if p.default is None else f"{text} = {p.default!r}"


def _definition(f):
    params = [_parameter_text(p) for p in f.params]
    if f.convention == "single_arg":
        params.append("/")
    one_line = f"def {f.name}({', '.join(params)}) -> {f.returns}:"
    if len(one_line) <= _LINE:
        head = one_line
    elif len("    " + ", ".join(params)) <= _LINE:
        head = f"def {f.name}(\n    {', '.join(params)}\n) -> {f.returns}:"
    else:
        head = f"def {f.name}(\n" + "".join(f"    {p},\n" for p in params) + f") -> {f.returns}:"
    lines = f.doc.split("\n")
    if len(lines) == 1:
        body = f'    """{f.doc}"""'
    else:
        body = f'    """{lines[0]}\n' + "".join(f"    {line}\n" if line else "\n" for line in lines[1:]) + '    """'
    return f"{head}\n{body}\n"


def stub_text(functions=None):
    functions = rows() if functions is None else functions
    return _HEADER + "".join("\n" + _definition(f) for f in functions) + _TRAILER


def main(argv):
    text = stub_text()
    if argv[1:] == ["--check"]:
        if STUB.read_text() != text:
            print(f"{STUB.name} is not current: run python tools/function_table.py", file=sys.stderr)
            return 1
        return 0
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    STUB.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
