"""A first look at kestrun: every function on real daily prices, with a chart.

    python examples/quickstart.py [--chart PATH]

Loads the bundled daily bars (GOOG, 2004-08-19 to 2013-03-01; see
examples/data/README.md), runs all nine functions, prints a short summary and
writes docs/quickstart.png when matplotlib is installed (pip install ".[plot]").
"""
import argparse
import csv
from pathlib import Path

import numpy as np

import kestrun

HERE = Path(__file__).resolve().parent
DATA = HERE / "data" / "GOOG.csv"
CHART = HERE.parent / "docs" / "quickstart.png"
SHOWN = 250  # bars shown in the chart and smoothed by run_nwe


def load_bars(path):
    """Dates (datetime64[D]) and float64 open, high, low, close columns."""
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    dates = np.array([r["Date"] for r in rows], dtype="datetime64[D]")
    cols = {k: np.array([float(r[k]) for r in rows]) for k in ("Open", "High", "Low", "Close")}
    return dates, cols


def true_range(high, low, close):
    """max(high - low, |high - previous close|, |low - previous close|); bar 0: high - low."""
    prev = np.concatenate(([close[0]], close[:-1]))
    return np.maximum(high - low, np.maximum(np.abs(high - prev), np.abs(low - prev)))


def trend_state(buy, sell):
    """Per-bar HalfTrend state (0 up, 1 down) rebuilt from the markers.

    Bar 0 starts up. buy[0] compares bar 0 with the last bar (the markers wrap
    around), so bar 0's markers are ignored.
    """
    change = np.full(len(buy), -1)
    change[0] = 0
    change[1:][buy[1:] == 1] = 0
    change[1:][sell[1:] == 1] = 1
    held = np.maximum.accumulate(np.where(change >= 0, np.arange(len(buy)), 0))
    return change[held]


def compute(dates, bars):
    high, low, close = bars["High"], bars["Low"], bars["Close"]
    # The HalfTrend path and run_nwe take float32, the range filter family
    # float64. Arrays of the other type are refused, so convert once here.
    high32, low32, close32 = (a.astype(np.float32) for a in (high, low, close))
    # Average true range as Wilder defines it: an exponential average with weight 1/100.
    atr = kestrun.ewma(true_range(high, low, close).astype(np.float32), 1.0 / 100)

    out = {"atr": atr}
    out["ht"] = kestrun.halftrend(high32, low32, close32, atr, amplitude=2, channel_deviation=2.0)
    out["trend"] = trend_state(out["ht"]["buy"], out["ht"]["sell"])

    out["ewma"] = kestrun.ewma(close32, 0.2)
    out["ema2"] = kestrun.ema2(close32, 20)
    out["tema3"] = kestrun.tema3(close32, 20)
    out["ema"] = kestrun.ema(close, 20)  # equal-weight window average, 19 shorter

    out["range"] = kestrun.range_size(close, 20, 3.5)  # first 3*20-3 = 57 values NaN
    out["filter"] = kestrun.range_filter(close, out["range"])  # columns: upper, lower, filter
    out["swing"] = kestrun.dalvorex_swing(close, 20, 3.5)  # the same two steps in one call

    # run_nwe measures distances between rows of its matrix. Column 0 is the
    # series (standardised), column 1 the bar number scaled so that bars ten
    # apart are one unit apart. It uses every row, later ones too: not causal.
    tail = close[-SHOWN:]
    mean, std = tail.mean(), tail.std()
    indata = np.column_stack([(tail - mean) / std, np.arange(SHOWN) / 10.0]).astype(np.float32)
    out["nwe"] = kestrun.run_nwe(indata) * np.float32(std) + np.float32(mean)
    return out


def summary(dates, bars, out):
    ht, trend = out["ht"], out["trend"]
    last = len(dates) - 1
    state = "up" if trend[last] == 0 else "down"
    buys = dates[1:][ht["buy"][1:] == 1][-3:]
    sells = dates[1:][ht["sell"][1:] == 1][-3:]
    upper, lower, filt = out["swing"][last]
    warmup = int(np.isnan(out["range"]).sum())
    lines = [
        f"GOOG daily bars: {len(dates)} ({dates[0]} .. {dates[-1]}), last close {bars['Close'][-1]:.2f}",
        f"HalfTrend on {dates[-1]}: {state}, line {ht['halftrend'][last]:.2f}, "
        f"channel {ht['atrLow'][last]:.2f} .. {ht['atrHigh'][last]:.2f}",
        f"  recent buy bars:  {', '.join(map(str, buys))}",
        f"  recent sell bars: {', '.join(map(str, sells))}",
        f"Range filter (20, 3.5): filter {filt:.2f}, bands {lower:.2f} .. {upper:.2f}, "
        f"range {out['range'][last]:.2f} ({warmup} warm-up bars NaN)",
        f"  range_filter(range_size(...)) equals dalvorex_swing: "
        f"{np.array_equal(out['filter'], out['swing'], equal_nan=True)}",
        f"Kernel smoother over the last {SHOWN} bars (non-causal): {out['nwe'][-1]:.2f}",
        f"Averages of the close: ewma(0.2) {out['ewma'][-1]:.2f}, ema2(20) {out['ema2'][-1]:.2f}, "
        f"tema3(20) {out['tema3'][-1]:.2f}, ema(20) window average {out['ema'][-1]:.2f}",
    ]
    print("\n".join(lines))


def chart(dates, bars, out, path):
    try:
        import matplotlib
    except ImportError:
        print('Chart skipped: matplotlib is not installed (pip install ".[plot]").')
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    s = slice(-SHOWN, None)
    d, high, low, close = dates[s], bars["High"][s], bars["Low"][s], bars["Close"][s]
    ht, trend = {k: v[s] for k, v in out["ht"].items()}, out["trend"][s]

    fig, axes = plt.subplots(3, 1, figsize=(11, 10), sharex=True, constrained_layout=True)
    for ax in axes:
        ax.vlines(d, low, high, color="0.65", linewidth=0.8)
        ax.plot(d, close, color="0.3", linewidth=0.8, label="close")
        ax.grid(alpha=0.3)

    ax = axes[0]
    # A turn bar belongs to both colours so the line stays joined.
    up = (trend == 0) | (np.roll(trend, -1) == 0)
    down = (trend == 1) | (np.roll(trend, -1) == 1)
    ax.fill_between(d, ht["atrLow"], ht["atrHigh"], color="tab:blue", alpha=0.08, label="channel")
    ax.plot(d, np.where(up, ht["halftrend"], np.nan), color="tab:blue", linewidth=2, label="HalfTrend up")
    ax.plot(d, np.where(down, ht["halftrend"], np.nan), color="tab:red", linewidth=2, label="HalfTrend down")
    b, sl = ht["buy"] == 1, ht["sell"] == 1
    ax.scatter(d[b], ht["arrowUp"][b], marker="^", s=70, color="tab:blue", zorder=3, label="buy")
    ax.scatter(d[sl], ht["arrowDown"][sl], marker="v", s=70, color="tab:red", zorder=3, label="sell")
    ax.set_title("halftrend(high, low, close, ATR(100), amplitude=2, channel_deviation=2)")
    ax.legend(loc="upper left", ncol=3, fontsize=8)

    ax = axes[1]
    upper, lower, filt = out["swing"][s].T
    ax.fill_between(d, lower, upper, color="tab:green", alpha=0.12, label="bands")
    ax.plot(d, filt, color="tab:green", linewidth=2, label="filter")
    ax.set_title("dalvorex_swing(close, 20, 3.5): range filter with its bands")
    ax.legend(loc="upper left", fontsize=8)

    ax = axes[2]
    ax.plot(d, out["nwe"], color="tab:purple", linewidth=2, label="run_nwe")
    ax.plot(d, out["ema2"][s], color="tab:orange", linewidth=1, label="ema2(20)")
    ax.set_title(f"run_nwe over the last {SHOWN} bars (uses later bars: not causal)")
    ax.legend(loc="upper left", fontsize=8)

    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=90)
    plt.close(fig)
    print(f"Chart written to {path}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chart", type=Path, default=CHART, help="where to write the PNG")
    args = parser.parse_args(argv)
    dates, bars = load_bars(DATA)
    out = compute(dates, bars)
    summary(dates, bars, out)
    chart(dates, bars, out, args.chart)


if __name__ == "__main__":
    main()
