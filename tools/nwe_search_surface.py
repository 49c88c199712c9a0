#!/usr/bin/env python
"""Writes src/kestrun/startup/nwe_search_surface.def: the scikit-learn functions and
methods that run_nwe's native alpha search stands in for.

It runs the library's search as run_nwe calls it, GridSearchCV(KernelRidge(
kernel="rbf"), {"alpha": grid}).fit(X, y), on a few data sets under a profile
hook, and collects every scikit-learn function whose code ran. From those it
lists
  - every module-level name in a loaded scikit-learn module bound to one of
    them (after unwrapping decorators) or to a class whose methods ran:
    KR_NWE_GLOBAL(module, name);
  - every method that ran, as found on the class it was called on (the
    class's own attribute lookup, base classes included):
    KR_NWE_METHOD(module, class, attribute).
kestrun records what each entry refers to at start-up and runs the native
search only while every one of them is still the same object.

With --merge the entries of the existing file are kept, so that running the
script under each covered scikit-learn version gives their union (an entry
a version lacks is recorded as absent there and must stay absent).

    python tools/nwe_search_surface.py [--merge]
"""
import argparse
import inspect
import os
import re
import sys
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "src", "kestrun", "startup", "nwe_search_surface.def")
GRID = [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]


def innermost(obj):
    if isinstance(obj, (classmethod, staticmethod)):
        obj = obj.__func__
    if isinstance(obj, property):
        obj = obj.fget
    try:
        obj = inspect.unwrap(obj)
    except ValueError:
        return None
    return getattr(obj, "__code__", None)


def trace():
    import sklearn
    from sklearn.kernel_ridge import KernelRidge
    from sklearn.model_selection import GridSearchCV

    skdir = os.path.dirname(sklearn.__file__) + os.sep
    codes, methods, reads = set(), set(), {}

    def hook(frame, event, arg):
        if event != "call":
            return
        co = frame.f_code
        if not co.co_filename.startswith(skdir):
            return
        codes.add(co)
        reads.setdefault(co, frame.f_globals)
        if co.co_argcount and co.co_varnames[0] in ("self", "cls"):
            obj = frame.f_locals.get(co.co_varnames[0])
            cls = obj if isinstance(obj, type) else type(obj)
            methods.add((cls, co.co_name, co))

    rng = np.random.default_rng(0)
    for n, m in [(40, 1), (157, 3), (600, 2)]:
        X = np.cumsum(rng.standard_normal((n, m)), axis=0).astype(np.float32)
        with warnings.catch_warnings():  # first calls import lazily: not traced
            warnings.simplefilter("ignore")
            GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)}).fit(X, X[:, 0])
        sys.setprofile(hook)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)}).fit(X, X[:, 0])
        finally:
            sys.setprofile(None)

    entries = set()
    classes = set()
    for cls, name, co in methods:
        for attr in {name, *([k for k, v in vars(cls).items() if innermost(v) is co])}:
            try:
                found = inspect.getattr_static(cls, attr)
            except AttributeError:
                continue
            if innermost(found) is co:
                entries.add(("METHOD", cls.__module__, cls.__qualname__, attr))
                classes.add(cls)
    def ours(val):
        return (isinstance(val, type) and val in classes) or (
            callable(val) and not isinstance(val, type) and innermost(val) in codes)

    # Names the traced code reads from its module's globals.
    for co, g in reads.items():
        for key in co.co_names:
            if key in g and ours(g[key]):
                entries.add(("GLOBAL", g["__name__"], key, ""))
    # Each traced function's or class's binding in its defining module and in
    # the packages above it (the names a call-time import reads).
    for modname, mod in list(sys.modules.items()):
        if not (modname == "sklearn" or modname.startswith("sklearn.")) or mod is None:
            continue
        for key, val in list(vars(mod).items()):
            home = getattr(val, "__module__", None) or ""
            if ours(val) and (home == modname or home.startswith(modname + ".")):
                entries.add(("GLOBAL", modname, key, ""))
    return entries


def read_existing():
    out = set()
    if not os.path.exists(OUT):
        return out
    for line in open(OUT):
        m = re.match(r'KR_NWE_(GLOBAL|METHOD)\("([^"]*)", "([^"]*)"(?:, "([^"]*)")?\)', line)
        if m:
            out.add((m.group(1), m.group(2), m.group(3), m.group(4) or ""))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--merge", action="store_true")
    args = ap.parse_args()
    entries = trace()
    if args.merge:
        entries |= read_existing()
    lines = ["// Written by tools/nwe_search_surface.py: the scikit-learn functions and methods",
             "// run_nwe's native alpha search stands in for (see that script). Each entry is",
             "// resolved at start-up; the native search runs only while all still resolve to",
             "// the same objects.",
             "// KR_NWE_GLOBAL(module, name): the module-level binding sys.modules[module].name",
             "// KR_NWE_METHOD(module, class, attribute): attribute as the class's lookup finds it"]
    for kind, mod, a, b in sorted(entries):
        if kind == "GLOBAL":
            lines.append(f'KR_NWE_GLOBAL("{mod}", "{a}")')
        else:
            lines.append(f'KR_NWE_METHOD("{mod}", "{a}", "{b}")')
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{OUT}: {sum(e[0] == 'GLOBAL' for e in entries)} globals, "
          f"{sum(e[0] == 'METHOD' for e in entries)} methods")


if __name__ == "__main__":
    main()
