// Rolling maximum (or minimum) of a float32 series over the last `window`
// samples, giving what NumPy's np.max (np.min) of the slice
// x[max(0, i - window + 1) : i + 1] gives, converted to a Python float and
// stored back as float32.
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
// Two methods, chosen by the window:
// - Short windows (up to kDirectWindow samples) are reduced directly. A block
//   that holds no NaN and no zero (the usual case for prices) is one plain
//   pass per window offset over contiguous samples, which vectorises; a block
//   that holds one is reduced window by window with the NaN and zero rules.
// - Longer windows use van Herk / Gil-Werman. The series is cut into
//   segments of `window` samples; g is the running extreme from the start of
//   the current segment, h the extreme from each position to the end of the
//   previous segment, and the window ending at i is h[j] combined with g[i]:
//   a fixed three comparisons per sample whatever the window. NaN samples
//   enter as the identity (-inf for the maximum) and are handled apart.
//   Ambiguity is tracked with positions only: the window [s, i] holds both
//   zero signs iff the last +0.0 and the last -0.0 are both >= s, and it
//   holds a NaN other than the default one iff the last such NaN is >= s.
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

// NaN or ±0.0: the samples a window's result may depend on beyond its extreme.
inline bool is_nan_or_zero_bits(std::uint32_t b) { return ((b & 0x7fffffffu) - 1u) >= 0x7f800000u; }

template <bool IsMax>
class RollingExtreme {
public:
    static constexpr std::int64_t kDirectWindow = 32;

    // window >= 1. Samples are pushed in index order 0, 1, 2, ... through
    // `fill`. All working memory is taken here, for blocks of up to
    // `max_block` bars (a longer block grows it).
    explicit RollingExtreme(std::int64_t window, std::int64_t max_block = 1024)
        : w_(window) {
        if (direct()) {
            samples_.resize(std::size_t(window - 1 + max_block));
        } else {
            cur_.resize(std::size_t(window));
            suffix_.assign(std::size_t(window) + 1, kIdentity);
        }
    }

    // out[k] = extreme of the window ending at bar b0 + k, for the bars
    // b0 .. b1 - 1 of `x`, which continue the bars pushed so far.
    // ambiguous[k] is set where NumPy has to be asked; returns whether any is.
    bool fill(Strided<const float> x, std::int64_t b0, std::int64_t b1, float* out, bool* ambiguous) {
        return direct() ? fill_direct(x, b0, b1, out, ambiguous) : fill_segments(x, b0, b1, out, ambiguous);
    }

    // The window p[0 .. len), with the NaN and zero rules (also used on its
    // own, window by window, by the live form).
    static float reduce_window(const float* p, std::int64_t len, bool* ambiguous) {
        float m = kIdentity;
        bool nan = false, other_nan = false, pz = false, nz = false;
        for (std::int64_t k = 0; k < len; ++k) {
            const float v = p[k];
            const std::uint32_t b = float_bits(v);
            if (is_nan_bits(b)) {
                nan = true;
                other_nan |= b != kDefaultNan;
                continue;
            }
            if (v == 0.0f) (b >> 31 ? nz : pz) = true;
            m = better_of(m, v);
        }
        *ambiguous = nan ? other_nan : m == 0.0f && pz && nz;
        if (nan) std::memcpy(&m, &kDefaultNan, sizeof m);
        return m;
    }

private:
    static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min() / 2;
    static constexpr std::uint32_t kDefaultNan = 0x7fc00000u;
    static constexpr float kIdentity =
        IsMax ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();

    bool direct() const { return w_ <= kDirectWindow; }

    // NaN never gets here; on a tie either operand is the same value (or a
    // zero of the only sign the window holds, or a case reported ambiguous).
    static float better_of(float a, float b) {
        if constexpr (IsMax) return a > b ? a : b;
        else return a < b ? a : b;
    }

    bool fill_direct(Strided<const float> x, std::int64_t b0, std::int64_t b1, float* out, bool* ambiguous) {
        // p[i - s0] is x[i], for the block's bars and the window's reach before them.
        const std::int64_t s0 = b0 - (w_ - 1) > 0 ? b0 - (w_ - 1) : 0;
        const std::int64_t len = b1 - s0;
        const float* p;
        if (x.contiguous()) {
            p = reinterpret_cast<const float*>(x.base + s0 * x.stride);
        } else {
            if (samples_.size() < std::size_t(len)) samples_.resize(std::size_t(len));
            float* const s = samples_.data();
            for (std::int64_t k = 0; k < len; ++k) s[k] = x[s0 + k];
            p = s;
        }
        // Bars whose window reaches back to bar 0 go window by window; the
        // rest take the extreme of their window alone, made in passes (the
        // first one also scanning for a NaN or a zero) and replaced window
        // by window should the block hold one.
        const std::int64_t full0 = b0 > w_ - 1 ? b0 : (w_ - 1 < b1 ? w_ - 1 : b1);
        const std::int64_t m = b1 - full0;
        float* const o = out + (full0 - b0);
        const float* const q = p + (full0 - s0);
        std::uint32_t special = 0;
        for (std::int64_t k = 0; k < full0 - s0; ++k) special |= is_nan_or_zero_bits(float_bits(p[k]));
        if (w_ == 1) {
            for (std::int64_t k = 0; k < m; ++k) {
                const float v = q[k];
                special |= is_nan_or_zero_bits(float_bits(v));
                o[k] = v;
            }
        } else {
            for (std::int64_t k = 0; k < m; ++k) {
                const float v = q[k];
                special |= is_nan_or_zero_bits(float_bits(v));
                o[k] = better_of(v, q[k - 1]);
            }
            for (std::int64_t d = 2; d < w_; ++d)
                for (std::int64_t k = 0; k < m; ++k) o[k] = better_of(o[k], q[k - d]);
        }

        bool any = false;
        const std::int64_t by_window = special ? b1 : full0;
        for (std::int64_t i = b0; i < by_window; ++i) {
            const std::int64_t s = i - (w_ - 1) > 0 ? i - (w_ - 1) : 0;
            out[i - b0] = reduce_window(p + (s - s0), i - s + 1, &ambiguous[i - b0]);
            any |= ambiguous[i - b0];
        }
        if (!special && m > 0) std::memset(ambiguous + (full0 - b0), 0, std::size_t(m));
        return any;
    }

    bool fill_segments(Strided<const float> x, std::int64_t b0, std::int64_t b1, float* out, bool* ambiguous) {
        std::int64_t pos = pos_, last_nan = last_nan_, last_other_nan = last_other_nan_;
        std::int64_t last_pz = last_positive_zero_, last_nz = last_negative_zero_;
        float run = run_;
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
            run = pos == 0 ? e : better_of(run, e);
            cur[pos] = e;
            // suffix[pos + 1] covers the part of the window in the previous
            // segment; at the segment's last sample it is the identity.
            const float m = better_of(suffix[pos + 1], run);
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
        run_ = run;
        return any;
    }

    std::int64_t w_;

    // Short windows: the block's samples and the window's reach before them,
    // when the series is not contiguous.
    std::vector<float> samples_;

    // Long windows.
    std::vector<float> cur_;     // samples of the current segment (NaN as the identity)
    std::vector<float> suffix_;  // suffix extremes of the previous segment, then the identity
    std::int64_t pos_ = 0;       // position of the next sample in its segment
    float run_ = kIdentity;      // extreme of the current segment so far

    std::int64_t last_nan_ = kNone;
    std::int64_t last_other_nan_ = kNone;
    std::int64_t last_positive_zero_ = kNone;
    std::int64_t last_negative_zero_ = kNone;
};

}  // namespace kr
