#!/usr/bin/env python3
"""Reads the function table, src/kestrun/table/functions.def, for the tests
and writes what is generated from it: the type stubs kestrun.pyi,
kestrun_many.pyi and kestrun_live.pyi, and the companion's table
python/kestrun_ta/_table.py.

    python tools/function_table.py            rewrite the generated files
    python tools/function_table.py --check    exit 1 when one is not current

As a module: ``rows()`` gives one ``Function`` per row, in table order.
"""
from __future__ import annotations

import ast
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TABLE = ROOT / "src" / "kestrun" / "table" / "functions.def"
STUB = ROOT / "kestrun.pyi"
BATCH_STUB = ROOT / "kestrun_many.pyi"
LIVE_STUB = ROOT / "kestrun_live.pyi"
COMPANION_TABLE = ROOT / "python" / "kestrun_ta" / "_table.py"

ELEMENT_DTYPES = {"float": "float32", "double": "float64"}
# Element types of result keys: KEY(name, element).
RESULT_DTYPES = {"float": "float32", "intp": "int_"}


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
    batch: bool = False       # kestrun_many has it
    live: bool = False        # kestrun_live has it
    result_keys: tuple[str, ...] | None = None   # the dict keys of the result, in order
    result_dtypes: tuple[str, ...] | None = None  # their NumPy element types ("float32", "int_")

    @property
    def arrays(self):
        return [p for p in self.params if p.kind == "array"]

    @property
    def scalars(self):
        return [p for p in self.params if p.kind != "array"]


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
        name, convention, (_, params), fast, (_, (batch, live)), keys, (_, (returns, doc)) = args
        f = Function(name, convention, [_param(p) for p in params], fast != "NO_FAST_PATH",
                     returns=returns, doc=doc, batch=batch == "BATCH", live=live == "LIVE")
        if keys != "NO_RESULT_KEYS":
            _, entries = keys
            f.result_keys = tuple(key for _, (key, _) in entries)
            f.result_dtypes = tuple(RESULT_DTYPES[element] for _, (_, element) in entries)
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
'''


def _result_classes(functions, docstring):
    """The TypedDict of each keyed result (named by the row's return annotation)."""
    text = ""
    for f in functions:
        if f.result_keys is None:
            continue
        text += f"\nclass {f.returns}(TypedDict):\n"
        if docstring:
            text += (f'    """The dictionary ``{f.name}`` returns; every array has one element per '
                     'bar."""\n\n')
        text += "".join(f"    {k}: NDArray[np.{d}]\n" for k, d in zip(f.result_keys, f.result_dtypes))
    return text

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
    return (_HEADER + _result_classes(functions, True) + "".join("\n" + _definition(f) for f in functions)
            + _TRAILER)


# ---- the batch engine's type stub ---------------------------------------------------

_BATCH_HEADER = '''"""Type information for kestrun_many, kestrun's functions over many symbols.

Each array argument is a 2-D NumPy array (one row per symbol) or a list or
tuple of 1-D arrays (one per symbol, any lengths) of the element type the
kestrun function needs. A 2-D input gives 2-D results (``halftrend``: a dict
of 2-D arrays); a sequence gives a list with one result per row.
``run_starts`` finds the rows where a run of equal keys begins, for grouping
a long frame.
"""

from typing import Optional, Sequence, SupportsFloat, SupportsIndex, TypedDict, Union, overload

import numpy as np
from numpy.typing import NDArray
from typing_extensions import Buffer
'''

_BATCH_ALIASES = '''
_F32 = NDArray[np.float32]
_F64 = NDArray[np.float64]
_Rows32 = Sequence[_F32]
_Rows64 = Sequence[_F64]
'''

_BATCH_ARRAY = {("float32", False): "_F32", ("float64", False): "_F64",
                ("float32", True): "_Rows32", ("float64", True): "_Rows64"}
_BATCH_RETURNS = {"NDArray[np.float32]": "_F32", "NDArray[np.float64]": "_F64"}


def _batch_overload(f, rows):
    params = []
    for p in f.params:
        if p.kind == "array":
            params.append(f"{p.name}: {_BATCH_ARRAY[p.dtype, rows]}")
        else:
            params.append(f"{p.name}: {_ANNOTATION[p.kind]}" + (" = ..." if p.optional else ""))
    params += ["*", "threads: Optional[SupportsIndex] = ..."]
    returns = _BATCH_RETURNS.get(f.returns, f.returns)
    if rows:
        returns = f"list[{returns}]"
    one_line = f"def {f.name}({', '.join(params)}) -> {returns}: ..."
    if len(one_line) <= _LINE:
        return f"@overload\n{one_line}\n"
    return (f"@overload\ndef {f.name}(\n" + "".join(f"    {p},\n" for p in params)
            + f") -> {returns}: ...\n")


# The one function outside the table: the run starts of a key column.
_BATCH_TRAILER = '''
def run_starts(
    keys: NDArray[np.generic],
    data: Union[None, Buffer, Sequence[Buffer]] = None,
    *,
    limit: Optional[SupportsIndex] = ...,
    threads: Optional[SupportsIndex] = ...,
) -> Optional[NDArray[np.int64]]: ...
'''


def batch_stub_text(functions=None):
    functions = rows() if functions is None else functions
    batch = [f for f in functions if f.batch]
    return (_BATCH_HEADER + _result_classes(batch, False) + _BATCH_ALIASES + "\n"
            + "".join(_batch_overload(f, rows) for f in batch for rows in (False, True))
            + _BATCH_TRAILER)


# ---- the live module's type stub ---------------------------------------------------

_LIVE_HEADER = '''"""Type information for kestrun_live, kestrun's causal functions bar by bar.

Each class is named like its function and holds the state of ``symbols``
series. ``update`` takes the function's arrays shaped ``(symbols,)`` (one bar
per symbol) or ``(symbols, k)`` (k bars), of the element type the kestrun
function needs, and returns the outputs for those bars shaped as kestrun_many
shapes them for that block (a trailing axis of 3 for range_filter and
dalvorex_swing). Large blocks run on up to ``threads`` threads (None: every
usable CPU), as kestrun_many's calls do. Objects pickle; ``state()`` and
``restore`` round-trip.
"""

from typing import SupportsFloat, SupportsIndex, TypedDict, Union

import numpy as np
from numpy.typing import NDArray
'''


def _live_class(f):
    init = ["self"] + [f"{p.name}: {_ANNOTATION[p.kind]}" + (f" = {p.default!r}" if p.optional else "")
                       for p in f.scalars] + ["*", "symbols: int = 1"]
    update = (["self"] + [f"{p.name}: NDArray[np.{p.dtype}]" for p in f.arrays]
              + ["*", "threads: Union[SupportsIndex, None] = None"])
    return (f"\nclass {f.name}:\n"
            f"    def __init__({', '.join(init)}) -> None: ...\n"
            f"    def update({', '.join(update)}) -> {f.returns}: ...\n"
            "    def state(self) -> bytes: ...\n"
            "    @property\n    def symbols(self) -> int: ...\n"
            "    @property\n    def bars(self) -> int: ...\n"
            "    @property\n    def params(self) -> dict[str, Union[int, float]]: ...\n"
            "    @property\n    def state_bytes(self) -> int: ...\n")


def live_stub_text(functions=None):
    functions = rows() if functions is None else functions
    live = [f for f in functions if f.live]
    union = ", ".join(f.name for f in live)
    return (_LIVE_HEADER + _result_classes(live, False) + "".join(_live_class(f) for f in live)
            + f"\ndef restore(state: bytes) -> Union[{union}]: ...\n")


# ---- the companion's table -----------------------------------------------------------

def _literal(value):
    """A Python literal with double-quoted strings."""
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, tuple):
        inner = ", ".join(_literal(v) for v in value)
        return f"({inner},)" if len(value) == 1 else f"({inner})"
    return repr(value)


def companion_table_text(functions=None):
    functions = rows() if functions is None else functions
    lines = ["# Generated by tools/function_table.py from the function table; do not edit.",
             "FUNCTIONS = {"]
    for f in functions:
        arrays = tuple((p.name, p.dtype, p.ndim) for p in f.arrays)
        scalars = tuple((p.name, p.kind, p.default) for p in f.scalars)
        lines += [f"    {_literal(f.name)}: {{",
                  f'        "arrays": {_literal(arrays)},',
                  f'        "scalars": {_literal(scalars)},',
                  f'        "result_keys": {_literal(f.result_keys)},',
                  f'        "batch": {f.batch!r},',
                  f'        "live": {f.live!r},',
                  "    },"]
    lines.append("}")
    return "\n".join(lines) + "\n"


def generated():
    """Each generated file and the text it must hold."""
    functions = rows()
    return {STUB: stub_text(functions), BATCH_STUB: batch_stub_text(functions),
            LIVE_STUB: live_stub_text(functions),
            COMPANION_TABLE: companion_table_text(functions)}


def main(argv):
    files = generated()
    if argv[1:] == ["--check"]:
        stale = [path for path, text in files.items() if not path.exists() or path.read_text() != text]
        for path in stale:
            print(f"{path.relative_to(ROOT)} is not current: run python tools/function_table.py",
                  file=sys.stderr)
        return 1 if stale else 0
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    for path, text in files.items():
        path.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
