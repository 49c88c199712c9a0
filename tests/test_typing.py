"""The type stub: mypy accepts correct calls, reports deliberate mistakes, and the
stub matches the module at run time."""
import ast
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import kestrun

ROOT = Path(__file__).resolve().parent.parent
TYPING = Path(__file__).resolve().parent / "typing"
FUNCTIONS = ["ewma", "ema2", "tema3", "halftrend", "ema", "range_size", "range_filter",
             "dalvorex_swing", "run_nwe"]


def shipped_stub():
    """The stub beside the imported module (an installed wheel), else the source tree's."""
    beside = Path(kestrun.__file__).with_name("kestrun.pyi")
    return beside if beside.exists() else ROOT / "kestrun.pyi"


def run_mypy(tmp_path, target):
    pytest.importorskip("mypy")
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    shutil.copy(shipped_stub(), stubs / "kestrun.pyi")
    env = dict(os.environ, MYPYPATH=str(stubs))
    cmd = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--show-error-codes",
           "--no-error-summary", "--cache-dir", str(tmp_path / "cache"), "--config-file", "",
           str(target)]
    done = subprocess.run(cmd, cwd=tmp_path, env=env, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def test_correct_usage_type_checks(tmp_path):
    code, out = run_mypy(tmp_path, TYPING / "usage.py")
    assert code == 0, out


def test_deliberate_errors_are_reported(tmp_path):
    target = TYPING / "errors.py"
    expected = {
        (n, m.group(1))
        for n, text in enumerate(target.read_text().splitlines(), 1)
        if (m := re.search(r"# E: ([a-z-]+)$", text))
    }
    code, out = run_mypy(tmp_path, target)
    reported = {(int(m.group(1)), m.group(2))
                for m in re.finditer(r"errors\.py:(\d+): error: .*\[([a-z-]+)\]$", out, re.M)}
    assert code == 1, out
    assert reported == expected, out


def stub_functions():
    tree = ast.parse((ROOT / "kestrun.pyi").read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_lists_every_function():
    assert sorted(stub_functions()) == sorted(FUNCTIONS)
    for name in FUNCTIONS:
        if hasattr(kestrun, name):
            assert callable(getattr(kestrun, name)), name


def test_usage_file_runs_against_the_module():
    # Running the usage file checks what the stub promises (keyword names,
    # result types and dtypes, the seven halftrend keys) against the module.
    pytest.importorskip("typing_extensions")
    missing = [name for name in FUNCTIONS if not hasattr(kestrun, name)]
    if missing:
        pytest.skip("not built yet: " + ", ".join(missing))
    done = subprocess.run([sys.executable, str(TYPING / "usage.py")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_installed_module_has_its_stub_beside_it():
    here = Path(kestrun.__file__).resolve().parent
    installed = {Path(sysconfig.get_paths()[k]).resolve() for k in ("purelib", "platlib")}
    if here not in installed:
        pytest.skip("kestrun is imported from a build tree, not an installation")
    assert (here / "kestrun.pyi").is_file()
