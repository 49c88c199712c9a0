// Bit-for-bit check of the lock-step kernels (src/kernels/lanes*.cpp) against
// the single-row kernels, for every instruction set this processor runs.
// Pure C++, no Python: built and run by tools/lanes-check.
//
// Rows of many lengths and strides, with NaNs of several payloads,
// infinities, signed zeros, subnormals and values near the float32 limit,
// grouped in every count from 1 to a table's maximum. A row the lanes
// settle must equal the single-row kernel's result, bit for bit, and the
// single-row kernel must settle it too; a row the lanes decline is left to
// the single-row kernel and only counted.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/ewma_kernel.hpp"
#include "kernels/halftrend_kernel.hpp"
#include "kernels/lanes.hpp"
#include "kernels/tema3_kernel.hpp"

namespace {

using kr::lanes::InRow;

// Builds groups of random rows, runs each group through a lane table and each row through its
// single-row kernel, and compares the output bytes. main walks the instruction sets, group sizes
// and shares of special values, make_rows supplies the data, and the check functions report
// mismatches through fail, whose count decides the exit status. All randomness comes from this one
// generator with a fixed seed, so adding, removing or reordering a draw changes all the data drawn
// after it.
std::mt19937_64 rng(12345);

float from_bits(std::uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// A price-like walk with the given share of special values.
std::vector<float> series(std::int64_t n, double special) {
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const float specials[] = {from_bits(0x7fc00000u), from_bits(0xffc00000u), from_bits(0x7fc00123u),
                              from_bits(0x7f800001u), INFINITY, -INFINITY, 0.0f, -0.0f,
                              from_bits(0x00000003u), 3.0e38f, -3.0e38f, 1.0e-38f};
    std::vector<float> v(static_cast<std::size_t>(n));
    double x = 100.0 + 50.0 * u(rng);
    for (auto& e : v) {
        x += step(rng);
        e = float(x);
        // A special replaces only the stored element, not x, so the walk carries on from its last
        // ordinary value.
        if (u(rng) < special) e = specials[rng() % (sizeof specials / sizeof specials[0])];
    }
    return v;
}

// The rows hold bare pointers into the buffers of storage, so storage must outlive them. Copying a
// Rows copies the pointers too: the copy's rows still read the original's buffers until they are
// repointed.
struct Rows {
    std::vector<std::vector<float>> storage;  // strided rows live here
    std::vector<InRow> rows;
};

// `count` rows of random lengths (some equal) and strides, read through InRow.
Rows make_rows(int count, std::int64_t max_len, double special, std::int64_t min_len) {
    Rows r;
    // Both ends are included, so max_len must not be below min_len. About a third of the rows take
    // this common length, which mixes equal and unequal lengths within a group.
    std::int64_t common = min_len + std::int64_t(rng() % std::uint64_t(max_len - min_len + 1));
    for (int k = 0; k < count; ++k) {
        const std::int64_t n = rng() % 3 == 0 ? common : min_len + std::int64_t(rng() % std::uint64_t(max_len - min_len + 1));
        const int kind = int(rng() % 4);  // contiguous, step 2, reversed, misaligned
        const std::int64_t step = kind == 1 ? 2 : 1;
        // For n = 5 and step 2 this is 12 floats, of which the row reads elements 0 to 8. The
        // spare floats also cover the misaligned row, which ends one byte past its n-th float.
        std::vector<float> data = series(n * step + 2, special);
        r.storage.push_back(std::move(data));
        // Later push_backs may move this inner vector, but a move keeps its heap buffer, so base
        // stays valid.
        std::vector<float>& d = r.storage.back();
        const char* base = reinterpret_cast<const char*>(d.data());
        InRow row{base, n, std::int64_t(sizeof(float)) * step};
        // For n = 5 the base is element 4, at byte 16, and a stride of -4 walks back to element 0.
        if (kind == 2) row = InRow{base + (n - 1) * sizeof(float), n, -std::int64_t(sizeof(float))};
        // Each value read here joins three bytes of one float with one byte of the next, so the
        // row is no longer a price walk.
        if (kind == 3) row = InRow{base + 1, n, std::int64_t(sizeof(float))};  // unaligned: reads via memcpy
        r.rows.push_back(row);
    }
    return r;
}

kr::Strided<const float> view(const InRow& r) { return {r.base, r.len, r.stride}; }

// Comparing bytes lets a NaN match an identical NaN and tells -0.0 from 0.0; == on floats would do
// neither.
bool same_bits(const void* a, const void* b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

int failures = 0;
// Counted by the tema3 and halftrend checks only, since the ewma lanes have no way to decline a
// row.
long settled = 0, declined = 0;

void fail(const char* isa, const char* what, int row, std::int64_t n) {
    // Every mismatch is counted, but only the first 20 are printed.
    if (++failures <= 20) std::printf("FAIL %s %s row %d (n = %lld)\n", isa, what, row, (long long)n);
}

void check_ewma(const kr::lanes::Table& t, const Rows& rs, double alpha) {
    const int count = int(rs.rows.size());
    std::vector<std::vector<float>> got(static_cast<std::size_t>(count)), want(static_cast<std::size_t>(count));
    std::vector<float*> out(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
        const std::int64_t n = rs.rows[std::size_t(r)].len;
        // The two sides start from different fill values, so an element that neither kernel writes
        // still shows up as a mismatch.
        got[std::size_t(r)].assign(std::size_t(n), 1234.5f);
        want[std::size_t(r)].assign(std::size_t(n), 0.0f);
        out[std::size_t(r)] = got[std::size_t(r)].data();
        kr::ewma_kernel(view(rs.rows[std::size_t(r)]),
                        {reinterpret_cast<char*>(want[std::size_t(r)].data()), n, sizeof(float)}, alpha);
    }
    t.ewma(rs.rows.data(), out.data(), count, alpha);
    for (int r = 0; r < count; ++r)
        if (!same_bits(got[std::size_t(r)].data(), want[std::size_t(r)].data(), got[std::size_t(r)].size() * 4))
            fail(t.name, "ewma", r, rs.rows[std::size_t(r)].len);
}

void check_tema3(const kr::lanes::Table& t, const Rows& rs, double w) {
    const int count = int(rs.rows.size());
    std::vector<std::vector<float>> got(static_cast<std::size_t>(count)), want(static_cast<std::size_t>(count));
    std::vector<float*> out(static_cast<std::size_t>(count));
    // Starts at 7, a value the lanes must overwrite with 0 or 1; a flag left untouched is reported
    // as a failure.
    std::vector<unsigned char> event(std::size_t(count), 7);
    for (int r = 0; r < count; ++r) {
        const std::int64_t n = rs.rows[std::size_t(r)].len;
        got[std::size_t(r)].assign(std::size_t(n), 1234.5f);
        want[std::size_t(r)].assign(std::size_t(n), 0.0f);
        out[std::size_t(r)] = got[std::size_t(r)].data();
    }
    t.tema3(rs.rows.data(), out.data(), count, w, event.data());
    for (int r = 0; r < count; ++r) {
        const bool ok = kr::tema3_fused(view(rs.rows[std::size_t(r)]), want[std::size_t(r)].data(), w);
        const std::int64_t n = rs.rows[std::size_t(r)].len;
        // The flag must be the exact opposite of the single-row result: 0 needs ok true, and 1
        // needs ok false. A row declined by the lanes alone is therefore a failure here, unlike in
        // check_halftrend. Outputs are compared only when the row was settled.
        if (event[std::size_t(r)] > 1 || ok != !event[std::size_t(r)]) fail(t.name, "tema3 event", r, n);
        else if (ok && !same_bits(got[std::size_t(r)].data(), want[std::size_t(r)].data(), std::size_t(n) * 4))
            fail(t.name, "tema3", r, n);
        (ok ? settled : declined) += 1;
    }
}

// Owns the five float and two integer outputs of one row. Both sides start from the same fill
// values, so a slot that neither kernel writes compares equal, while a slot written by only one
// differs unless the value happens to match the fill.
struct HtResult {
    std::vector<float> f[5];
    std::vector<std::int64_t> buy, sell;
    explicit HtResult(std::int64_t n) {
        for (auto& v : f) v.assign(std::size_t(n), -77.0f);
        buy.assign(std::size_t(n), -5);
        sell.assign(std::size_t(n), -5);
    }
    // The pointers refer to this object's buffers and must not be used after it is gone.
    kr::lanes::HalftrendOut out() {
        return {f[0].data(), f[1].data(), f[2].data(), f[3].data(), f[4].data(), buy.data(), sell.data()};
    }
    bool operator==(const HtResult& o) const {
        for (int k = 0; k < 5; ++k)
            if (!same_bits(f[k].data(), o.f[k].data(), f[k].size() * 4)) return false;
        return buy == o.buy && sell == o.sell;
    }
};

void check_halftrend(const kr::lanes::Table& t, const Rows& hs, const Rows& ls, const Rows& cs, const Rows& ts,
                     int amplitude, double channel_deviation) {
    const int count = int(hs.rows.size());
    std::vector<kr::lanes::HalftrendIn> in(static_cast<std::size_t>(count));
    std::vector<HtResult> got, want;
    std::vector<kr::lanes::HalftrendOut> out;
    for (int r = 0; r < count; ++r) {
        const std::int64_t n = hs.rows[std::size_t(r)].len;
        InRow l = ls.rows[std::size_t(r)], c = cs.rows[std::size_t(r)], tr = ts.rows[std::size_t(r)];
        // The other three rows are read with the high's length, so each must hold at least that
        // many elements.
        l.len = c.len = tr.len = n;
        in[std::size_t(r)] = {hs.rows[std::size_t(r)], l, c, tr};
        got.emplace_back(n);
        want.emplace_back(n);
    }
    for (auto& g : got) out.push_back(g.out());
    const double w = kr::ema2_weight(2.0 * amplitude);
    // Narrowed once, so that both kernels work with the same float.
    const float cd = static_cast<float>(channel_deviation);
    std::vector<unsigned char> dec(std::size_t(count), 7);
    t.halftrend(in.data(), out.data(), count, amplitude, w, cd, dec.data());
    for (int r = 0; r < count; ++r) {
        const auto& i = in[std::size_t(r)];
        const std::int64_t n = i.high.len;
        if (dec[std::size_t(r)] > 1) fail(t.name, "halftrend flag", r, n);
        // An untouched 7 also lands here, after being reported above, and is counted as declined.
        if (dec[std::size_t(r)]) {
            ++declined;
            continue;
        }
        kr::ht::FusedInputs fi{view(i.high), view(i.low), view(i.close), view(i.tr), n, amplitude, w, cd};
        kr::lanes::HalftrendOut o = want[std::size_t(r)].out();
        kr::ht::FusedOutputs fo{o.halftrend, o.atr_high, o.atr_low, o.arrow_up, o.arrow_down, o.buy, o.sell};
        kr::RollingExtreme<true> high_max(amplitude);
        kr::RollingExtreme<false> low_min(amplitude);
        struct Ambiguous {};
        bool ok;
        try {
            // If the kernel asks its callback for a value, the throw abandons the row and ok
            // becomes false. A row the lanes claimed to settle then counts as a failure.
            ok = kr::ht::halftrend_fused(fi, fo, high_max, low_min, [](bool, std::int64_t) -> float { throw Ambiguous{}; });
        } catch (const Ambiguous&) {
            ok = false;
        }
        if (!ok) fail(t.name, "halftrend settled a row the single-row kernel declines", r, n);
        else if (!(got[std::size_t(r)] == want[std::size_t(r)])) fail(t.name, "halftrend", r, n);
        ++settled;
    }
}

}  // namespace

int main() {
    using kr::lanes::Isa;
    // Values outside 0 to 1 and NaN are included on purpose: the lanes must match the single-row
    // kernel there too.
    const double alphas[] = {0.2, 1.0, 0.0, 2.0 / 11.0, -0.5, 1.5, NAN};
    const double weights[] = {kr::ema2_weight(10.0), kr::ema2_weight(4.0), kr::ema2_weight(1.0), kr::ema2_weight(1e9)};
    for (int k = 0; k < int(Isa::count); ++k) {
        const Isa isa = Isa(k);
        if (!kr::lanes::supported(isa)) {
            std::printf("%s: not run by this processor, skipped\n", kr::lanes::table(isa).name);
            continue;
        }
        const kr::lanes::Table& t = kr::lanes::table(isa);
        const long settled0 = settled, declined0 = declined;
        // Smaller counts exercise groups that do not fill every lane.
        for (int count = 1; count <= t.max_rows; ++count) {
            for (double special : {0.0, 0.002, 0.05}) {
                // A minimum length of 0 lets empty rows into the ewma and tema3 groups.
                Rows rs = make_rows(count, 700, special, 0);
                for (double a : alphas) check_ewma(t, rs, a);
                for (double w : weights) check_tema3(t, rs, w);
                for (int amplitude : {1, 2, 5, kr::lanes::kMaxLaneWindow}) {
                    // The minimum length is the amplitude, so no row is shorter than its rolling
                    // window.
                    Rows hs = make_rows(count, 600, special, amplitude);
                    // The copied rows still point into hs until the loop below gives each its own
                    // storage.
                    Rows ls = hs, cs = hs, ts = hs;
                    // low below high, close between, tr the difference, each
                    // with its own specials and the same lengths as high.
                    for (int r = 0; r < count; ++r) {
                        const std::int64_t n = hs.rows[std::size_t(r)].len;
                        for (Rows* x : {&ls, &cs, &ts}) {
                            x->storage[std::size_t(r)] = series(n + 2, special);
                            // Must follow the assignment above, which replaces the buffer. These
                            // rows are contiguous, while the highs keep their varied strides.
                            x->rows[std::size_t(r)] = {reinterpret_cast<const char*>(x->storage[std::size_t(r)].data()), n, 4};
                        }
                        for (std::int64_t j = 0; j < n; ++j) {
                            const float h = kr::Strided<const float>{hs.rows[std::size_t(r)].base, n, hs.rows[std::size_t(r)].stride}[j];
                            float* l = &ls.storage[std::size_t(r)][std::size_t(j)];
                            float* c = &cs.storage[std::size_t(r)][std::size_t(j)];
                            float* tr = &ts.storage[std::size_t(r)][std::size_t(j)];
                            // Only finite values above 1 in magnitude are replaced, so NaNs,
                            // infinities, zeros and tiny values survive. With h = 100 and draws of
                            // 3 and 3, low is 97, close is 98.5 and tr is 3.
                            if (std::isfinite(*l) && std::fabs(*l) > 1.0f) *l = h - float(rng() % 4);
                            if (std::isfinite(*c) && std::fabs(*c) > 1.0f) *c = h - float(rng() % 5) * 0.5f;
                            // Comes after low has its final value; a NaN or infinite low carries
                            // over into tr.
                            if (std::isfinite(*tr) && std::fabs(*tr) > 1.0f) *tr = h - *l;
                        }
                    }
                    for (double cdv : {2.0, 0.5}) check_halftrend(t, hs, ls, cs, ts, amplitude, cdv);
                }
            }
        }
        // The totals run across instruction sets, so the values saved before the loops are
        // subtracted.
        std::printf("%s: %d rows per group; %ld rows settled, %ld left to the single-row kernel\n", t.name,
                    t.max_rows, settled - settled0, declined - declined0);
    }
    if (failures) {
        std::printf("%d mismatches\n", failures);
        return 1;
    }
    std::printf("every lane equals its single-row kernel\n");
    return 0;
}
