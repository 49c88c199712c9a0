// Run starts of a column of keys: the rows whose key differs from the key of
// the row above (row 0 is left to the caller, which always counts it).
//
// Three layouts of keys, each scanned over rows [begin, end) of a chunk, with
// the starts written to `out` (room for end - begin of them) and their count
// returned:
//   - fixed-width keys, `itemsize` bytes each, one after the other (integer
//     codes, fixed-width bytes or strings): equal keys are equal bytes;
//   - offsets into a block of bytes (Arrow's string and large string): row i
//     is data[off[i], off[i + 1]);
//   - 16-byte string views (Arrow's string view): a little-endian int32
//     length, then the string itself when it has at most 12 bytes, else its
//     first 4 bytes, the index of its data buffer and its offset there (both
//     int32). Equal views are equal strings; views that differ are compared
//     by length and bytes (inline bytes past the length are not read).
//
// Long frames are mostly grouped: a block of rows all equal to the row above
// is one comparison of the block's bytes with the same bytes one row further
// on, and only a block where that fails is looked at row by row.
//
// Nothing read is trusted: an offset or view that points outside its data
// makes the scan stop with the row in `*bad` and kBadRow returned. Each value
// that bounds a read is loaded once and checked before the read, so keys
// changed under a running scan can give wrong starts, never a read outside
// the buffers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kr::runs {

static_assert(std::endian::native == std::endian::little, "Arrow's views are read as little-endian");

inline constexpr std::int64_t kBadRow = -1;
// Rows compared in one piece before the row-by-row look.
inline constexpr std::int64_t kBlockRows = 256;

namespace detail {

template <class T>
inline T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Rows r in [lo, hi) of fixed-width keys that differ from row r - 1.
template <std::int64_t K>
inline std::int64_t fixed_rows(const unsigned char* p, std::int64_t k, std::int64_t lo, std::int64_t hi,
                               std::int64_t* out) {
    std::int64_t c = 0;
    for (std::int64_t r = lo; r < hi; ++r) {
        bool differ;
        if constexpr (K == 1) differ = p[r] != p[r - 1];
        else if constexpr (K == 2) differ = load<std::uint16_t>(p + 2 * r) != load<std::uint16_t>(p + 2 * (r - 1));
        else if constexpr (K == 4) differ = load<std::uint32_t>(p + 4 * r) != load<std::uint32_t>(p + 4 * (r - 1));
        else if constexpr (K == 8) differ = load<std::uint64_t>(p + 8 * r) != load<std::uint64_t>(p + 8 * (r - 1));
        else differ = std::memcmp(p + k * r, p + k * (r - 1), std::size_t(k)) != 0;
        if (differ) out[c++] = r;
    }
    return c;
}

template <std::int64_t K>
inline std::int64_t fixed_scan(const unsigned char* p, std::int64_t k, std::int64_t begin, std::int64_t end,
                               std::int64_t* out) {
    std::int64_t c = 0;
    for (std::int64_t i = begin < 1 ? 1 : begin; i < end;) {
        const std::int64_t j = end - i < kBlockRows ? end : i + kBlockRows;
        if (std::memcmp(p + k * (i - 1), p + k * i, std::size_t(k * (j - i))) != 0)
            c += fixed_rows<K>(p, k, i, j, out + c);
        i = j;
    }
    return c;
}

}  // namespace detail

// Fixed-width keys at `p`, `itemsize` > 0 bytes each (the caller holds at
// least `end` of them).
inline std::int64_t fixed_starts(const unsigned char* p, std::int64_t itemsize, std::int64_t begin,
                                 std::int64_t end, std::int64_t* out) {
    switch (itemsize) {
        case 1: return detail::fixed_scan<1>(p, 1, begin, end, out);
        case 2: return detail::fixed_scan<2>(p, 2, begin, end, out);
        case 4: return detail::fixed_scan<4>(p, 4, begin, end, out);
        case 8: return detail::fixed_scan<8>(p, 8, begin, end, out);
        default: return detail::fixed_scan<0>(p, itemsize, begin, end, out);
    }
}

// Offsets `off` (O is int32_t or int64_t; the caller holds `end` + 1 of them)
// into `size` bytes of `data`.
template <class O>
inline std::int64_t offset_starts(const O* off, const unsigned char* data, std::int64_t size, std::int64_t begin,
                                  std::int64_t end, std::int64_t* out, std::int64_t* bad) {
    std::int64_t c = 0;
    for (std::int64_t i = begin < 1 ? 1 : begin; i < end;) {
        const std::int64_t j = end - i < kBlockRows ? end : i + kBlockRows;
        // Rows i - 1 ... j - 1 all `w` bytes wide, from `lo` on: one compare
        // of rows i - 1 ... j - 2 with rows i ... j - 1.
        const std::int64_t lo = std::int64_t(off[i - 1]);
        const std::int64_t w = std::int64_t(off[i]) - lo;
        std::int64_t other = 0;
        for (std::int64_t r = i; r < j; ++r) other |= (std::int64_t(off[r + 1]) - std::int64_t(off[r])) ^ w;
        const bool inside = w == 0 ? lo <= size : (j - i + 1) <= (size - lo) / w;
        if (other == 0 && w >= 0 && lo >= 0 && inside &&
            (w == 0 || std::memcmp(data + lo, data + lo + w, std::size_t(w * (j - i))) == 0)) {
            i = j;
            continue;
        }
        for (std::int64_t r = i; r < j; ++r) {
            const std::int64_t a = std::int64_t(off[r - 1]), b = std::int64_t(off[r]), e = std::int64_t(off[r + 1]);
            if (a < 0 || b < a || e < b || e > size) {
                *bad = r;
                return kBadRow;
            }
            if (b - a != e - b || (b > a && std::memcmp(data + a, data + b, std::size_t(b - a)) != 0)) out[c++] = r;
        }
        i = j;
    }
    return c;
}

// A data buffer of string views.
struct Bytes {
    const unsigned char* data;
    std::int64_t size;
};

namespace detail {

// The bytes of a view's long string, or null when they fall outside its buffer.
inline const unsigned char* long_bytes(const unsigned char* v, std::int64_t len, const Bytes* buffers,
                                       std::int64_t nbuffers) {
    const std::int64_t index = load<std::int32_t>(v + 8);
    const std::int64_t at = load<std::int32_t>(v + 12);
    if (index < 0 || index >= nbuffers || at < 0) return nullptr;
    const Bytes& b = buffers[index];
    if (at > b.size || len > b.size - at) return nullptr;
    return b.data + at;
}

}  // namespace detail

// Views `views` (16 bytes per row; the caller holds `end` of them) into
// `nbuffers` data buffers.
inline std::int64_t view_starts(const unsigned char* views, const Bytes* buffers, std::int64_t nbuffers,
                                std::int64_t begin, std::int64_t end, std::int64_t* out, std::int64_t* bad) {
    std::int64_t c = 0;
    for (std::int64_t i = begin < 1 ? 1 : begin; i < end;) {
        const std::int64_t j = end - i < kBlockRows ? end : i + kBlockRows;
        if (std::memcmp(views + 16 * (i - 1), views + 16 * i, std::size_t(16 * (j - i))) == 0) {
            i = j;
            continue;
        }
        for (std::int64_t r = i; r < j; ++r) {
            const unsigned char* up = views + 16 * (r - 1);
            const unsigned char* v = views + 16 * r;
            if (std::memcmp(up, v, 16) == 0) continue;
            const std::int64_t len = detail::load<std::int32_t>(v);
            const std::int64_t len_up = detail::load<std::int32_t>(up);
            if (len < 0 || len_up < 0) {
                *bad = len < 0 ? r : r - 1;
                return kBadRow;
            }
            bool differ;
            if (len != len_up) {
                differ = true;
            } else if (len <= 12) {
                differ = len > 0 && std::memcmp(up + 4, v + 4, std::size_t(len)) != 0;
            } else if (std::memcmp(up + 4, v + 4, 4) != 0) {
                differ = true;
            } else {
                const unsigned char* s = detail::long_bytes(v, len, buffers, nbuffers);
                const unsigned char* s_up = detail::long_bytes(up, len, buffers, nbuffers);
                if (!s || !s_up) {
                    *bad = s ? r - 1 : r;
                    return kBadRow;
                }
                differ = std::memcmp(s_up, s, std::size_t(len)) != 0;
            }
            if (differ) out[c++] = r;
        }
        i = j;
    }
    return c;
}

}  // namespace kr::runs
