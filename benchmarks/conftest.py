"""pytest-benchmark set-up of the benchmark suite: `python -m pytest benchmarks`
collects benchmarks/bench_*.py (and nothing else; `python -m pytest` alone
still collects only tests/), puts tests/ on the path for the shared inputs and
the literal versions, and times everything on a warm allocator (peers.py)
except where a benchmark sets its own.

KESTRUN_BENCH_QUICK=1 picks each file's quick sizes and shortens every
benchmark to a few rounds; `--benchmark-disable` runs each once (smoke run).
"""
import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
for path in (HERE, HERE.parent / "tests"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import peers  # noqa: E402

QUICK = os.environ.get("KESTRUN_BENCH_QUICK") == "1"


def pytest_collect_file(file_path, parent):
    # pytest collects a file named on the command line itself, whatever its name.
    if file_path.suffix == ".py" and file_path.name.startswith("bench_") and not parent.session.isinitpath(file_path):
        return pytest.Module.from_parent(parent, path=file_path)
    return None


def pytest_collection_modifyitems(config, items):
    if QUICK:
        for item in items:
            if item.get_closest_marker("benchmark") is None:
                item.add_marker(pytest.mark.benchmark(max_time=0.02, min_rounds=2))


@pytest.fixture(autouse=True)
def _warm_allocator(request):
    if not getattr(request.module, "OWN_ALLOCATOR", False):
        peers.set_allocator("warm")
