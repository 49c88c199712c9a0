"""Type information for the kestrun extension module.

Arrays are one-dimensional NumPy arrays (``run_nwe``: two-dimensional) of the
stated element type. Arrays of another element type are refused with a
ValueError, never converted; convert with ``arr.astype(np.float32)`` (or
``np.float64``) first. Any stride is accepted, read-only arrays too.

Scalars: real parameters take any object with ``__float__`` (Python and NumPy
floats and ints); integer parameters take Python and NumPy integers.

``HalfTrendResult`` exists only for type checkers; import it under
``if typing.TYPE_CHECKING:``.
"""

from typing import Any, SupportsFloat, SupportsIndex, TypedDict

import numpy as np
from numpy.typing import NDArray

class HalfTrendResult(TypedDict):
    """The dictionary ``halftrend`` returns; every array has one element per bar."""

    halftrend: NDArray[np.float32]
    atrHigh: NDArray[np.float32]
    atrLow: NDArray[np.float32]
    arrowUp: NDArray[np.float32]
    arrowDown: NDArray[np.float32]
    buy: NDArray[np.int_]
    sell: NDArray[np.int_]

def ewma(series: NDArray[np.float32], alpha: SupportsFloat) -> NDArray[np.float32]:
    """Exponential average with weight ``alpha`` on the newest sample, seeded with ``series[0]``."""

def ema2(source: NDArray[np.float32], length: SupportsFloat) -> NDArray[np.float32]:
    """``ewma`` with ``alpha = 2 / (length + 1)`` (``alpha = 1`` when ``length <= 1``)."""

def tema3(source: NDArray[np.float32], length: SupportsFloat) -> NDArray[np.float32]:
    """Triple exponential average ``3 * (e1 - e2) + e3`` of three nested ``ema2`` passes."""

def halftrend(
    high: NDArray[np.float32],
    low: NDArray[np.float32],
    close: NDArray[np.float32],
    tr: NDArray[np.float32],
    amplitude: SupportsIndex = 2,
    channel_deviation: SupportsFloat = 2.0,
) -> HalfTrendResult:
    """HalfTrend line, channel, arrows and buy/sell markers; needs ``1 <= amplitude <= len(high)``."""

def ema(x: NDArray[np.float64], period: SupportsIndex) -> NDArray[np.float64]:
    """Equal-weight window average (not exponential); ``period - 1`` elements shorter than ``x``."""

def range_size(
    arr: NDArray[np.float64], range_period: SupportsIndex, range_multiplier: SupportsFloat
) -> NDArray[np.float64]:
    """Double-smoothed absolute change times ``range_multiplier``; first ``3 * range_period - 3`` are NaN."""

def range_filter(x: NDArray[np.float64], r: NDArray[np.float64]) -> NDArray[np.float64]:
    """Range filter of ``x`` with range ``r``: an (n, 3) array of upper band, lower band, filter."""

def dalvorex_swing(
    arr: NDArray[np.float64], swing_period: SupportsIndex, swing_multiplier: SupportsFloat
) -> NDArray[np.float64]:
    """``range_filter(arr, range_size(arr, swing_period, swing_multiplier))``: an (n, 3) array."""

def run_nwe(indata: NDArray[np.float32], /) -> NDArray[np.float32]:
    """Gaussian kernel smoother of column 0 over the rows of a 2-D array, then a trailing 5-sample mean.

    Uses every row, later ones included: not causal.
    """

KernelRidge: Any
GridSearchCV: Any
__test__: dict[str, Any]
