// The lock-step kernels compiled for avx2: 4 doubles per vector.
// Everything after the pragma is compiled for that target; the headers of
// the standard library come first so that none of their inline functions is
// compiled for it.
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "kernels/lanes.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")

#define KR_LANES_NS avx2
#define KR_LANES_NAME "avx2"
#define KR_LANES_DOUBLES 4
#include "kernels/lanes_impl.inc"

#pragma GCC pop_options
