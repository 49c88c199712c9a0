// Native form of the kernel-ridge grid search that picks run_nwe's scale:
// GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": grid}) with the library's
// defaults, that is 5-fold KFold without shuffling (the first n % 5 folds one
// sample longer), an RBF kernel with gamma = 1 / n_features, the dual solve
// (K_train + alpha I) c = y_train, R^2 of the held-out rows, the mean over
// the folds and the first grid value among the best means.
//
// The library computes all of this in float32 for float32 input; this kernel
// computes it in double, so its scores are closer to the exact ones than the
// library's. It therefore returns a choice only where the library's choice is
// certain despite the library's rounding: every score finite, no fold with a
// constant held-out target, every pivot of every factorisation well away from
// zero, and the best mean ahead of every other one by more than the sum of
// both candidates' error bounds (see NweScoreBound). Otherwise the outcome is
// "undecided" and the caller runs the library's search itself.
//
// The factorisations: with a LAPACK at hand (NweSearchInput::lapack, the
// float32 routines of a private OpenBLAS), each fit factors its training
// matrix in float32, exactly the library's matrix, one LAPACK call per block
// column on one thread, and refines the solution in double against the
// matrix widened; without one, a hand-written blocked Cholesky in double.
// On one thread the five LAPACK fits of a grid value share the leading part
// of their factorisations (the folds eliminated in order from the full
// matrix, see fit_shared), which saves some 30 % of the flops.
// Either way the scores are exact to within a bound computed from each
// solution's double residual (solution_bound), which holds for any
// factorisation whatever its blocking or precision.
//
// The result does not depend on the number of threads: every fit is computed
// by the same sequence of operations wherever it runs, and the fold scores are
// combined in fold order afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kr {

inline constexpr int kNweFolds = 5;
inline constexpr int kNweMaxGrid = 8;

// Inputs outside [kNweSearchMinRows, kNweSearchMaxRows] are left to the
// library: below, folds of fewer than two held-out rows make R^2 undefined
// (the library warns and scores NaN) and fewer rows than folds are an error of
// its own; above is beyond the sizes the agreement corpus covers.
inline constexpr std::int64_t kNweSearchMinRows = 10;
inline constexpr std::int64_t kNweSearchMaxRows = 3000;

// Single-precision Cholesky routines of a LAPACK with 32-bit integers
// (Fortran calling convention; the trailing lengths of the character
// arguments are passed as 1, and a C implementation ignores them). Each call
// must run on the calling thread only: several fits call them side by side.
struct NweLapack {
    void (*spotrf)(const char* uplo, const int* n, float* a, const int* lda, int* info, std::size_t) = nullptr;
    void (*strsm)(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
                  const int* n, const float* alpha, const float* a, const int* lda, float* b, const int* ldb,
                  std::size_t, std::size_t, std::size_t, std::size_t) = nullptr;
    void (*ssyrk)(const char* uplo, const char* trans, const int* n, const int* k, const float* alpha,
                  const float* a, const int* lda, const float* beta, float* c, const int* ldc, std::size_t,
                  std::size_t) = nullptr;
    void (*strsv)(const char* uplo, const char* trans, const char* diag, const int* n, const float* a,
                  const int* lda, float* x, const int* incx, std::size_t, std::size_t, std::size_t) = nullptr;
};

struct NweSearchInput {
    const char* x = nullptr;      // element (i, k) at x + i * row_stride + k * col_stride
    std::int64_t n = 0;           // rows
    std::int64_t m = 0;           // columns; column 0 is the target
    std::int64_t row_stride = 0;  // bytes
    std::int64_t col_stride = 0;  // bytes
    const double* grid = nullptr;
    int grid_size = 0;
    int max_threads = 1;
    // When set, the fits factor in float32 with these routines and refine
    // the solution in double; otherwise with the hand-written blocked
    // Cholesky in double. Either way the dual coefficients carry a bound of
    // their own error computed from their residual, whatever the factor.
    const NweLapack* lapack = nullptr;
    // Scratch memory the search may hold at once; the number of fits run
    // side by side is chosen to stay within it (at least one always runs).
    std::size_t memory_budget = 0;
    // With LAPACK on one thread, whether the five fits of a grid value may
    // share their factorisations' leading parts (when the spine fits in the
    // budget); false: every fit factors its own matrix.
    bool share_factors = true;
    // Asked on the calling thread between fits and between block columns of
    // a factorisation (at most every few milliseconds of work); once it
    // returns true the search stops as soon as the fits in flight on other
    // threads notice, and reports `interrupted`. Null: never stops.
    bool (*stop)(void* stop_ctx) = nullptr;
    void* stop_ctx = nullptr;
};

enum class NweUndecided : int {
    none = 0,
    bad_shape,          // rows, columns or grid out of range
    not_finite,         // a value of X is NaN or infinite
    too_large,          // a value so large that the library's float32 squares overflow
    constant_fold,      // a held-out target is constant: the library's R^2 rule
                        // depends on rounding of its float32 mean
    ill_conditioned,    // a pivot below the threshold
    non_finite_score,   // a score or bound is not finite
    near_tie,           // the best two means closer than their bounds
    no_memory,
    interrupted,        // stop() returned true: no choice, and no fallback either
};

struct NweSearchResult {
    int chosen = -1;  // grid index, or -1 when undecided
    NweUndecided reason = NweUndecided::none;
    double mean_score[kNweMaxGrid] = {};
    double bound[kNweMaxGrid] = {};
    std::size_t scratch_bytes = 0;  // peak scratch held by the search
    int concurrent_fits = 0;
    int shared_alphas = 0;  // grid values whose fits shared factorisations (0 or grid_size)
};

// Runs the whole search. Pure computation: no allocation escapes, no
// exception leaves (allocation failure is reported as no_memory). The stop
// checks change nothing else: a search that is not stopped gives the same
// result, bit for bit, with or without them.
NweSearchResult nwe_search(const NweSearchInput& in);

// Scratch the search may hold for n rows of m columns on `threads` threads:
// enough for one fit per thread (each holds its training matrix, 4 t^2
// bytes in float32 with t = n - n / 5 training rows) and, on one thread, the
// shared factorisations' full matrix (4 n^2 bytes), at most 256 MiB, and never
// less than the library's own search holds at its peak (measured with
// tracemalloc in benchmarks/nwe_search.py: about 24 t^2 bytes while its
// float64 distance chunk of 10 MB holds a whole t x t block, t up to about
// 1100, and about 12.8 t^2 above), 20 t^2 and 12 t^2 bytes here.
std::size_t nwe_search_memory_budget(std::int64_t n, std::int64_t m, int threads);

}  // namespace kr
