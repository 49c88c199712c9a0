"""halftrend and dalvorex_swing for a few hundred symbols on a local Dask cluster.

    pip install ".[dask]"
    python examples/many_symbols_dask.py [--symbols 300] [--bars 1000] [--groups 24] [--workers 4]

Both indicators carry state from the first bar to the last, so the work is
split by symbol, never by time: each task gets whole histories of a group of
symbols and runs the functions once per symbol. kestrun's functions are
built-in functions that pickle by reference (module name and function name),
so tasks that use them ship no code; every worker imports kestrun itself.

The prices are synthetic random walks (a seeded generator), one per symbol.
"""
import argparse
import pickle

import numpy as np
import pandas as pd

import kestrun


def make_prices(n_symbols, n_bars, seed=1):
    """Long-format daily bars: one row per (symbol, date), float64 OHLC columns."""
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2020-01-01", periods=n_bars)
    frames = []
    for k in range(n_symbols):
        start = rng.uniform(10.0, 500.0)
        close = start * np.exp(np.cumsum(rng.normal(0.0, 0.015, n_bars)))
        spread = close * rng.uniform(0.002, 0.03, n_bars)
        high = close + spread * rng.uniform(0.0, 1.0, n_bars)
        low = close - spread * rng.uniform(0.0, 1.0, n_bars)
        frames.append(pd.DataFrame({"symbol": f"S{k:04d}", "date": dates,
                                    "high": high, "low": low, "close": close}))
    return pd.concat(frames, ignore_index=True)


def indicators_for_symbol(bars):
    """halftrend and dalvorex_swing for one symbol's bars, in date order."""
    bars = bars.sort_values("date")
    high, low, close = (bars[c].to_numpy(dtype=np.float64) for c in ("high", "low", "close"))
    prev = np.concatenate(([close[0]], close[:-1]))
    tr = np.maximum(high - low, np.maximum(np.abs(high - prev), np.abs(low - prev)))
    atr = kestrun.ewma(tr.astype(np.float32), 1.0 / 100)
    ht = kestrun.halftrend(high.astype(np.float32), low.astype(np.float32),
                           close.astype(np.float32), atr)
    swing = kestrun.dalvorex_swing(close, 20, 3.5)
    return pd.DataFrame({
        "symbol": bars["symbol"].to_numpy(), "date": bars["date"].to_numpy(),
        "halftrend": ht["halftrend"], "buy": ht["buy"], "sell": ht["sell"],
        "rf_upper": swing[:, 0], "rf_lower": swing[:, 1], "rf_filter": swing[:, 2],
    })


def indicators_for_group(bars):
    """One task: every symbol of the group, each over its whole history."""
    return pd.concat([indicators_for_symbol(g) for _, g in bars.groupby("symbol", sort=True)],
                     ignore_index=True)


def run_serial(prices):
    return indicators_for_group(prices)


def run_dask(prices, client, n_groups):
    """Partition by symbol into ``n_groups`` groups, one task per group."""
    symbols = np.sort(prices["symbol"].unique())
    groups = [g for g in np.array_split(symbols, n_groups) if len(g)]
    parts = [prices[prices["symbol"].isin(g)] for g in groups]
    futures = client.map(indicators_for_group, client.scatter(parts), pure=False)
    return pd.concat(client.gather(futures), ignore_index=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--symbols", type=int, default=300)
    parser.add_argument("--bars", type=int, default=1000)
    parser.add_argument("--groups", type=int, default=24)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    # By reference: a few dozen bytes naming the module and the function.
    for fn in (kestrun.halftrend, kestrun.dalvorex_swing):
        assert pickle.loads(pickle.dumps(fn)) is fn
    print(f"pickle.dumps(kestrun.halftrend): {pickle.dumps(kestrun.halftrend)!r}")

    prices = make_prices(args.symbols, args.bars)
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        result = run_dask(prices, client, args.groups)

    serial = run_serial(prices)
    same = result.equals(serial)
    last = result.groupby("symbol").tail(1)
    print(f"{args.symbols} symbols x {args.bars} bars in {args.groups} tasks on "
          f"{args.workers} workers; results equal serial calls: {same}")
    print(f"symbols whose last bar is a buy: {int(last['buy'].sum())}, a sell: {int(last['sell'].sum())}")
    print(result[result["symbol"] == result["symbol"].iloc[0]].tail(3).to_string(index=False))
    if not same:
        raise SystemExit("Dask results differ from serial calls")


if __name__ == "__main__":
    main()
