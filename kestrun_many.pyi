"""Type information for kestrun_many, kestrun's functions over many symbols.

Each array argument is a 2-D NumPy array (one row per symbol) or a list or
tuple of 1-D arrays (one per symbol, any lengths) of the element type the
kestrun function needs. A 2-D input gives 2-D results (``halftrend``: a dict
of 2-D arrays); a sequence gives a list with one result per row.
``run_starts`` finds the rows where a run of equal keys begins, for grouping
a long frame.
"""

from typing import Optional, Sequence, SupportsFloat, SupportsIndex, TypedDict, Union, overload

import numpy as np
from numpy.typing import NDArray
from typing_extensions import Buffer

class HalfTrendResult(TypedDict):
    halftrend: NDArray[np.float32]
    atrHigh: NDArray[np.float32]
    atrLow: NDArray[np.float32]
    arrowUp: NDArray[np.float32]
    arrowDown: NDArray[np.float32]
    buy: NDArray[np.int_]
    sell: NDArray[np.int_]

_F32 = NDArray[np.float32]
_F64 = NDArray[np.float64]
_Rows32 = Sequence[_F32]
_Rows64 = Sequence[_F64]

@overload
def ewma(series: _F32, alpha: SupportsFloat, *, threads: Optional[SupportsIndex] = ...) -> _F32: ...
@overload
def ewma(
    series: _Rows32,
    alpha: SupportsFloat,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> list[_F32]: ...
@overload
def ema2(
    source: _F32,
    length: SupportsFloat,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> _F32: ...
@overload
def ema2(
    source: _Rows32,
    length: SupportsFloat,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> list[_F32]: ...
@overload
def tema3(
    source: _F32,
    length: SupportsFloat,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> _F32: ...
@overload
def tema3(
    source: _Rows32,
    length: SupportsFloat,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> list[_F32]: ...
@overload
def halftrend(
    high: _F32,
    low: _F32,
    close: _F32,
    tr: _F32,
    amplitude: SupportsIndex = ...,
    channel_deviation: SupportsFloat = ...,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> HalfTrendResult: ...
@overload
def halftrend(
    high: _Rows32,
    low: _Rows32,
    close: _Rows32,
    tr: _Rows32,
    amplitude: SupportsIndex = ...,
    channel_deviation: SupportsFloat = ...,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> list[HalfTrendResult]: ...
@overload
def ema(x: _F64, period: SupportsIndex, *, threads: Optional[SupportsIndex] = ...) -> _F64: ...
@overload
def ema(
    x: _Rows64,
    period: SupportsIndex,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> list[_F64]: ...
@overload
def range_size(
    arr: _F64,
    range_period: SupportsIndex,
    range_multiplier: SupportsFloat,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> _F64: ...
@overload
def range_size(
    arr: _Rows64,
    range_period: SupportsIndex,
    range_multiplier: SupportsFloat,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> list[_F64]: ...
@overload
def range_filter(x: _F64, r: _F64, *, threads: Optional[SupportsIndex] = ...) -> _F64: ...
@overload
def range_filter(
    x: _Rows64,
    r: _Rows64,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> list[_F64]: ...
@overload
def dalvorex_swing(
    arr: _F64,
    swing_period: SupportsIndex,
    swing_multiplier: SupportsFloat,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> _F64: ...
@overload
def dalvorex_swing(
    arr: _Rows64,
    swing_period: SupportsIndex,
    swing_multiplier: SupportsFloat,
    *,
    threads: Optional[SupportsIndex] = ...,
) -> list[_F64]: ...

def run_starts(
    keys: NDArray[np.generic],
    data: Union[None, Buffer, Sequence[Buffer]] = None,
    *,
    limit: Optional[SupportsIndex] = ...,
    threads: Optional[SupportsIndex] = ...,
) -> Optional[NDArray[np.int64]]: ...
