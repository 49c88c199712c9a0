"""Literal versions of the functions whose own literal module has not landed yet.

Each is the algorithm written straight down in Python/NumPy: scalar
``np.float32`` / ``float`` arithmetic in loops, NumPy calls where the algorithm
makes them. They are the "what you would write without kestrun" baseline of
the benchmark; run.py prefers the dedicated literal_<area>.py modules and
falls back to these until those exist.
"""
import numpy as np

from reference.averages import ema2 as _ema2


def tema3(source, length):
    ema1 = _ema2(source, length)
    ema2_ = _ema2(ema1, length)
    ema3 = _ema2(ema2_, length)
    return 3 * (ema1 - ema2_) + ema3


def halftrend(high, low, close, tr, amplitude=2, channel_deviation=2.0):
    f32 = np.float32
    n = high.shape[0]
    atr2 = tr * 0.5
    dev = float(channel_deviation) * atr2
    high_price = np.empty_like(high)
    low_price = np.empty_like(low)
    for i in range(amplitude):
        high_price[i] = float(np.max(high[:i + 1]))
        low_price[i] = float(np.min(low[:i + 1]))
    for i in range(amplitude, n):
        high_price[i] = float(np.max(high[i - amplitude + 1:i + 1]))
        low_price[i] = float(np.min(low[i - amplitude + 1:i + 1]))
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
            a, b = max_low_price[i - 1], low_price[i - 1]
            max_low_price[i] = a if a > b else b
            if highma[i] < max_low_price[i] and close[i] < low[i - 1]:
                trend[i] = 1
                next_trend[i] = 0
                min_high_price[i] = high_price[i]
            else:
                trend[i] = trend[i - 1]
                next_trend[i] = next_trend[i - 1]
                min_high_price[i] = min_high_price[i - 1]
        else:
            a, b = min_high_price[i - 1], high_price[i - 1]
            min_high_price[i] = a if a < b else b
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
                arrow_up[i] = f32(up[i]) - f32(atr2[i])
            else:
                a, b = up[i - 1], max_low_price[i - 1]
                up[i] = a if a > b else b
            atr_high[i] = f32(up[i]) + f32(dev[i])
            atr_low[i] = f32(up[i]) - f32(dev[i])
        else:
            if trend[i - 1] != 1:
                down[i] = up[i - 1]
                arrow_down[i] = f32(down[i]) + f32(atr2[i])
            else:
                a, b = down[i - 1], min_high_price[i - 1]
                down[i] = a if a < b else b
            atr_high[i] = f32(down[i]) + f32(dev[i])
            atr_low[i] = f32(down[i]) - f32(dev[i])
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
    }
