// NumPy's own float64 dot routine.
#pragma once

#include "kernels/ema_kernel.hpp"

namespace kr {

// The routine numpy.dot calls for two float64 vectors (needs the NumPy C API
// imported by the module).
DotFn float64_dot();

}  // namespace kr
