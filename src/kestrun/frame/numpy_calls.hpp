// Array creation as `np.<fn>(n, dtype=np.<dtype>)`. While `np` and the
// attributes involved are those seen at start-up, the array is made through
// the NumPy C API instead of a Python-level call; the result is the same
// exact, C-contiguous, new array either way.
#pragma once

#include <Python.h>

#include <cstdint>

#include "kestrun/frame/module_globals.hpp"

namespace kr {

// fn: Name::empty or Name::zeros; dtype: Name::float32, float64 or int32.
Ref np_new(Name fn, std::int64_t n, Name dtype, Loc loc = Loc::current());

}  // namespace kr
