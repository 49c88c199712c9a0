"""Deliberate type errors: each marked line must be reported with the code after "E:"."""
import numpy as np

import kestrun

f32 = np.zeros(10, dtype=np.float32)
f64 = np.zeros(10, dtype=np.float64)

kestrun.ewma(f64, 0.2)  # E: arg-type
kestrun.ewma(f32, "0.2")  # E: arg-type
kestrun.ewma([1.0, 2.0], 0.2)  # E: arg-type
kestrun.ema2(f32)  # E: call-arg
kestrun.tema3(f32, 4, 5)  # E: call-arg
kestrun.ema(f32, 5)  # E: arg-type
kestrun.ema(f64, 2.5)  # E: arg-type
kestrun.halftrend(f32, f32, f32)  # E: call-arg
kestrun.halftrend(f32, f32, f32, f64)  # E: arg-type
kestrun.halftrend(f32, f32, f32, f32, amplitude=2.0)  # E: arg-type
kestrun.halftrend(f32, f32, f32, f32)["trend"]  # E: typeddict-item
kestrun.range_size(f32, 5, 2.0)  # E: arg-type
kestrun.range_filter(f64, f32)  # E: arg-type
kestrun.dalvorex_swing(f64, 5, multiplier=2.0)  # E: call-arg
kestrun.run_nwe(indata=f32.reshape(-1, 1))  # E: call-arg
kestrun.run_nwe(f64.reshape(-1, 1))  # E: arg-type
line: "np.ndarray[tuple[int], np.dtype[np.float64]]" = kestrun.ewma(f32, 0.5)  # E: assignment
kestrun.tema(f32, 4)  # E: attr-defined
