"""A first look at kestrun: exponential averages of a price series."""
import numpy as np

import kestrun

rng = np.random.default_rng(7)
close = (100.0 + np.cumsum(rng.normal(0.0, 1.0, 250))).astype(np.float32)

fast = kestrun.ewma(close, 0.2)
slow = kestrun.ema2(close, 20)

print("last close      ", close[-1])
print("ewma(alpha=0.2) ", fast[-1])
print("ema2(length=20) ", slow[-1])
