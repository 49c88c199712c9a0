// HalfTrend's fused kernel (halftrend_kernel.hpp's FusedHalftrend) built a
// second time, for AVX2 (halftrend_avx2.cpp): the same source, so the same
// operations in the same order and the same bits, with that target's
// three-operand encodings, which spare the register copies of SSE2's
// two-operand forms in loops that leave little room beside the averages'
// chain. Run only where available() says the processor has AVX2.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "kernels/halftrend_io.hpp"
#include "kernels/rolling_extreme.hpp"

namespace kr::halftrend_avx2 {

// Whether this processor runs AVX2.
bool available();

// FusedHalftrend's interface, each call one call of the AVX2 build's.
class FusedHalftrend {
public:
    FusedHalftrend(const FusedHalftrendInputs& in, const FusedHalftrendOutputs& out, RollingExtreme<true>& high_max,
                   RollingExtreme<false>& low_min);
    ~FusedHalftrend();
    FusedHalftrend(const FusedHalftrend&) = delete;
    FusedHalftrend& operator=(const FusedHalftrend&) = delete;

    bool done() const;
    bool prepare();
    bool needs_numpy() const;
    template <class Resolve>
    void resolve(Resolve&& r) {
        using R = std::remove_reference_t<Resolve>;
        resolve_with([](void* c, bool is_max, std::int64_t i) -> float { return (*static_cast<R*>(c))(is_max, i); },
                     const_cast<void*>(static_cast<const void*>(&r)));
    }
    void finish();

    // Once done(): FusedHalftrend::carry(), and tema3s().before_last_two().
    using v2d = double __attribute__((vector_size(16)));
    const FusedHalftrendCarry& carry() const;
    void before_last_two(v2d& e1_now, v2d& e1_next, v2d& e2_now, v2d& e3_prev) const;

private:
    void resolve_with(float (*r)(void*, bool, std::int64_t), void* context);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kr::halftrend_avx2
