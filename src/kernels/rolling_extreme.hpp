// Rolling maximum (or minimum) of a float32 series over the last `window`
// samples, giving what NumPy's np.max (np.min) of the slice
// x[max(0, i - window + 1) : i + 1] gives, converted to a Python float and
// stored back as float32.
//
// Values: van Herk / Gil-Werman. The series is cut into segments of
// `window` samples; g is the running extreme from the start of the current
// segment, h the extreme from each position to the end of the previous
// segment, and the window ending at i is h[j] combined with g[i]: a fixed
// three comparisons per sample and no data-dependent branches. NaN samples
// enter as the identity (-inf for the maximum) and are handled apart.
//
// NaN rule: a window holding a NaN gives NaN. Which NaN NumPy returns
// depends on the NaN's position and bits (its reductions return a fresh
// default NaN in some positions and the sample in others), except that a
// window whose NaNs all are the default quiet NaN (0x7fc00000, the float32
// np.nan) gives that NaN. Which zero NumPy returns for a window whose extreme
// is zero while it holds both +0.0 and -0.0 follows its reduction order,
// which depends on its SIMD code. Those windows (NaNs of other bits, or both
// zero signs at a zero extreme) are reported as ambiguous, and the caller
// asks NumPy itself. A window holding one zero sign only gives that zero.
//
// Ambiguity is tracked with positions only: the window [s, i] holds both
// zero signs iff the last +0.0 and the last -0.0 are both >= s, and it holds
// a NaN other than the default one iff the last such NaN is >= s.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/tema3_kernel.hpp"
#include "kernels/strided.hpp"

namespace kr {

inline bool is_nan_bits(std::uint32_t b) { return (b & 0x7fffffffu) > 0x7f800000u; }
inline bool is_signalling_nan_bits(std::uint32_t b) { return is_nan_bits(b) && !(b & 0x00400000u); }

template <bool IsMax>
class RollingExtreme {
public:
    // window >= 1. Owns O(window) scratch; samples are pushed in index order
    // 0, 1, 2, ... through `fill`.
    explicit RollingExtreme(std::int64_t window)
        : w_(window), cur_(std::size_t(window)), suffix_(std::size_t(window) + 1, kIdentity) {}

    // out[k] = extreme of the window ending at bar b0 + k, for the bars
    // b0 .. b1 - 1 of `x`, which continue the bars pushed so far.
    // ambiguous[k] is set where NumPy has to be asked; returns whether any is.
    bool fill(Strided<const float> x, std::int64_t b0, std::int64_t b1, float* out, bool* ambiguous) {
        std::int64_t pos = pos_, last_nan = last_nan_, last_other_nan = last_other_nan_;
        std::int64_t last_pz = last_positive_zero_, last_nz = last_negative_zero_;
        float g = g_;
        float* const cur = cur_.data();
        float* const suffix = suffix_.data();
        bool any = false;
        for (std::int64_t i = b0; i < b1; ++i) {
            const float v = x[i];
            const std::uint32_t b = float_bits(v);
            float e = v;
            if (is_nan_bits(b)) [[unlikely]] {
                if (b != kDefaultNan) last_other_nan = i;
                last_nan = i;
                e = kIdentity;
            } else if (v == 0.0f) [[unlikely]] {
                (b >> 31 ? last_nz : last_pz) = i;
            }
            g = pos == 0 ? e : better_of(g, e);
            cur[pos] = e;
            // suffix[pos + 1] covers the part of the window in the previous
            // segment; at the segment's last sample it is the identity.
            const float m = better_of(suffix[pos + 1], g);
            if (++pos == w_) {
                float h = kIdentity;
                for (std::int64_t k = w_ - 1; k >= 0; --k) suffix[k] = h = better_of(cur[k], h);
                pos = 0;
            }

            const std::int64_t start = i - w_ + 1;
            bool amb = false;
            float r = m;
            if (last_nan >= start) [[unlikely]] {
                amb = last_other_nan >= start;
                std::memcpy(&r, &kDefaultNan, sizeof r);
            } else if (m == 0.0f && last_pz >= start && last_nz >= start) [[unlikely]] {
                amb = true;
            }
            out[i - b0] = r;
            ambiguous[i - b0] = amb;
            any |= amb;
        }
        pos_ = pos, last_nan_ = last_nan, last_other_nan_ = last_other_nan;
        last_positive_zero_ = last_pz, last_negative_zero_ = last_nz;
        g_ = g;
        return any;
    }

private:
    static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min() / 2;
    static constexpr std::uint32_t kDefaultNan = 0x7fc00000u;
    static constexpr float kIdentity =
        IsMax ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();

    // NaN never gets here; on a tie either operand is the same value (or a
    // zero of the only sign the window holds, or a case reported ambiguous).
    static float better_of(float a, float b) {
        if constexpr (IsMax) return a > b ? a : b;
        else return a < b ? a : b;
    }

    std::int64_t w_;
    std::vector<float> cur_;     // samples of the current segment (NaN as the identity)
    std::vector<float> suffix_;  // suffix extremes of the previous segment, then the identity
    std::int64_t pos_ = 0;       // position of the next sample in its segment
    float g_ = kIdentity;        // extreme of the current segment so far

    std::int64_t last_nan_ = kNone;
    std::int64_t last_other_nan_ = kNone;
    std::int64_t last_positive_zero_ = kNone;
    std::int64_t last_negative_zero_ = kNone;
};

}  // namespace kr
