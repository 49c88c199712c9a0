"""Plain, slow transcriptions of every algorithm, used as the oracle.

Each module holds the literal step-by-step version of one area, written with
scalar ``np.float32`` / ``float`` arithmetic so that every rounding is explicit.
"""
