"""kestrun_ta's annotations: mypy and pyright accept the correct calls and flag every wrong one."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CALLS = Path(__file__).resolve().parent / "typing" / "ta_calls.py"


def wrong_lines():
    return {i for i, line in enumerate(CALLS.read_text().splitlines(), 1)
            if line.rstrip().endswith("# wrong")}


def flagged(output, name):
    lines = set()
    for line in output.splitlines():
        # mypy: "file.py:12: error: ..."; pyright: "  /path/file.py:12:5 - error: ..."
        if name in line and "error" in line:
            tail = line.split(name + ":", 1)[1]
            lines.add(int(tail.split(":", 1)[0]))
    return lines


def test_py_typed_is_shipped():
    assert (ROOT / "python" / "kestrun_ta" / "py.typed").exists()


def test_mypy_flags_exactly_the_wrong_calls(tmp_path):
    pytest.importorskip("mypy")
    pytest.importorskip("pandas")
    pytest.importorskip("polars")
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"))
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--follow-imports=silent",
                           "--cache-dir", str(tmp_path / "cache"), "--show-error-codes", str(CALLS)],
                          capture_output=True, text=True, env=env, cwd=tmp_path)
    assert flagged(done.stdout, CALLS.name) == wrong_lines(), done.stdout


def test_pyright_flags_exactly_the_wrong_calls(tmp_path):
    pytest.importorskip("pandas")
    pytest.importorskip("polars")
    exe = shutil.which("pyright", path=str(Path(sys.executable).parent)) or shutil.which("pyright")
    if exe is None or shutil.which("node") is None:
        pytest.skip("pyright needs the pyright package (test extra) and node")
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({
        "extraPaths": [str(ROOT / "python")], "pythonVersion": "3.11",
        "reportMissingModuleSource": False}))
    try:
        done = subprocess.run([exe, "-p", str(tmp_path / "pyrightconfig.json"),
                               "--pythonpath", sys.executable, str(CALLS)],
                              capture_output=True, text=True, timeout=240, cwd=tmp_path)
    except subprocess.TimeoutExpired:
        pytest.skip("pyright did not answer in 240 s (its first run fetches its engine; "
                    "offline CI may not have it)")
    if "error" not in done.stdout and done.returncode not in (0, 1):
        pytest.skip(f"pyright could not run: {done.stderr[-300:]}")
    assert flagged(done.stdout, CALLS.name) == wrong_lines(), done.stdout
