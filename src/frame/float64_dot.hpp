// NumPy's own float64 dot routine, and where a model of it stands in.
#pragma once

#include <cstdint>

#include "kernels/dot_model.hpp"
#include "kernels/ema_kernel.hpp"

namespace kr {

// The routine numpy.dot calls for two float64 vectors (needs the NumPy C API
// imported by the module).
DotFn float64_dot();

// The model of that routine (kernels/dot_model.hpp) for equal-weight windows
// of `period` elements with unit strides, many windows at a time; null where
// the gate has not shown the model to give the routine's bits for that
// length, or when KESTRUN_DOT_MODEL=0 (read once; "scalar" picks the form
// without AVX2, for tests). Call with the interpreter
// lock held (the gate's verdicts are shared by the process).
dotmodel::WindowsFn float64_window_model(std::int64_t period);

// The same for windows with a stride of s elements, s >= 2 (the routine's
// loop for non-unit strides, dot_model.hpp), as numpy.dot hands them to the
// routine in place: base aligned to 8 bytes, byte stride a positive multiple
// of 8 (dot_copies_window false) and s no more than INT32_MAX (the library's
// stride argument; see strided_model_stride).
dotmodel::StridedWindowsFn float64_strided_window_model(std::int64_t period);

}  // namespace kr
