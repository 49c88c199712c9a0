#include "kernels/nwe_search_kernel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "kernels/thread_pool.hpp"

namespace kr {

namespace {

constexpr double kU32 = 0x1p-24;  // unit roundoff of float32
constexpr double kU64 = 0x1p-53;
// Absolute error of one float32 operation whose result (or operand) leaves
// the normal range: below the smallest normal number a result is rounded to
// a multiple of 2^-149, or flushed to zero where the library's code runs
// with flush-to-zero or denormals-are-zero, so one operation may lose up to
// the smallest normal number, 2^-126, whatever its relative precision.
constexpr double kEta32 = 0x1p-126;

// Safety factor on the error model of fold_bound. On the agreement corpus
// (benchmarks/nwe_search.py, 2185 data sets of 10 to 3000 rows) the
// library's mean scores differ from exact ones by at most 0.34 times the
// bound computed with factor 1 (99th percentile 0.15); factor 10 keeps about
// thirty times the largest difference seen in reserve. The benchmark's copy
// of the bound must change with this one.
constexpr double kErrorFactor = 10.0;

// A pivot of (K + alpha I) is at least alpha in exact arithmetic (K is
// positive semi-definite); one below half of that means rounding has taken
// over and neither this solver's nor the library's result can be trusted.
constexpr double kPivotFraction = 0.5;

// Values whose squares the library's float32 arithmetic could overflow.
constexpr double kMaxMagnitude = 1e15;
// Largest residual and sum of |dual coefficients| the search decides with:
// squares of residuals up to 2^55 (and the library's own, a rounding away)
// sum to below 2^124 over any held-out fold; predictions and their partial
// sums stay below |c|_1.
constexpr double kMaxResidual = 0x1p55;
constexpr double kMaxDual = 0x1p100;

using v2d = double __attribute__((vector_size(16)));
using v2f = float __attribute__((vector_size(8)));

// Two floats from p, widened.
inline v2d load2f(const float* p) {
    v2f f;
    std::memcpy(&f, p, sizeof f);
    return __builtin_convertvector(f, v2d);
}
inline v2d load2d(const double* p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store2d(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }

// sum_i k[i] c[i] with k float32 (widened), in double; and out[i] += k[i] v.
// Four lanes in two vectors, summed at the end: a fixed order, so the same
// bits on every call.
inline double dot_axpy(const float* k, const double* c, double* out, double v, std::int64_t n) {
    v2d a0 = {0.0, 0.0}, a1 = {0.0, 0.0};
    const v2d vv = {v, v};
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const v2d k0 = load2f(k + i), k1 = load2f(k + i + 2);
        a0 += k0 * load2d(c + i);
        a1 += k1 * load2d(c + i + 2);
        store2d(out + i, load2d(out + i) + k0 * vv);
        store2d(out + i + 2, load2d(out + i + 2) + k1 * vv);
    }
    const v2d a = a0 + a1;
    double acc = a[0] + a[1];
    for (; i < n; ++i) {
        const double kv = double(k[i]);
        acc += kv * c[i];
        out[i] += kv * v;
    }
    return acc;
}

// ---- blocked lower-triangular matrices -----------------------------------
//
// An order-m symmetric matrix padded to N = ceil(m / nb) block rows; block
// (I, J), J <= I, is nb x nb row-major at blocks + (I (I + 1) / 2 + J) nb^2.
// The padding is alpha times the identity, so its factor is diagonal and
// never disturbs the real rows, and its pivots pass the threshold.
struct Blocked {
    double* blocks = nullptr;
    int nb = 0;
    int N = 0;
    double* at(int I, int J) const {
        return blocks + (std::size_t(I) * (I + 1) / 2 + J) * std::size_t(nb) * nb;
    }
    static std::size_t doubles(int N, int nb) { return std::size_t(N) * (N + 1) / 2 * nb * nb; }
};

// Cholesky of one nb x nb diagonal block in place (lower). False when a
// pivot falls below `min_pivot`.
bool factor_diagonal(double* a, int nb, double min_pivot) {
    for (int j = 0; j < nb; ++j) {
        double d = a[j * nb + j];
        for (int t = 0; t < j; ++t) d -= a[j * nb + t] * a[j * nb + t];
        if (!(d >= min_pivot)) return false;
        const double l = std::sqrt(d);
        a[j * nb + j] = l;
        for (int r = j + 1; r < nb; ++r) {
            double s = a[r * nb + j];
            for (int t = 0; t < j; ++t) s -= a[r * nb + t] * a[j * nb + t];
            a[r * nb + j] = s / l;
        }
        for (int s = j + 1; s < nb; ++s) a[j * nb + s] = 0.0;
    }
    return true;
}

// b <- b L^-T for the factored diagonal block L, row by row; lt is L^T.
void solve_panel(double* b, const double* lt, int nb) {
    for (int r = 0; r < nb; ++r) {
        double* x = b + std::size_t(r) * nb;
        for (int j = 0; j < nb; ++j) {
            const double v = x[j] / lt[j * nb + j];
            x[j] = v;
            const double* lrow = lt + std::size_t(j) * nb;
            for (int t = j + 1; t < nb; ++t) x[t] -= v * lrow[t];
        }
    }
}

// c <- c - a bt, with a and c nb x nb row-major and bt the transpose of the
// second factor (so that the inner loop runs along contiguous rows). Four
// rows by four columns at a time, in two-lane vectors.
void update_block(double* c, const double* a, const double* bt, int nb) {
    for (int r = 0; r < nb; r += 4) {
        for (int s = 0; s < nb; s += 4) {
            v2d acc[4][2] = {};
            for (int t = 0; t < nb; ++t) {
                v2d b0, b1;
                std::memcpy(&b0, bt + std::size_t(t) * nb + s, sizeof b0);
                std::memcpy(&b1, bt + std::size_t(t) * nb + s + 2, sizeof b1);
                for (int i = 0; i < 4; ++i) {
                    const double av = a[std::size_t(r + i) * nb + t];
                    const v2d ab = {av, av};
                    acc[i][0] += ab * b0;
                    acc[i][1] += ab * b1;
                }
            }
            for (int i = 0; i < 4; ++i) {
                double* row = c + std::size_t(r + i) * nb + s;
                v2d c0, c1;
                std::memcpy(&c0, row, sizeof c0);
                std::memcpy(&c1, row + 2, sizeof c1);
                c0 -= acc[i][0];
                c1 -= acc[i][1];
                std::memcpy(row, &c0, sizeof c0);
                std::memcpy(row + 2, &c1, sizeof c1);
            }
        }
    }
}

void transpose(const double* a, double* at, int nb) {
    for (int r = 0; r < nb; ++r)
        for (int s = 0; s < nb; ++s) at[std::size_t(s) * nb + r] = a[std::size_t(r) * nb + s];
}

struct FactorStep {
    const Blocked* w;
    double* panel_t;  // N blocks: transposes of the current block column
    int K;
};

void panel_chunk(void* ctx, std::int64_t begin, std::int64_t end, int) {
    auto* st = static_cast<FactorStep*>(ctx);
    const int nb = st->w->nb;
    const std::size_t bsz = std::size_t(nb) * nb;
    const double* ltkk = st->panel_t + std::size_t(st->K) * bsz;
    for (std::int64_t q = begin; q < end; ++q) {
        const int I = st->K + 1 + int(q);
        double* b = st->w->at(I, st->K);
        solve_panel(b, ltkk, nb);
        transpose(b, st->panel_t + std::size_t(I) * bsz, nb);
    }
}

void trailing_chunk(void* ctx, std::int64_t begin, std::int64_t end, int) {
    auto* st = static_cast<FactorStep*>(ctx);
    const int nb = st->w->nb;
    const std::size_t bsz = std::size_t(nb) * nb;
    // Pair q of the trailing blocks, row by row: row i (from 0) holds i + 1.
    std::int64_t i = 0, first = 0;
    while (first + i + 1 <= begin) first += ++i;
    for (std::int64_t q = begin; q < end; ++q) {
        while (q >= first + i + 1) first += ++i;
        const int I = st->K + 1 + int(i);
        const int J = st->K + 1 + int(q - first);
        update_block(st->w->at(I, J), st->w->at(I, st->K), st->panel_t + std::size_t(J) * bsz, nb);
    }
}

// Asked between block columns: whether the search is being stopped. Only the
// calling thread (slot 0 of the outer loops) asks the caller's stop
// function; the others see the flag it leaves.
struct StopCheck {
    bool (*stop)(void*) = nullptr;
    void* stop_ctx = nullptr;
    std::atomic<bool> stopped{false};

    bool now(bool caller) {
        if (stopped.load(std::memory_order_relaxed)) return true;
        if (caller && stop && stop(stop_ctx)) {
            stopped.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }
    static bool from_caller(void* ctx) { return static_cast<StopCheck*>(ctx)->now(true); }
};

enum class Factored { ok, small_pivot, stopped };

// Right-looking blocked Cholesky. The panel solves and the trailing updates
// of each block column are split over `participants` threads; each block is
// always computed by one thread with the same operations, so the factor does
// not depend on the split. A split factorisation runs on the calling thread
// only, so `caller` is true whenever participants > 1.
Factored factor(const Blocked& w, double* panel_t, double min_pivot, int participants, StopCheck& check,
                bool caller) {
    const int nb = w.nb;
    const std::size_t bsz = std::size_t(nb) * nb;
    for (int K = 0; K < w.N; ++K) {
        if (check.now(caller)) return Factored::stopped;
        double* akk = w.at(K, K);
        if (!factor_diagonal(akk, nb, min_pivot)) return Factored::small_pivot;
        transpose(akk, panel_t + std::size_t(K) * bsz, nb);
        const int below = w.N - K - 1;
        if (below == 0) break;
        FactorStep st{&w, panel_t, K};
        int p = std::min(participants, below);
        parallel_rows(below, 1, p, panel_chunk, &st);
        const std::int64_t pairs = std::int64_t(below) * (below + 1) / 2;
        p = int(std::min<std::int64_t>(participants, pairs));
        if (!caller) {
            parallel_rows(pairs, 1, p, trailing_chunk, &st);
        } else if (!parallel_rows_until(pairs, 1, p, trailing_chunk, &st, StopCheck::from_caller, &check)) {
            return Factored::stopped;
        }
    }
    return Factored::ok;
}

// Solves L L^T c = b in place (b of length N nb, padded with zeros).
void solve_factored(const Blocked& w, double* b) {
    const int nb = w.nb;
    for (int I = 0; I < w.N; ++I) {
        double* bi = b + std::size_t(I) * nb;
        for (int J = 0; J < I; ++J) {
            const double* a = w.at(I, J);
            const double* bj = b + std::size_t(J) * nb;
            for (int r = 0; r < nb; ++r) {
                double s = 0.0;
                for (int t = 0; t < nb; ++t) s += a[std::size_t(r) * nb + t] * bj[t];
                bi[r] -= s;
            }
        }
        const double* l = w.at(I, I);
        for (int r = 0; r < nb; ++r) {
            double s = bi[r];
            for (int t = 0; t < r; ++t) s -= l[std::size_t(r) * nb + t] * bi[t];
            bi[r] = s / l[std::size_t(r) * nb + r];
        }
    }
    for (int I = w.N - 1; I >= 0; --I) {
        double* bi = b + std::size_t(I) * nb;
        for (int J = w.N - 1; J > I; --J) {
            const double* a = w.at(J, I);  // block (J, I) of L: (L^T)_{I,J} = a^T
            const double* bj = b + std::size_t(J) * nb;
            for (int t = 0; t < nb; ++t) {
                const double v = bj[t];
                const double* arow = a + std::size_t(t) * nb;
                for (int r = 0; r < nb; ++r) bi[r] -= arow[r] * v;
            }
        }
        const double* l = w.at(I, I);
        for (int r = nb - 1; r >= 0; --r) {
            double s = bi[r];
            for (int t = r + 1; t < nb; ++t) s -= l[std::size_t(t) * nb + r] * bi[t];
            bi[r] = s / l[std::size_t(r) * nb + r];
        }
    }
}

// ---- the search ------------------------------------------------------------

struct Fold {
    std::int64_t begin, end;  // held-out rows [begin, end)
};

struct FitOutcome {
    double score = 0.0;
    double bound = 0.0;
    NweUndecided reason = NweUndecided::none;
};

struct Search {
    std::int64_t n = 0, m = 0;
    double gamma = 0.0;
    std::vector<double> x;   // n x m row-major, widened
    std::vector<double> y;   // column 0
    // Lower triangle, row i at i (i + 1) / 2: each value computed in double
    // and rounded to float32 like the library's own kernel matrix, which
    // halves the memory and moves the scores by far less than the library's
    // rounding does (the error bound covers it).
    std::vector<float> kernel;
    double x2max = 0.0;      // largest squared row norm
    Fold folds[kNweFolds];
    const double* grid = nullptr;
    int grid_size = 0;
    int nb = 0;
    int N = 0;               // block rows of the largest training set
    int inner_participants = 1;
    const NweLapack* lapack = nullptr;
    std::int64_t t_max = 0;  // rows of the largest training set
    // Per slot: the factored matrix (blocked double, or a float32 column-major
    // matrix for the LAPACK routines), the solution and its residual.
    std::vector<double> scratch;
    std::size_t matrix_doubles = 0;
    std::size_t slot_doubles = 0;
    std::size_t slot_stride = 0;  // slot_doubles, plus the spine with shared factorisations
    int shared_alphas = 0;        // grid values 0 .. shared_alphas - 1 share factorisations
    FitOutcome outcomes[kNweFolds][kNweMaxGrid];
    StopCheck check;

    double k(std::int64_t i, std::int64_t j) const {
        return double(i >= j ? kernel[std::size_t(i) * (i + 1) / 2 + j] : kernel[std::size_t(j) * (j + 1) / 2 + i]);
    }
};

void kernel_rows(void* ctx, std::int64_t begin, std::int64_t end, int) {
    auto* s = static_cast<Search*>(ctx);
    const std::int64_t m = s->m;
    for (std::int64_t i = begin; i < end; ++i) {
        float* row = s->kernel.data() + std::size_t(i) * (i + 1) / 2;
        const double* xi = s->x.data() + i * m;
        for (std::int64_t j = 0; j <= i; ++j) {
            const double* xj = s->x.data() + j * m;
            double d = 0.0;
            for (std::int64_t c = 0; c < m; ++c) {
                const double t = xi[c] - xj[c];
                d += t * t;
            }
            row[j] = static_cast<float>(std::exp(-s->gamma * d));
        }
    }
}

// out = (K[train, train] + alpha I) c, in double, from the packed kernel.
// Row i of the training set is row row_of(i) of the data; its entries left
// of the diagonal lie in two contiguous runs of the packed row.
void apply_train(const Search& s, const Fold& fold, std::int64_t n_train, double alpha, const double* c,
                 double* out) {
    const std::int64_t n_test = fold.end - fold.begin;
    for (std::int64_t i = 0; i < n_train; ++i) out[i] = (1.0 + alpha) * c[i];
    for (std::int64_t i = 1; i < n_train; ++i) {
        const std::int64_t p = i < fold.begin ? i : i + n_test;
        const float* row = s.kernel.data() + std::size_t(p) * (p + 1) / 2;
        const std::int64_t first = std::min(i, fold.begin);
        double acc = dot_axpy(row, c, out, c[i], first);
        acc += dot_axpy(row + first + n_test, c + first, out + first, c[i], i - first);
        out[i] += acc;
    }
}

double norm2(const double* v, std::int64_t n) {
    double s2 = 0.0;
    for (std::int64_t i = 0; i < n; ++i) s2 += v[i] * v[i];
    return std::sqrt(s2);
}

// r = y - A c; returns |r|_2.
double residual(const Search& s, const Fold& fold, std::int64_t n_train, double alpha, const double* y,
                const double* c, double* r) {
    apply_train(s, fold, n_train, alpha, c, r);
    for (std::int64_t i = 0; i < n_train; ++i) r[i] = y[i] - r[i];
    return norm2(r, n_train);
}

// A bound on |c - c*|_2, c* the exact solution of A c* = y with A =
// K[train, train] + alpha I (the float32 kernel values widened), from the
// residual r computed in double: |c - c*| <= |A^-1| (|r| + |dr|), where the
// rounding of r is |dr| <= gamma_(t+2) (|y| + |A|_F |c|) and |A|_F <= t +
// alpha sqrt(t) (entries at most 1). A's least eigenvalue is at least alpha
// less the kernel values' distance from an exact Gram matrix, which is
// positive semi-definite: float32 rounding and the double distances and
// exponentials move each entry by less than 2^-23, so the spectrum by less
// than t 2^-23. This holds whatever computed c, so it covers any
// factorisation, blocked or not, in any precision. Infinite when the
// eigenvalue bound is not positive.
double solution_bound(double rnorm, double ynorm, double cnorm, std::int64_t t, double alpha) {
    const double tt = double(t);
    const double lambda = alpha - tt * 0x1p-23;
    if (!(lambda > 0.0)) return HUGE_VAL;
    const double g = (tt + 2.0) * kU64 / (1.0 - (tt + 2.0) * kU64);
    return (rnorm + g * (ynorm + (tt + alpha * std::sqrt(tt)) * cnorm)) / lambda * (1.0 + 1e-12);
}

// z = (U^T U)^-1 r in float32 with the library's triangular solves: r is
// scaled by a power of two to a largest magnitude near 1 (so that no value
// leaves float32's normal range for rounding's sake) and z scaled back. An
// approximate inverse is all refinement needs: the solution's accuracy
// comes from the double residuals.
void solve_upper_float(const NweLapack& la, const float* u, int lda, int t, const double* r, double* z, float* w) {
    double big = 0.0;
    for (int i = 0; i < t; ++i) big = std::max(big, std::fabs(r[i]));
    if (!(big > 0.0)) {
        for (int i = 0; i < t; ++i) z[i] = 0.0;
        return;
    }
    int e = 0;
    std::frexp(big, &e);
    for (int i = 0; i < t; ++i) w[i] = float(std::ldexp(r[i], -e));
    const char U = 'U', T = 'T', N = 'N';
    const int one = 1;
    la.strsv(&U, &T, &N, &t, u, &lda, w, &one, 1, 1, 1);
    la.strsv(&U, &N, &N, &t, u, &lda, w, &one, 1, 1, 1);
    for (int i = 0; i < t; ++i) z[i] = std::ldexp(double(w[i]), e);
}

// Block columns of the LAPACK factorisation between which the stop flag is
// asked: a trailing update of this many columns takes a few milliseconds.
constexpr int kLapackBlock = 256;

// Eliminates columns [k0, k1) of the upper Cholesky of the leading t x t
// of the float32 matrix a (column-major, leading dimension lda) in place,
// right-looking by block columns of at most kLapackBlock: spotrf on the
// diagonal block, strsm on the block row right of it up to column t, ssyrk
// on the trailing matrix up to t. Columns before k0 must already be
// eliminated (their rows of the factor final, the rest updated by them);
// afterwards rows [k0, k1) of the factor are final and the trailing matrix
// from k1 on holds the Schur complement. The whole factorisation is
// [0, t).
Factored eliminate_lapack(const NweLapack& la, float* a, int lda, int t, int k0, int k1, double min_pivot,
                          StopCheck& check, bool caller) {
    const char U = 'U', L = 'L', T = 'T', N = 'N';
    const float one = 1.0f, minus_one = -1.0f;
    for (int k = k0; k < k1; k += kLapackBlock) {
        if (check.now(caller)) return Factored::stopped;
        const int kb = std::min(kLapackBlock, k1 - k);
        float* akk = a + std::size_t(k) * lda + k;
        int info = 0;
        la.spotrf(&U, &kb, akk, &lda, &info, 1);
        if (info != 0) return Factored::small_pivot;
        for (int j = 0; j < kb; ++j) {
            const double d = double(akk[std::size_t(j) * lda + j]);
            if (!(d * d >= min_pivot)) return Factored::small_pivot;
        }
        const int rest = t - k - kb;
        if (rest == 0) break;
        float* akr = a + std::size_t(k + kb) * lda + k;
        la.strsm(&L, &U, &T, &N, &kb, &rest, &one, akk, &lda, akr, &lda, 1, 1, 1, 1);
        float* arr = a + std::size_t(k + kb) * lda + (k + kb);
        la.ssyrk(&U, &T, &rest, &kb, &minus_one, akr, &lda, &one, arr, &lda, 1, 1);
    }
    return Factored::ok;
}

// Most refinement steps: each gains about as many digits as float32's
// factor leaves wrong; far fewer are needed for any system the pivot
// threshold lets through.
constexpr int kMaxRefinements = 8;
// Refinement stops once the residual is this small relative to the
// targets: the solution's error (solution_bound) is then some hundred
// times below the library's float32 rounding that the scores' bound allows
// for (about 2^-24 relative), so refining further changes no decision.
constexpr double kRefinedResidual = 0x1p-32;

// Error bound of one fold's R^2 as the library computes it in float32.
//
//   predictions: the library's K_test, dual coefficients and product are
//     float32; its prediction error is taken as
//     D = F u32 (|K_test| |c| sqrt(n_train) + 8 gamma X2 |c|_1 sqrt(n_test)),
//     where the second term covers its float64 distances |a|^2 - 2ab + |b|^2
//     (rounding of order u64 X2, X2 the largest squared row norm) and the
//     first everything else (kernel values, factorisation, solve, product);
//   underflow: every float32 operation may in addition lose eta = 2^-126
//     absolutely (results below the normal range, see kEta32). Per held-out
//     row that adds eta (2 n_train + |c|_1) for the product K_test c and the
//     test kernel values, and sqrt(n_train) |dc| for the dual coefficients,
//     |dc| <= (n_train (n_train + 2) eta |c| + 2 sqrt(n_train) (n_train + 1)
//     eta (1 + sqrt(n_train + alpha))) / alpha for the train kernel values,
//     the factorisation and the two triangular solves (|(K + alpha I)^-1| <=
//     1 / alpha); D grows by sqrt(n_test) times that;
//   R^2 = 1 - SS_res / SS_tot: SS_res moves by at most 2 |r| D + D^2; the
//     library's float32 mean of the target is off by up to
//     Dm = u32 max|y| (2 + log2 n_test) + eta, which adds n_test Dm^2 to
//     SS_tot; the float32 differences, squares and pairwise sums of SS_res
//     and of SS_tot move each by a relative 2 u32 (2 + log2 n_test) and, for
//     the squares' underflow, by n_test eta absolutely; a relative error e
//     of either moves R^2 by |1 - R^2| e, counted twice here to cover the
//     second-order terms left out;
//   this search's own solution: its dual coefficients are off by at most
//     dc (solution_bound, from their residual, whatever factorisation gave
//     them), which moves its predictions by |K_test|_F dc; its double
//     products add gamma_(n_train + 2) |K_test| |c|. D includes both.
//   The safety factor F multiplies every term; the mean of the fold bounds
//   bounds the mean score. Far below float32's normal range the underflow
//   terms swamp the scores' differences and the search declines.
struct FoldParts {
    double ss_res, ss_tot;
    double q;      // |K_test |c||_2
    double c1;     // |c|_1
    double c2;     // |c|_2
    double kf;     // |K_test|_F
    double ymax;   // max |y_test|
    double alpha;
    double dc;     // bound on |c - c*|_2 (solution_bound)
};

double fold_bound(const FoldParts& p, double gamma, double x2, std::int64_t n_train, std::int64_t n_test) {
    const double F = kErrorFactor;
    const double nt = double(n_train), ne = double(n_test);
    const double lg = std::log2(ne) + 2.0;
    const double dc_abs = (nt * (nt + 2.0) * kEta32 * p.c2 +
                           2.0 * std::sqrt(nt) * (nt + 1.0) * kEta32 * (1.0 + std::sqrt(nt + p.alpha))) /
                          p.alpha;
    const double row_abs = kEta32 * (2.0 * nt + p.c1) + std::sqrt(nt) * dc_abs;
    const double gp = (nt + 2.0) * kU64 / (1.0 - (nt + 2.0) * kU64);
    const double native = p.kf * p.dc + gp * p.q;
    const double D = F * (kU32 * p.q * std::sqrt(nt) + 8.0 * gamma * kU64 * x2 * p.c1 * std::sqrt(ne) +
                          std::sqrt(ne) * row_abs + native);
    const double res = 2.0 * std::sqrt(p.ss_res) * D + D * D;
    const double dm = kU32 * p.ymax * lg + kEta32;
    const double abs_sq = ne * kEta32 / p.ss_tot;
    const double rel_tot = F * (ne * dm * dm / p.ss_tot + 2.0 * kU32 * lg + abs_sq);
    const double rel_res = F * 2.0 * kU32 * lg;
    const double res_abs = F * abs_sq * 2.0;
    return res / p.ss_tot + res_abs + (p.ss_res / p.ss_tot) * (rel_tot + rel_res) * 2.0;
}

// The hand-written path: blocked Cholesky in double, one solve. c and ytr
// hold n_train values; r is scratch.
Factored solve_double(Search& s, const Fold& fold, std::int64_t n_train, double alpha, double* slot,
                      bool caller, const double* ytr, double* c) {
    const std::int64_t n_test = fold.end - fold.begin;
    const int nb = s.nb;
    const int N = int((n_train + nb - 1) / nb);
    Blocked w{slot, nb, N};
    double* panel_t = slot + Blocked::doubles(N, nb);
    double* cp = panel_t + std::size_t(N) * nb * nb;  // N nb: padded solution
    auto row_of = [&](std::int64_t t) { return t < fold.begin ? t : t + n_test; };
    // Fill the lower blocks with K[train, train] + alpha I (padding: alpha I).
    for (int I = 0; I < N; ++I) {
        for (int J = 0; J <= I; ++J) {
            double* b = w.at(I, J);
            for (int r = 0; r < nb; ++r) {
                const std::int64_t p = std::int64_t(I) * nb + r;
                for (int q = 0; q < nb; ++q) {
                    const std::int64_t t = std::int64_t(J) * nb + q;
                    double v;
                    if (p < n_train && t < n_train)
                        v = t <= p ? s.k(row_of(p), row_of(t)) : 0.0;
                    else
                        v = 0.0;
                    if (p == t) v = p < n_train ? v + alpha : alpha;
                    b[std::size_t(r) * nb + q] = v;
                }
            }
        }
    }
    const Factored done = factor(w, panel_t, kPivotFraction * alpha, s.inner_participants, s.check, caller);
    if (done != Factored::ok) return done;
    for (std::int64_t t = 0; t < std::int64_t(N) * nb; ++t) cp[t] = t < n_train ? ytr[t] : 0.0;
    solve_factored(w, cp);
    std::memcpy(c, cp, std::size_t(n_train) * sizeof(double));
    return Factored::ok;
}

// Column j of the training matrix of `fold` into a (t x t, column-major),
// rows 0..j: K[row_of(i), row_of(j)] (the packed row of row_of(j), in two
// runs), alpha added on the diagonal. Every value is a float32 kernel value,
// so the float32 matrix is exactly A.
void fill_train_float(const Search& s, const Fold& fold, std::int64_t n_train, double alpha, float* a) {
    const std::int64_t n_test = fold.end - fold.begin;
    const std::size_t t = std::size_t(n_train);
    for (std::int64_t j = 0; j < n_train; ++j) {
        const std::int64_t pj = j < fold.begin ? j : j + n_test;
        const float* row = s.kernel.data() + std::size_t(pj) * (pj + 1) / 2;
        float* col = a + std::size_t(j) * t;
        const std::int64_t first = std::min(j, fold.begin);
        for (std::int64_t i = 0; i < first; ++i) col[i] = row[i];
        for (std::int64_t i = first; i < j; ++i) col[i] = row[i + n_test];
        col[j] = float(1.0 + alpha);
    }
}

// The LAPACK path: float32 factor, solution refined in double against the
// widened matrix until its residual stops shrinking. The factor is u
// (upper, leading dimension lda) when given; otherwise the training matrix
// is filled into the slot and factored there.
Factored solve_float_refined(Search& s, const Fold& fold, std::int64_t n_train, double alpha, double* slot,
                             bool caller, const double* ytr, double* c, double* r, double* z, double* rnorm_out,
                             const float* u, int lda) {
    const int t = int(n_train);
    if (!u) {
        float* a = reinterpret_cast<float*>(slot);
        fill_train_float(s, fold, n_train, alpha, a);
        const Factored done = eliminate_lapack(*s.lapack, a, t, t, 0, t, kPivotFraction * alpha, s.check, caller);
        if (done != Factored::ok) return done;
        u = a;
        lda = t;
    }
    float* w = reinterpret_cast<float*>(z + s.t_max + (s.n / kNweFolds + 1));  // t floats
    solve_upper_float(*s.lapack, u, lda, t, ytr, c, w);
    double rnorm = residual(s, fold, n_train, alpha, ytr, c, r);
    const double ynorm = norm2(ytr, n_train);
    for (int step = 0; step < kMaxRefinements && rnorm > kRefinedResidual * ynorm; ++step) {
        solve_upper_float(*s.lapack, u, lda, t, r, z, w);
        for (std::int64_t i = 0; i < n_train; ++i) z[i] += c[i];  // candidate
        const double next = residual(s, fold, n_train, alpha, ytr, z, r);
        if (!(next < rnorm)) break;
        std::memcpy(c, z, std::size_t(n_train) * sizeof(double));
        const double before = rnorm;
        rnorm = next;
        if (next > 0.5 * before) break;
    }
    *rnorm_out = rnorm;
    return Factored::ok;
}

// Fold f's fit at grid value a in the slot: the factor is the slot's own
// (filled and factored here) unless u gives it ready (the shared
// factorisations, LAPACK only).
void fit_one(Search& s, int f, int a, double* slot, bool caller, const float* u = nullptr, int lda = 0) {
    FitOutcome& out = s.outcomes[f][a];
    const Fold fold = s.folds[f];
    const std::int64_t n_test = fold.end - fold.begin;
    const std::int64_t n_train = s.n - n_test;
    const double alpha = s.grid[a];
    // Vectors behind the matrix part of the slot: the training targets, the
    // solution, two scratch vectors and the held-out targets.
    double* vec = slot + s.matrix_doubles;
    double* ytr = vec;
    double* c = ytr + s.t_max;
    double* r = c + s.t_max;
    double* z = r + s.t_max;
    double* yt = z + s.t_max;
    auto row_of = [&](std::int64_t t) { return t < fold.begin ? t : t + n_test; };
    for (std::int64_t t = 0; t < n_train; ++t) ytr[t] = s.y[std::size_t(row_of(t))];
    double rnorm = 0.0;
    const Factored done = s.lapack ? solve_float_refined(s, fold, n_train, alpha, slot, caller, ytr, c, r, z, &rnorm,
                                                         u, lda)
                                   : solve_double(s, fold, n_train, alpha, slot, caller, ytr, c);
    if (done != Factored::ok) {
        out.reason = done == Factored::stopped ? NweUndecided::interrupted : NweUndecided::ill_conditioned;
        return;
    }
    if (!s.lapack) rnorm = residual(s, fold, n_train, alpha, ytr, c, r);
    const double dc = solution_bound(rnorm, norm2(ytr, n_train), norm2(c, n_train), n_train, alpha);

    // Predictions of the held-out rows, their |c|-weighted magnitudes and
    // the squares of the kernel values, per held-out row in pr, pa and kq
    // (the refinement's scratch and the held-out targets' space, free now;
    // ca, where the training targets were, holds |c|). Training rows before
    // the fold lie in the held-out row's packed row (run along it); those
    // after it hold the held-out rows' values contiguously in their own
    // packed rows (run along those, every held-out row at once).
    double ss_res = 0.0, q2 = 0.0, ysum = 0.0, ymax = 0.0, c1 = 0.0, c2 = 0.0, kf2 = 0.0, rmax = 0.0;
    double* ca = ytr;
    for (std::int64_t t = 0; t < n_train; ++t) {
        ca[t] = std::fabs(c[t]);
        c1 += ca[t];
        c2 += c[t] * c[t];
    }
    double* pr = r;
    double* pa = z;
    double* kq = yt;
    for (std::int64_t i = 0; i < n_test; ++i) {
        const float* row = s.kernel.data() + std::size_t(fold.begin + i) * (fold.begin + i + 1) / 2;
        v2d p0 = {0.0, 0.0}, p1 = p0, a0 = p0, a1 = p0, k0 = p0, k1 = p0;
        std::int64_t t = 0;
        for (; t + 4 <= fold.begin; t += 4) {
            const v2d u0 = load2f(row + t), u1 = load2f(row + t + 2);
            p0 += u0 * load2d(c + t);
            p1 += u1 * load2d(c + t + 2);
            a0 += u0 * load2d(ca + t);
            a1 += u1 * load2d(ca + t + 2);
            k0 += u0 * u0;
            k1 += u1 * u1;
        }
        const v2d ps = p0 + p1, as = a0 + a1, ks = k0 + k1;
        double pi = ps[0] + ps[1], ai = as[0] + as[1], ki = ks[0] + ks[1];
        for (; t < fold.begin; ++t) {
            const double kv = double(row[t]);
            pi += kv * c[t];
            ai += kv * ca[t];
            ki += kv * kv;
        }
        pr[i] = pi;
        pa[i] = ai;
        kq[i] = ki;
    }
    for (std::int64_t t = fold.begin; t < n_train; ++t) {
        const std::int64_t j = t + n_test;
        const float* row = s.kernel.data() + std::size_t(j) * (j + 1) / 2 + fold.begin;
        const double ct = c[t], at = ca[t];
        for (std::int64_t i = 0; i < n_test; ++i) {
            const double kv = double(row[i]);
            pr[i] += kv * ct;
            pa[i] += kv * at;
            kq[i] += kv * kv;
        }
    }
    const double* yf = s.y.data() + fold.begin;  // the held-out targets
    bool constant = true;
    for (std::int64_t i = 0; i < n_test; ++i) {
        const double yi = yf[i];
        if (yi != yf[0]) constant = false;
        const double r = yi - pr[i];
        rmax = std::max(rmax, std::fabs(r));
        ss_res += r * r;
        q2 += pa[i] * pa[i];
        kf2 += kq[i];
        ysum += yi;
        ymax = std::max(ymax, std::fabs(yi));
    }
    if (constant) {
        out.reason = NweUndecided::constant_fold;
        return;
    }
    // The library's float32 predictions and their squared residuals, summed
    // over at most n / 5 + 1 rows, stay below float32's largest value only
    // while the residuals stay well below 2^64: leave larger ones to it.
    if (!(rmax <= kMaxResidual) || !(c1 <= kMaxDual)) {
        out.reason = NweUndecided::too_large;
        return;
    }
    const double mean = ysum / double(n_test);
    double ss_tot = 0.0;
    for (std::int64_t i = 0; i < n_test; ++i) ss_tot += (yf[i] - mean) * (yf[i] - mean);
    out.score = 1.0 - ss_res / ss_tot;
    const FoldParts parts{ss_res, ss_tot, std::sqrt(q2), c1, std::sqrt(c2), std::sqrt(kf2), ymax, alpha, dc};
    out.bound = fold_bound(parts, s.gamma, s.x2max, n_train, n_test);
    if (!std::isfinite(out.score) || !std::isfinite(out.bound)) out.reason = NweUndecided::non_finite_score;
}

// ---- shared factorisations ---------------------------------------------------
//
// Fold k's training matrix is the full matrix K + alpha I without fold k's
// rows and columns. Its upper Cholesky factor, eliminating folds in order,
// first eliminates folds 0..k-1, and that part (their rows of the factor and
// the Schur complement they leave on the later folds) is what eliminating
// folds 0..k-1 from the full matrix gives, without fold k's rows and
// columns: the updates of the other blocks never read fold k's. So for one
// grid value a "spine" holds the full matrix and eliminates folds 0, 1, 2, 3
// in turn; before it eliminates fold k (k = 1, 2, 3) fold k's factor is
// copied from it (the finished rows of folds 0..k-1 and the Schur complement
// on folds k+1..4, fold k's columns left out) and completed by factoring
// that Schur complement; fold 0's is factored whole from the kernel; fold
// 4's is the spine's own leading rows once folds 0..3 are eliminated (the
// last elimination leaves fold 4's block alone). In units of (n / 5)^3 / 3
// this costs 61 + 37 + 19 + 1 for the spine and 64 + 27 + 8 + 1 to complete
// the folds: 218, against 5 x 64 = 320 for five whole factorisations. A
// factor is only a preconditioner here (each solution's error is bounded
// from its double residual, whatever the factor), so computing it another
// way moves nothing but rounding far below those bounds.

// Fold k's training matrix from the spine (order n, leading dimension n)
// into a (t x t): the spine's upper triangle with fold k's rows and columns
// left out.
void copy_from_spine(const float* spine, std::int64_t n, const Fold& fold, float* a) {
    const std::int64_t n_test = fold.end - fold.begin;
    const std::int64_t t = n - n_test;
    for (std::int64_t j = 0; j < t; ++j) {
        const std::int64_t pj = j < fold.begin ? j : j + n_test;
        const float* src = spine + std::size_t(pj) * std::size_t(n);
        float* col = a + std::size_t(j) * std::size_t(t);
        const std::int64_t first = std::min(j + 1, fold.begin);
        std::memcpy(col, src, std::size_t(first) * sizeof(float));
        if (j + 1 > first)
            std::memcpy(col + first, src + first + n_test, std::size_t(j + 1 - first) * sizeof(float));
    }
}

// Marks the fits of grid value a from fold `from` on as not done.
void fail_from(Search& s, int a, int from, Factored why) {
    const NweUndecided reason = why == Factored::stopped ? NweUndecided::interrupted : NweUndecided::ill_conditioned;
    for (int f = from; f < kNweFolds; ++f) s.outcomes[f][a].reason = reason;
}

// The five fits of grid value a with the spine. The slot holds one fold's
// matrix and vectors as for a single fit, then the spine (n x n floats).
void fit_shared(Search& s, int a, double* slot, bool caller) {
    const std::int64_t n = s.n;
    const int ni = int(n);
    const double alpha = s.grid[a];
    const double min_pivot = kPivotFraction * alpha;
    float* spine = reinterpret_cast<float*>(slot + s.slot_doubles);
    float* fold_matrix = reinterpret_cast<float*>(slot);
    for (std::int64_t j = 0; j < n; ++j) {
        const float* row = s.kernel.data() + std::size_t(j) * (j + 1) / 2;
        float* col = spine + std::size_t(j) * std::size_t(n);
        std::memcpy(col, row, std::size_t(j) * sizeof(float));
        col[j] = float(1.0 + alpha);
    }
    fit_one(s, 0, a, slot, caller);
    for (int k = 1; k < kNweFolds; ++k) {
        const Fold& done = s.folds[k - 1];
        // The last elimination feeds fold 4 only, whose own block it skips.
        const int t = k < kNweFolds - 1 ? ni : int(s.folds[kNweFolds - 1].begin);
        const Factored e = eliminate_lapack(*s.lapack, spine, ni, t, int(done.begin), int(done.end), min_pivot,
                                            s.check, caller);
        if (e != Factored::ok) return fail_from(s, a, k, e);
        if (k == kNweFolds - 1) {
            fit_one(s, k, a, slot, caller, spine, ni);
            break;
        }
        const Fold& fold = s.folds[k];
        const int tk = int(n - (fold.end - fold.begin));
        copy_from_spine(spine, n, fold, fold_matrix);
        const Factored c = eliminate_lapack(*s.lapack, fold_matrix, tk, tk, int(fold.begin), tk, min_pivot, s.check,
                                            caller);
        if (c != Factored::ok) {
            fail_from(s, a, k, c);
            return;
        }
        fit_one(s, k, a, slot, caller, fold_matrix, tk);
    }
}

// Jobs 0 .. shared_alphas - 1: all five fits of grid value q with the spine;
// then single fits of the other grid values, fold by fold.
struct FitJobs {
    Search* s;
};

void fits_chunk(void* ctx, std::int64_t begin, std::int64_t end, int slot) {
    Search& s = *static_cast<FitJobs*>(ctx)->s;
    double* mem = s.scratch.data() + std::size_t(slot) * s.slot_stride;
    const int shared = s.shared_alphas;
    const int rest = s.grid_size - shared;
    for (std::int64_t q = begin; q < end; ++q) {
        if (s.check.now(slot == 0)) return;
        if (q < shared) {
            fit_shared(s, int(q), mem, slot == 0);
        } else {
            const std::int64_t p = q - shared;
            fit_one(s, int(p / rest), shared + int(p % rest), mem, slot == 0);
        }
    }
}

// One fit's scratch: the matrix part (the blocked matrix, its panel
// transposes and the padded solution; or the float32 matrix), then the
// training targets, the solution, two scratch vectors (t_max each), the
// held-out targets (at most n / 5 + 1 rows) and t_max floats for the
// float32 solves. With shared factorisations the spine (n x n floats)
// follows.
std::size_t matrix_doubles_for(bool lapack, int N, int nb, std::int64_t t_max) {
    if (lapack) return (std::size_t(t_max) * std::size_t(t_max) + 1) / 2;
    return Blocked::doubles(N, nb) + std::size_t(N) * nb * nb + std::size_t(N) * nb;
}

std::size_t vector_doubles_for(std::int64_t t_max, std::int64_t n) {
    return 4 * std::size_t(t_max) + std::size_t(n / kNweFolds + 1) + std::size_t(t_max / 2 + 1);
}

int block_size_for(std::int64_t n_train) { return n_train >= 512 ? 64 : 32; }

std::int64_t largest_train(std::int64_t n) { return n - n / kNweFolds; }

}  // namespace

std::size_t nwe_search_memory_budget(std::int64_t n, std::int64_t m, int threads) {
    const double t = double(largest_train(n));
    const double library = (t <= 1100.0 ? 20.0 : 12.0) * t * t;
    // The float32 kernel matrix, the widened data and targets.
    const double fixed = 2.0 * double(n) * double(n + 1) + 8.0 * double(n) * double(m + 1);
    // Per thread a fit's matrix and vectors; on one thread also the spine
    // of the shared factorisations (fit_shared).
    const double per_fit = 4.0 * t * t + 40.0 * t + 16.0 * double(n);
    const double spine = threads <= 1 ? 4.0 * double(n) * double(n) : 0.0;
    const double side_by_side = std::min(fixed + spine + double(std::max(1, threads)) * per_fit, 256.0 * 1024 * 1024);
    return std::size_t(std::max(library, side_by_side));
}

NweSearchResult nwe_search(const NweSearchInput& in) {
    NweSearchResult res;
    if (in.n < kNweSearchMinRows || in.n > kNweSearchMaxRows || in.m < 1 || in.grid_size < 1 ||
        in.grid_size > kNweMaxGrid) {
        res.reason = NweUndecided::bad_shape;
        return res;
    }
    try {
        Search s;
        s.n = in.n;
        s.m = in.m;
        s.gamma = 1.0 / double(in.m);
        s.grid = in.grid;
        s.grid_size = in.grid_size;
        s.check.stop = in.stop;
        s.check.stop_ctx = in.stop_ctx;
        s.x.resize(std::size_t(in.n) * std::size_t(in.m));
        s.y.resize(std::size_t(in.n));
        for (std::int64_t i = 0; i < in.n; ++i) {
            double norm2 = 0.0;
            for (std::int64_t k = 0; k < in.m; ++k) {
                float v;
                std::memcpy(&v, in.x + i * in.row_stride + k * in.col_stride, sizeof v);
                if (!std::isfinite(v)) {
                    res.reason = NweUndecided::not_finite;
                    return res;
                }
                if (std::fabs(double(v)) > kMaxMagnitude) {
                    res.reason = NweUndecided::too_large;
                    return res;
                }
                s.x[std::size_t(i * in.m + k)] = double(v);
                norm2 += double(v) * double(v);
            }
            s.y[std::size_t(i)] = s.x[std::size_t(i * in.m)];
            s.x2max = std::max(s.x2max, norm2);
        }
        // KFold: n // 5 rows per fold, one more for the first n % 5.
        std::int64_t start = 0;
        for (int f = 0; f < kNweFolds; ++f) {
            const std::int64_t size = in.n / kNweFolds + (f < in.n % kNweFolds ? 1 : 0);
            s.folds[f] = {start, start + size};
            start += size;
        }
        const std::int64_t mt = largest_train(in.n);
        s.nb = block_size_for(mt);
        s.N = int((mt + s.nb - 1) / s.nb);
        s.lapack = in.lapack;
        s.t_max = mt;
        s.matrix_doubles = matrix_doubles_for(s.lapack != nullptr, s.N, s.nb, mt);
        s.slot_doubles = s.matrix_doubles + vector_doubles_for(mt, in.n);

        const std::size_t kernel_doubles = std::size_t(in.n) * (in.n + 1) / 2;
        const std::size_t fixed = kernel_doubles * sizeof(float) + (s.x.size() + s.y.size()) * sizeof(double);
        const std::size_t per_slot = s.slot_doubles * sizeof(double);
        const int threads = std::max(1, in.max_threads);
        const int fits = kNweFolds * in.grid_size;
        int slots = 1;
        if (in.memory_budget > fixed + per_slot)
            slots = int(std::min<std::size_t>((in.memory_budget - fixed) / per_slot, std::size_t(threads)));
        slots = std::max(1, std::min(slots, fits));
        // Few slots for many threads: run the fits one after another and
        // split each factorisation instead, once the blocks are big enough.
        // (At 16 block rows and more a split factorisation keeps the threads
        // busy; below, fewer whole fits side by side are faster.)
        // (LAPACK's routines run one per thread, so fits only ever run side
        // by side there.)
        const bool split_inside = !s.lapack && slots < threads && s.N >= 16 && threads > 1;
        if (split_inside) slots = 1;
        s.inner_participants = split_inside ? threads : 1;
        // On one thread, with LAPACK, the five fits of each grid value share
        // their factorisations' leading parts (fit_shared), when a spine
        // fits in the budget beside the fold's matrix: some 30 % fewer
        // flops. Side by side on several threads the spines' memory traffic
        // costs more than the flops save (measured on 2 and 4 threads at n
        // = 400 to 3000: no faster on 2, 5 to 30 % slower on 4), so there
        // every fit factors its own matrix.
        s.slot_stride = s.slot_doubles;
        const std::size_t spine_doubles = (std::size_t(in.n) * std::size_t(in.n) + 1) / 2;
        if (s.lapack && in.share_factors && threads == 1 &&
            in.memory_budget >= fixed + (s.slot_doubles + spine_doubles) * sizeof(double)) {
            s.shared_alphas = in.grid_size;
            s.slot_stride = s.slot_doubles + spine_doubles;
            slots = 1;
        }
        const int job_count = s.shared_alphas + kNweFolds * (in.grid_size - s.shared_alphas);
        s.kernel.resize(kernel_doubles);
        s.scratch.resize(std::size_t(slots) * s.slot_stride);
        res.scratch_bytes = fixed + std::size_t(slots) * s.slot_stride * sizeof(double);
        res.concurrent_fits = slots;
        res.shared_alphas = s.shared_alphas;

        const int kp = participants_for(double(in.n) * double(in.n) * double(in.m + 20) * 0.5, threads);
        const std::int64_t kernel_chunk = std::max<std::int64_t>(1, in.n / (std::int64_t(kp) * 8));
        FitJobs jobs{&s};
        if (!parallel_rows_until(in.n, kernel_chunk, kp, kernel_rows, &s, StopCheck::from_caller, &s.check) ||
            !parallel_rows_until(job_count, 1, split_inside ? 1 : slots, fits_chunk, &jobs, StopCheck::from_caller,
                                 &s.check) ||
            s.check.stopped.load(std::memory_order_relaxed)) {
            // Some fits never ran; their outcomes mean nothing.
            res.reason = NweUndecided::interrupted;
            return res;
        }

        for (int a = 0; a < in.grid_size; ++a) {
            double sum = 0.0, bsum = 0.0;
            for (int f = 0; f < kNweFolds; ++f) {
                const FitOutcome& o = s.outcomes[f][a];
                if (o.reason != NweUndecided::none) {
                    res.reason = o.reason;
                    return res;
                }
                sum += o.score;
                bsum += o.bound;
            }
            res.mean_score[a] = sum / kNweFolds;
            // Plus this search's own double rounding, far below the rest.
            res.bound[a] = bsum / kNweFolds + 1e-12 * (1.0 + std::fabs(res.mean_score[a]));
        }
        int best = 0;
        for (int a = 1; a < in.grid_size; ++a)
            if (res.mean_score[a] > res.mean_score[best]) best = a;
        for (int a = 0; a < in.grid_size; ++a) {
            if (a == best) continue;
            if (!(res.mean_score[best] - res.mean_score[a] > res.bound[best] + res.bound[a])) {
                res.reason = NweUndecided::near_tie;
                return res;
            }
        }
        res.chosen = best;
        return res;
    } catch (const std::bad_alloc&) {
        res.reason = NweUndecided::no_memory;
        res.chosen = -1;
        return res;
    }
}

}  // namespace kr
