// The lock-step kernels compiled for sse2: 2 doubles per vector.
// Everything after the pragma is compiled for that target; the headers of
// the standard library come first so that none of their inline functions is
// compiled for it.
#include <cstdint>
#include <cstring>

#include "kernels/lanes.hpp"

#pragma GCC push_options
#pragma GCC target("sse2")

#define KR_LANES_NS sse2
#define KR_LANES_NAME "sse2"
#define KR_LANES_DOUBLES 2
#include "kernels/lanes_impl.inc"

#pragma GCC pop_options
