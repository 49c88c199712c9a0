"""The function table (src/kestrun/table/functions.def) against what is built from it."""
import subprocess
import sys

import pytest

from sample_calls import TABLE, function_table


@pytest.mark.parametrize("path", sorted(function_table.generated(), key=str), ids=lambda p: p.name)
def test_generated_files_are_current(path):
    assert path.read_text() == function_table.generated()[path], (
        f"{path.name} is out of date: run python tools/function_table.py")


def test_check_mode_reports_a_stale_file(tmp_path, monkeypatch):
    stale = tmp_path / "kestrun.pyi"
    stale.write_text("")
    monkeypatch.setattr(function_table, "ROOT", tmp_path)
    monkeypatch.setattr(function_table, "generated", lambda: {stale: "current\n"})
    assert function_table.main(["function_table.py", "--check"]) == 1
    stale.write_text("current\n")
    assert function_table.main(["function_table.py", "--check"]) == 0


def test_batch_engine_has_exactly_the_batch_rows_in_table_order():
    import kestrun_many

    names = [n for n in vars(kestrun_many) if not n.startswith("__")]
    # then its one utility outside the table
    assert names == [f.name for f in TABLE if f.batch] + ["run_starts"]


def test_namespace_holds_exactly_the_table_functions_in_table_order():
    code = (
        "import kestrun\n"
        "print(' '.join(n for n in vars(kestrun) if not n.startswith('__')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    names = out.split()
    listed = [f.name for f in TABLE]
    assert sorted(names) == sorted(listed + ["np", "KernelRidge", "GridSearchCV"])
    # METH_O functions come with the module object, the others are bound in table order.
    single = [f.name for f in TABLE if f.convention == "single_arg"]
    fast = [f.name for f in TABLE if f.convention == "fastcall"]
    assert [n for n in names if n in single] == single
    assert [n for n in names if n in fast] == fast


def test_rows_are_well_formed():
    for f in TABLE:
        kinds = [p.optional for p in f.params]
        assert kinds == sorted(kinds), f"{f.name}: a parameter without a default follows one with"
        if not f.has_fast_path:
            assert not f.pristine_functions and not f.pristine_numpy, f.name
        assert set(f.pristine_functions) <= {g.name for g in TABLE}, f.name
