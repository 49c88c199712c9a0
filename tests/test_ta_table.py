"""kestrun_ta's signatures follow the function table; its additions are the documented ones."""
import inspect

import pytest

import kestrun
import kestrun_ta as ta
from kestrun_ta._table import FUNCTIONS

# The companion's name -> the row of the table it calls.
COMPANION = {name: name for name in FUNCTIONS}
COMPANION.update({"ema": "ema2", "tema": "tema3", "sma": "ema"})
# Documented additions: halftrend's tr may be left out (ATR(100) of the bars).
ADDED_DEFAULTS = {("halftrend", "tr"): None}


def test_every_row_of_the_table_has_its_companion_function():
    assert set(FUNCTIONS) <= set(COMPANION)
    assert all(callable(getattr(kestrun, row)) for row in FUNCTIONS)


@pytest.mark.parametrize("name", list(COMPANION))
def test_positional_parameters_follow_the_table(name):
    row = FUNCTIONS[COMPANION[name]]
    params = [p for p in inspect.signature(getattr(ta, name)).parameters.values()
              if p.kind is p.POSITIONAL_OR_KEYWORD]
    want = [a[0] for a in row["arrays"]] + [s[0] for s in row["scalars"]]
    assert [p.name for p in params] == want
    defaults = {a[0]: None for a in row["arrays"]}
    defaults.update({s[0]: s[2] for s in row["scalars"]})
    for p in params:
        got = None if p.default is p.empty else p.default
        expected = ADDED_DEFAULTS.get((name, p.name), defaults[p.name])
        assert got == expected and type(got) is type(expected), (name, p.name)
    # Everything the companion adds is keyword-only.
    extra = [p for p in inspect.signature(getattr(ta, name)).parameters.values()
             if p.kind not in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    assert extra == []


def test_halftrend_result_keys_come_from_the_table():
    import numpy as np

    x = np.linspace(1, 2, 20)
    assert tuple(ta.halftrend(x, x, x, x)) == FUNCTIONS["halftrend"]["result_keys"]
