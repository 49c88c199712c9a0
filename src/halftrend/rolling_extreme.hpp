// Rolling maximum (or minimum) of a float32 series over the last `window`
// samples, in amortised O(1) per sample, giving what NumPy's np.max (np.min)
// of the slice x[max(0, i - window + 1) : i + 1] gives, converted to a Python
// float and stored back as float32.
//
// Values: a monotonic deque of the non-NaN samples in the window; its front
// is the extreme. NaN rule: a window holding a NaN gives NaN. Which NaN NumPy
// returns depends on the NaN's position and bits (its reductions return a
// fresh default NaN in some positions and the sample in others), except
// that a window whose NaNs all are the default quiet NaN (0x7fc00000, the
// float32 np.nan) gives that NaN. Which zero NumPy returns for a window whose
// extreme is zero while it holds both +0.0 and -0.0 follows its reduction
// order, which depends on its SIMD code. Those windows (NaNs of other bits,
// or both zero signs at a zero extreme) are reported as `ambiguous`, and the
// caller asks NumPy itself.
//
// Ambiguity is tracked with positions only: the window [s, i] holds both
// zero signs iff the last +0.0 and the last -0.0 are both >= s, and it holds
// a NaN other than the default one iff the last such NaN is >= s.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "averages/tema3_kernel.hpp"

namespace kr {

struct Extreme {
    float value;
    bool ambiguous;
};

inline bool is_nan_bits(std::uint32_t b) { return (b & 0x7fffffffu) > 0x7f800000u; }
inline bool is_signalling_nan_bits(std::uint32_t b) { return is_nan_bits(b) && !(b & 0x00400000u); }

template <bool IsMax>
class RollingExtreme {
public:
    explicit RollingExtreme(std::int64_t window) : window_(window) {
        std::int64_t cap = 1;
        while (cap < window + 1) cap <<= 1;
        mask_ = cap - 1;
        idx_.resize(std::size_t(cap));
        val_.resize(std::size_t(cap));
    }

    // Adds sample `x` at index `i` (indices 0, 1, 2, ... in order) and returns
    // the extreme of the window ending at `i`.
    Extreme push(std::int64_t i, float x) {
        const std::uint32_t b = float_bits(x);
        if (is_nan_bits(b)) {
            if (b != kDefaultNan) last_other_nan_ = i;
            last_nan_ = i;
        } else {
            if (x == 0.0f) (b >> 31 ? last_negative_zero_ : last_positive_zero_) = i;
            // Drop samples the new one equals or beats: they can no longer be
            // the extreme of any window that holds the new one.
            while (tail_ != head_ && !better(val_[std::size_t((tail_ - 1) & mask_)], x)) --tail_;
            idx_[std::size_t(tail_ & mask_)] = i;
            val_[std::size_t(tail_ & mask_)] = x;
            ++tail_;
        }
        const std::int64_t start = i - window_ + 1;
        while (tail_ != head_ && idx_[std::size_t(head_ & mask_)] < start) ++head_;

        if (last_nan_ >= start) {
            if (last_other_nan_ >= start) return {0.0f, true};
            return {default_nan(), false};
        }
        if (tail_ == head_) return {0.0f, true};  // no sample in the window: cannot happen for window >= 1
        const float m = val_[std::size_t(head_ & mask_)];
        if (m == 0.0f && last_positive_zero_ >= start && last_negative_zero_ >= start)
            return {0.0f, true};
        return {m, false};
    }

private:
    static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

    // Strictly better; NaN never enters the deque.
    static bool better(float a, float b) { return IsMax ? a > b : a < b; }

    static constexpr std::uint32_t kDefaultNan = 0x7fc00000u;

    static float default_nan() {
        float v;
        std::memcpy(&v, &kDefaultNan, sizeof v);
        return v;
    }

    std::int64_t window_;
    std::int64_t mask_ = 0;
    std::vector<std::int64_t> idx_;
    std::vector<float> val_;
    std::int64_t head_ = 0, tail_ = 0;  // deque is [head_, tail_), indices taken modulo the capacity

    std::int64_t last_nan_ = kNone;
    std::int64_t last_other_nan_ = kNone;
    std::int64_t last_positive_zero_ = kNone;
    std::int64_t last_negative_zero_ = kNone;
};

}  // namespace kr
