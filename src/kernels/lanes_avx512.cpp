// The lock-step kernels compiled for avx512: 8 doubles per vector.
// Everything after the pragma is compiled for that target; the headers of
// the standard library come first so that none of their inline functions is
// compiled for it.
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "kernels/lanes.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f")

#define KR_LANES_NS avx512
#define KR_LANES_NAME "avx512"
#define KR_LANES_DOUBLES 8
#include "kernels/lanes_impl.inc"

#pragma GCC pop_options
