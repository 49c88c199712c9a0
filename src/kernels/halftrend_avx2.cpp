// halftrend_avx2.hpp. The fused kernel is compiled here a second time, for
// AVX2 and under a namespace of its own (kr::ht_avx2), so that none of its
// inline functions is merged with the baseline build's. Everything it
// includes comes first, compiled for the baseline: the standard library and
// the kernels it builds on (their inline functions and templates are the
// baseline's own, whichever build calls them). A header that
// halftrend_kernel.hpp comes to include must be included above as well, or
// its inline functions would be compiled for AVX2 and could replace the
// baseline's copies in the whole module (tests/test_many_lanes.py reads the
// modules' code for wide instructions outside functions named for them).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/ewma_kernel.hpp"
#include "kernels/halftrend_avx2.hpp"
#include "kernels/halftrend_io.hpp"
#include "kernels/lanes.hpp"
#include "kernels/rolling_extreme.hpp"
#include "kernels/strided.hpp"
#include "kernels/tema3_kernel.hpp"

namespace kr::halftrend_avx2 {

bool available() { return lanes::supported(lanes::Isa::avx2); }

}  // namespace kr::halftrend_avx2

#pragma GCC push_options
#pragma GCC target("avx2")

#define ht ht_avx2
#include "kernels/halftrend_kernel.hpp"
#undef ht

namespace kr::halftrend_avx2 {

struct FusedHalftrend::Impl {
    ht_avx2::FusedHalftrend kernel;
    Impl(const FusedHalftrendInputs& in, const FusedHalftrendOutputs& out, RollingExtreme<true>& high_max,
         RollingExtreme<false>& low_min)
        : kernel(in, out, high_max, low_min) {}
};

FusedHalftrend::FusedHalftrend(const FusedHalftrendInputs& in, const FusedHalftrendOutputs& out, RollingExtreme<true>& high_max,
                               RollingExtreme<false>& low_min)
    : impl_(new Impl(in, out, high_max, low_min)) {}

FusedHalftrend::~FusedHalftrend() = default;

bool FusedHalftrend::done() const { return impl_->kernel.done(); }
bool FusedHalftrend::prepare() { return impl_->kernel.prepare(); }
bool FusedHalftrend::needs_numpy() const { return impl_->kernel.needs_numpy(); }
void FusedHalftrend::finish() { impl_->kernel.finish(); }
const FusedHalftrendCarry& FusedHalftrend::carry() const { return impl_->kernel.carry(); }
void FusedHalftrend::before_last_two(v2d& e1_now, v2d& e1_next, v2d& e2_now, v2d& e3_prev) const {
    impl_->kernel.tema3s().before_last_two(e1_now, e1_next, e2_now, e3_prev);
}

void FusedHalftrend::resolve_with(float (*r)(void*, bool, std::int64_t), void* context) {
    impl_->kernel.resolve([&](bool is_max, std::int64_t i) { return r(context, is_max, i); });
}

}  // namespace kr::halftrend_avx2

#pragma GCC pop_options
