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
from sample_calls import FUNCTION_NAMES as FUNCTIONS

ROOT = Path(__file__).resolve().parent.parent
TYPING = Path(__file__).resolve().parent / "typing"


def installed_dir():
    """The site-packages directory kestrun was imported from, or None for a build tree."""
    here = Path(kestrun.__file__).resolve().parent
    installed = {Path(sysconfig.get_paths()[k]).resolve() for k in ("purelib", "platlib")}
    return here if here in installed else None


def run_mypy(tmp_path, target):
    """mypy on one file. An installed kestrun is found the way a user's mypy finds
    it, through site-packages; a build tree is given the source stub."""
    pytest.importorskip("mypy")
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if installed_dir() is None:
        stubs = tmp_path / "stubs"
        stubs.mkdir()
        shutil.copy(ROOT / "kestrun.pyi", stubs / "kestrun.pyi")
        env["MYPYPATH"] = str(stubs)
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
    stub = (installed_dir() or ROOT) / "kestrun.pyi"
    tree = ast.parse(stub.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_lists_every_function():
    assert sorted(stub_functions()) == sorted(FUNCTIONS)
    for name in FUNCTIONS:
        assert callable(getattr(kestrun, name, None)), f"kestrun has no function {name}"


def test_usage_file_runs_against_the_module():
    # Running the usage file checks what the stub promises (keyword names,
    # result types and dtypes, the seven halftrend keys) against the module.
    pytest.importorskip("typing_extensions")
    missing = [name for name in FUNCTIONS if not hasattr(kestrun, name)]
    assert not missing, "kestrun lacks functions of its table: " + ", ".join(missing)
    done = subprocess.run([sys.executable, str(TYPING / "usage.py")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_installed_module_has_its_stubs():
    # Beside the module for editors (pyright, Pylance), and as the stub-only
    # package mypy looks for; both are the same file.
    here = installed_dir()
    if here is None:
        pytest.skip("kestrun is imported from a build tree, not an installation")
    beside = here / "kestrun.pyi"
    package = here / "kestrun-stubs" / "__init__.pyi"
    assert beside.read_text() == package.read_text()
    assert "class HalfTrendResult(TypedDict)" in beside.read_text()
