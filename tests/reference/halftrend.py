"""tema3 and HalfTrend, step by step.

NumPy does the array arithmetic and the per-bar reductions exactly as the
function is defined; the two passes are plain loops over float32 scalars.
"""
import numpy as np

from reference import averages


def tema3(source, length, ema2=averages.ema2):
    ema1 = ema2(source, length)
    ema2_ = ema2(ema1, length)
    ema3 = ema2(ema2_, length)
    return 3 * (ema1 - ema2_) + ema3


def halftrend(high, low, close, tr, amplitude=2, channel_deviation=2.0, tema3=tema3):
    n = high.shape[0]
    atr2 = tr * 0.5
    dev = float(channel_deviation) * atr2
    if dev.dtype != np.float32:
        # `dev` is a float32 local; NumPy 1.x promotes a Python float too
        # large for float32 to a float64 product.
        raise ValueError("Buffer dtype mismatch, expected 'float32_t' but got 'double'")
    high_price = np.empty_like(high)
    low_price = np.empty_like(low)
    for i in range(amplitude):
        high_price[i] = np.float32(float(np.max(high[: i + 1])))
        low_price[i] = np.float32(float(np.min(low[: i + 1])))
    for i in range(amplitude, n):
        high_price[i] = np.float32(float(np.max(high[i - amplitude + 1 : i + 1])))
        low_price[i] = np.float32(float(np.min(low[i - amplitude + 1 : i + 1])))
    highma = tema3(high, 2 * amplitude)
    lowma = tema3(low, 2 * amplitude)

    trend = np.zeros(n, dtype=np.int32)
    next_trend = np.zeros(n, dtype=np.int32)
    max_low_price = np.zeros(n, dtype=np.float32)
    min_high_price = np.zeros(n, dtype=np.float32)
    if n > 0:
        max_low_price[0] = low[0]
        min_high_price[0] = high[0]
    for i in range(1, n):
        if next_trend[i - 1] == 1:
            if max_low_price[i - 1] > low_price[i - 1]:
                max_low_price[i] = max_low_price[i - 1]
            else:
                max_low_price[i] = low_price[i - 1]
            if highma[i] < max_low_price[i] and close[i] < low[i - 1]:
                trend[i] = 1
                next_trend[i] = 0
                min_high_price[i] = high_price[i]
            else:
                trend[i] = trend[i - 1]
                next_trend[i] = next_trend[i - 1]
                min_high_price[i] = min_high_price[i - 1]
        else:
            if min_high_price[i - 1] < high_price[i - 1]:
                min_high_price[i] = min_high_price[i - 1]
            else:
                min_high_price[i] = high_price[i - 1]
            if lowma[i] > min_high_price[i] and close[i] > high[i - 1]:
                trend[i] = 0
                next_trend[i] = 1
                max_low_price[i] = low_price[i]
            else:
                trend[i] = trend[i - 1]
                next_trend[i] = next_trend[i - 1]
                max_low_price[i] = max_low_price[i - 1]

    up = np.zeros(n, dtype=np.float32)
    down = np.zeros(n, dtype=np.float32)
    atr_high = np.zeros(n, dtype=np.float32)
    atr_low = np.zeros(n, dtype=np.float32)
    arrow_up = np.zeros(n, dtype=np.float32)
    arrow_down = np.zeros(n, dtype=np.float32)
    if n > 0:
        up[0] = max_low_price[0]
        down[0] = min_high_price[0]
        atr_high[0] = tr[0]
        atr_low[0] = tr[0]
    for i in range(1, n):
        if trend[i] == 0:
            if trend[i - 1] != 0:
                up[i] = down[i - 1]
                arrow_up[i] = up[i] - atr2[i]
            else:
                up[i] = up[i - 1] if up[i - 1] > max_low_price[i - 1] else max_low_price[i - 1]
            atr_high[i] = up[i] + dev[i]
            atr_low[i] = up[i] - dev[i]
        else:
            if trend[i - 1] != 1:
                down[i] = up[i - 1]
                arrow_down[i] = down[i] + atr2[i]
            else:
                down[i] = down[i - 1] if down[i - 1] < min_high_price[i - 1] else min_high_price[i - 1]
            atr_high[i] = down[i] + dev[i]
            atr_low[i] = down[i] - dev[i]

    halftrend_ = np.where(trend == 0, up, down)
    buy = np.where((trend == 0) & (np.roll(trend, 1) == 1), 1, 0)
    sell = np.where((trend == 1) & (np.roll(trend, 1) == 0), 1, 0)
    return {
        "halftrend": halftrend_,
        "atrHigh": atr_high,
        "atrLow": atr_low,
        "arrowUp": arrow_up,
        "arrowDown": arrow_down,
        "buy": buy,
        "sell": sell,
        # Internal arrays, for the invariant tests.
        "_trend": trend,
        "_next_trend": next_trend,
        "_up": up,
        "_down": down,
    }
