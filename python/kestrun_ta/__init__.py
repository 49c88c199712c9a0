"""kestrun_ta: kestrun's indicators for pandas, polars and plain NumPy users.

The exact module ``kestrun`` takes NumPy arrays of one element type, shapes its
results its own way and checks no values. This layer sits on top of it and
calls nothing but kestrun's public functions (and the batch engine
``kestrun_many`` for many symbols):

- inputs: NumPy arrays of any real dtype, lists, pandas and polars Series,
  converted to the element type the core needs (no copy when they already
  have it, one conversion otherwise);
- outputs: pandas in, pandas out on the input's index (a DataFrame with named
  columns for multi-output indicators); polars in, polars out; NumPy otherwise;
- every result has the input's length (``ema`` padded with NaN at the front),
  and ``warmup="nan"`` masks each indicator's warm-up bars;
- arguments are checked before the core is called, with messages naming the
  parameter, its value and the allowed range.

Importing it registers the pandas accessor ``df.kestrun`` (at once when pandas
is already imported, else as soon as pandas is); pandas, polars and dask are
optional and never imported by kestrun_ta itself before an input of theirs
arrives.
"""
import importlib as _importlib
import sys as _sys
from importlib import metadata as _metadata

from ._api import (atr, dalvorex_swing, ema, ema2, ewma, halftrend, lookback, nwe, range_filter,
                   range_size, run_nwe, sma, tema, tema3, trend, true_range)
from ._many import by_symbol
from ._live import live  # noqa: F401  (bar-by-bar indicators, kestrun_live)

try:
    __version__ = _metadata.version("kestrun")
except _metadata.PackageNotFoundError:  # a source tree on sys.path, not installed
    __version__ = "0+unknown"

__all__ = ["ewma", "ema2", "tema3", "halftrend", "range_size", "range_filter",
           "dalvorex_swing", "run_nwe", "ema", "tema", "sma", "true_range", "atr", "trend", "nwe",
           "lookback", "by_symbol", "__version__"]

# help() and pickle name the functions where users find them.
for _name in __all__[:-1]:
    globals()[_name].__module__ = __name__
del _name

from ._lazy import register_after_import as _register_after_import

# df.kestrun for pandas, pl.col(...).kestrun for polars: at once when the
# library is loaded, else right after its first import.
for _lib, _mod in (("pandas", "._accessor"), ("polars", "._polars")):
    if _lib in _sys.modules:
        _importlib.import_module(__name__ + _mod)
    else:
        _register_after_import(_lib, __name__ + _mod)
del _lib, _mod
