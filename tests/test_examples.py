"""The examples and the README's code run end to end in fresh interpreters and say what they computed."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
ROOT = EXAMPLES.parent
PLOT = 'the chart needs the plot extra: pip install ".[plot]"'
PANDAS = 'needs the pandas extra: pip install ".[pandas]"'
DASK = 'needs the dask extra: pip install ".[dask]"'


def python_blocks(path):
    return re.findall(r"```python\n(.*?)```", path.read_text(), re.S)


def run(*args, timeout=300):
    done = subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, cwd=EXAMPLES.parent)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_quickstart_summary_and_chart(tmp_path):
    pytest.importorskip("matplotlib", reason=PLOT)
    chart = tmp_path / "chart.png"
    out = run(EXAMPLES / "quickstart.py", "--chart", chart)
    assert "GOOG daily bars: 2148 (2004-08-19 .. 2013-03-01)" in out
    assert "range_filter(range_size(...)) equals dalvorex_swing: True" in out
    assert "(57 warm-up bars NaN)" in out
    assert f"Chart written to {chart}" in out
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_quickstart_without_matplotlib(tmp_path):
    # The README's first command installs no plot extra: the example still
    # runs and says how to get the chart.
    chart = tmp_path / "chart.png"
    code = ("import sys, runpy; sys.modules['matplotlib'] = None; "
            f"sys.argv = ['quickstart.py', '--chart', {str(chart)!r}]; "
            f"runpy.run_path({str(EXAMPLES / 'quickstart.py')!r}, run_name='__main__')")
    out = run("-c", code)
    assert "HalfTrend on 2013-03-01:" in out
    assert 'Chart skipped: matplotlib is not installed (pip install ".[plot]").' in out
    assert not chart.exists()


def test_pandas_frame():
    pytest.importorskip("pandas", reason=PANDAS)
    out = run(EXAMPLES / "pandas_frame.py")
    assert "rows 2148, columns 19;" in out
    gap = float(out.split("rolling(20).mean(): ")[1].split()[0])
    assert gap < 1e-9


def test_many_symbols_on_dask_equal_serial_calls():
    pytest.importorskip("dask", reason=DASK)
    pytest.importorskip("distributed", reason=DASK)
    out = run(EXAMPLES / "many_symbols_dask.py", "--symbols", 40, "--bars", 300,
              "--groups", 8, "--workers", 2)
    assert "40 symbols x 300 bars in 8 tasks on 2 workers; results equal serial calls: True" in out


def test_readme_code_runs():
    # The first example (kestrun_ta on a DataFrame) and the exact module's
    # section, in the order a reader meets them, as one script from the
    # repository root where the README's paths point.
    pytest.importorskip("pandas", reason=PANDAS)
    blocks = python_blocks(ROOT / "README.md")
    assert len(blocks) >= 3 and "import kestrun_ta as ta" in blocks[0]
    script = "\n".join(blocks) + (
        "\nassert df.shape[0] == 2148 and 'rf_filter' in df and smooth.shape == (250,)"
        "\nassert close[-250:].min() - 1 < smooth.min() and smooth.max() < close[-250:].max() + 1"
        "\nprint('readme ok')")
    out = run("-c", script)
    assert "rf_filter" in out and out.rstrip().endswith("readme ok")


def test_companion_page_code_runs():
    pytest.importorskip("pandas", reason=PANDAS)
    # exc_type: without pyarrow, dask.dataframe raises a plain ImportError
    pytest.importorskip("dask.dataframe", reason='the Dask part needs pip install ".[dask]"',
                        exc_type=ImportError)
    blocks = python_blocks(ROOT / "docs" / "companion.md")
    script = "\n".join(blocks) + (
        "\nassert list(swing.columns) == ['upper', 'lower', 'filter']"
        "\nassert sma.isna().sum() == 19 and set(df['trend'].unique()) == {0, 1}"
        "\nassert 'rf_filter' in df and prices['sma'].isna().sum() == 2 * 19"
        "\nassert len(result) == len(prices)\nprint('ok')")
    assert run("-c", script).strip() == "ok"


def test_live_replay_equals_the_batch():
    out = run(EXAMPLES / "live.py")
    assert "GOOG daily bars replayed one at a time: 2148" in out
    assert out.count("equals the batch bit for bit: True") == 5
    assert "ta.live('sma') equals ta.sma: True" in out and "equals ta.halftrend: True" in out
