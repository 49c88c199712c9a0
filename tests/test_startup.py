"""Module start-up, each case in a fresh interpreter."""
import os
import subprocess
import sys
import textwrap

import pytest

from sample_calls import TABLE

FASTCALL = [f.name for f in TABLE if f.convention == "fastcall"]
SINGLE_ARG = [f.name for f in TABLE if f.convention == "single_arg"]


def run(code):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONWARNINGS=""),
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_namespace_after_start_up():
    out = run(
        f"""
        fastcall, single_arg = {FASTCALL!r}, {SINGLE_ARG!r}
        import builtins, numpy, kestrun
        from sklearn.kernel_ridge import KernelRidge
        from sklearn.model_selection import GridSearchCV
        assert kestrun.np is numpy
        assert kestrun.KernelRidge is KernelRidge and kestrun.GridSearchCV is GridSearchCV
        assert kestrun.__builtins__ is builtins
        assert kestrun.__test__ == {{}} and kestrun.__doc__ is None
        assert not hasattr(kestrun, "best_alpha")
        for name in fastcall:
            f = getattr(kestrun, name)
            assert f.__self__ is None and f.__module__ == "kestrun" and f.__doc__ is None, name
            assert f.__name__ == name
        for name in single_arg:
            f = getattr(kestrun, name)
            assert f.__self__ is kestrun and f.__doc__ is None, name
        print("ok")
        """
    )
    assert out.strip() == "ok"


def test_reimport_returns_the_same_module():
    run(
        """
        import sys, kestrun
        first = kestrun
        np_, ewma, test = kestrun.np, kestrun.ewma, kestrun.__test__
        kestrun.np = "changed"
        del sys.modules["kestrun"]
        import kestrun
        assert kestrun is first
        assert kestrun.np == "changed" and kestrun.ewma is ewma and kestrun.__test__ is test
        """
    )


def test_missing_sklearn_submodule_fails_with_an_init_entry_and_retry_succeeds():
    out = run(
        """
        import sys, traceback
        sys.modules["sklearn.kernel_ridge"] = None
        try:
            import kestrun
        except ImportError as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print(type(e).__name__, names[-1])
        assert "kestrun" not in sys.modules
        del sys.modules["sklearn.kernel_ridge"]
        import kestrun
        import numpy as np
        print(kestrun.ewma(np.ones(2, np.float32), 0.5))
        """
    )
    assert out.splitlines() == ["ModuleNotFoundError init kestrun", "[1. 1.]"]


def test_missing_numpy_gives_the_c_api_import_error():
    out = run(
        """
        import sys, traceback
        for name in list(sys.modules):
            if name == "numpy" or name.startswith("numpy."):
                del sys.modules[name]
        sys.modules["numpy"] = None
        try:
            import kestrun
        except ImportError as e:
            print(str(e))
            print(traceback.extract_tb(e.__traceback__)[-1].name)
        """
    )
    assert out.splitlines() == [
        "numpy.core.multiarray failed to import (auto-generated because you didn't call "
        "'numpy.import_array()' after cimporting numpy; use '<void>numpy._import_array' to disable "
        "if you are certain you don't need it).",
        "init kestrun",
    ]


def test_missing_class_is_reported_by_name_and_found_in_sys_modules():
    out = run(
        """
        import sys, types
        import sklearn.kernel_ridge
        sys.modules["sklearn.model_selection"] = types.ModuleType("sklearn.model_selection")
        try:
            import kestrun
        except ImportError as e:
            print(type(e).__name__, e)
        sentinel = object()
        sys.modules["sklearn.model_selection.GridSearchCV"] = sentinel
        import kestrun
        print(kestrun.GridSearchCV is sentinel)
        """
    )
    assert out.splitlines() == ["ImportError cannot import name GridSearchCV", "True"]


def test_host_flag_renames_the_module_to_main():
    out = run(
        """
        import ctypes, importlib.util, sys
        origin = importlib.util.find_spec("kestrun").origin
        lib = ctypes.CDLL(origin)
        ctypes.c_int.in_dll(lib, "kestrun_module_is_main").value = 1
        import kestrun
        print(kestrun.__name__, sys.modules["kestrun"] is kestrun)
        """
    )
    assert out.split() == ["__main__", "True"]


def test_only_the_init_function_and_flag_are_exported():
    import importlib.util

    origin = importlib.util.find_spec("kestrun").origin
    proc = subprocess.run(["nm", "-D", "--defined-only", origin], capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.skip("nm not available")
    exported = {line.split()[-1] for line in proc.stdout.splitlines() if line.split()[1] in "TDBRV"}
    # A sanitizer build adds an ODR indicator next to each exported variable.
    exported = {s for s in exported if not s.startswith("__odr_asan.")}
    assert exported == {"PyInit_kestrun", "kestrun_module_is_main"}


def test_a_second_interpreter_is_refused():
    out = run(
        """
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            print("skip")
            raise SystemExit
        import kestrun
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import kestrun")
        except Exception as e:
            print(e)
        """
    )
    if out.strip() == "skip":
        pytest.skip("no subinterpreter module in this Python")
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in out
