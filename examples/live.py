"""Live indicators: the bundled GOOG bars replayed one bar at a time.

    python examples/live.py

Feeds the daily bars (GOOG, 2004-08-19 to 2013-03-01; see examples/data/README.md)
to kestrun_live bar by bar, as a trading loop would, pickles the objects half
way (a restart), and checks that every value equals the batch functions on the
whole history, bit for bit. The same through the companion's ta.live, with
halftrend's default ATR(100) kept live too.
"""
import csv
import pickle
from pathlib import Path

import numpy as np

import kestrun
import kestrun_live
import kestrun_ta as ta

DATA = Path(__file__).resolve().parent / "data" / "GOOG.csv"


def load_bars(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    return {k: np.array([float(r[k]) for r in rows]) for k in ("High", "Low", "Close")}


def same(a, b):
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def main():
    bars = load_bars(DATA)
    high, low, close = bars["High"], bars["Low"], bars["Close"]
    n = len(close)
    h32, l32, c32 = (a.astype(np.float32) for a in (high, low, close))
    prev = np.concatenate(([close[0]], close[:-1]))
    tr32 = np.maximum(high - low, np.maximum(np.abs(high - prev), np.abs(low - prev))).astype(np.float32)

    # One symbol; each update gets one bar shaped (1,), as a live feed delivers it.
    live = {
        "ema2": (kestrun_live.ema2(20.0), lambda i: (c32[i:i + 1],)),
        "tema3": (kestrun_live.tema3(10.0), lambda i: (c32[i:i + 1],)),
        "halftrend": (kestrun_live.halftrend(2, 2.0), lambda i: (h32[i:i + 1], l32[i:i + 1], c32[i:i + 1],
                                                                  tr32[i:i + 1])),
        "ema": (kestrun_live.ema(20), lambda i: (close[i:i + 1],)),
        "dalvorex_swing": (kestrun_live.dalvorex_swing(20, 3.5), lambda i: (close[i:i + 1],)),
    }
    outputs = {name: [] for name in live}
    for i in range(n):
        if i == n // 2:  # a restart half way: the state travels through pickle
            live = {name: (pickle.loads(pickle.dumps(obj)), args) for name, (obj, args) in live.items()}
        for name, (obj, args) in live.items():
            outputs[name].append(obj.update(*args(i)))

    def stacked(name):
        outs = outputs[name]
        if isinstance(outs[0], dict):
            return {k: np.concatenate([o[k] for o in outs]) for k in outs[0]}
        return np.concatenate(outs)

    batch = {
        "ema2": kestrun.ema2(c32, 20.0),
        "tema3": kestrun.tema3(c32, 10.0),
        "ema": np.concatenate([np.full(19, np.nan), kestrun.ema(close, 20)]),
        "dalvorex_swing": kestrun.dalvorex_swing(close, 20, 3.5),
    }
    ht = kestrun.halftrend(h32, l32, c32, tr32, 2, 2.0)
    ht["buy"][0] = 0  # the batch compares bar 0 with the last bar; bar by bar it cannot
    batch["halftrend"] = ht
    print(f"GOOG daily bars replayed one at a time: {n}")
    for name in live:
        got = stacked(name)
        equal = all(same(got[k], ht[k]) for k in ht) if name == "halftrend" else same(got, batch[name])
        assert equal, name
        print(f"  {name:15s} equals the batch bit for bit: {equal}")

    # The companion: trader names (sma: the window average), float64 in,
    # halftrend's default ATR(100) live.
    sma = ta.live("sma", period=20)
    trend = ta.live("halftrend", amplitude=2, channel_deviation=2.0)
    got_sma = np.concatenate([sma.update(close=close[i:i + 1]) for i in range(n)])
    got_ht = [trend.update(high=high[i:i + 1], low=low[i:i + 1], close=close[i:i + 1]) for i in range(n)]
    want_ht = ta.halftrend(high, low, close)
    want_ht["buy"][0] = 0
    ok_sma = same(got_sma, ta.sma(close, 20))
    ok_ht = all(same(np.concatenate([g[k] for g in got_ht]), want_ht[k]) for k in want_ht)
    assert ok_sma and ok_ht
    print(f"  ta.live('sma') equals ta.sma: {ok_sma}; ta.live('halftrend') with ATR(100) equals "
          f"ta.halftrend: {ok_ht}")
    print(f"state bytes per symbol: halftrend {live['halftrend'][0].state_bytes}, "
          f"dalvorex_swing(20) {live['dalvorex_swing'][0].state_bytes}")


if __name__ == "__main__":
    main()
