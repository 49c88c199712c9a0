// Runs run_nwe's native alpha search (src/kernels/nwe_search_kernel.cpp)
// outside Python, for tests/test_nwe_search.py: the paths a search takes
// inside (shared factorisations or not, a stop) are not visible from the
// module.
//
//   nwe_search_check LIBOPENBLAS DATA N M THREADS SHARE BUDGET STOP_AFTER GRID...
//
// DATA holds N x M float32 values, row-major. SHARE is 0 or 1
// (NweSearchInput::share_factors); BUDGET is the scratch budget in bytes, 0
// for nwe_search_memory_budget's; STOP_AFTER > 0 makes the stop function
// return true from its STOP_AFTER-th call on. Prints one JSON object.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kernels/nwe_search_kernel.hpp"

namespace {

struct Stopper {
    long after = 0;
    long calls = 0;
};

bool stop_now(void* ctx) {
    auto* s = static_cast<Stopper*>(ctx);
    return ++s->calls >= s->after;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 10) {
        std::fprintf(stderr, "usage: %s LIBOPENBLAS DATA N M THREADS SHARE BUDGET STOP_AFTER GRID...\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(lib, "scipy_openblas_set_num_threads"));
    kr::NweLapack la;
    la.spotrf = reinterpret_cast<decltype(la.spotrf)>(dlsym(lib, "scipy_spotrf_"));
    la.strsm = reinterpret_cast<decltype(la.strsm)>(dlsym(lib, "scipy_strsm_"));
    la.ssyrk = reinterpret_cast<decltype(la.ssyrk)>(dlsym(lib, "scipy_ssyrk_"));
    la.strsv = reinterpret_cast<decltype(la.strsv)>(dlsym(lib, "scipy_strsv_"));
    if (!set_threads || !la.spotrf || !la.strsm || !la.ssyrk || !la.strsv) return 2;
    set_threads(1);

    const long n = std::atol(argv[3]), m = std::atol(argv[4]);
    std::vector<float> x(std::size_t(n * m));
    FILE* f = std::fopen(argv[2], "rb");
    if (!f || std::fread(x.data(), sizeof(float), x.size(), f) != x.size()) return 2;
    std::fclose(f);
    std::vector<double> grid;
    for (int k = 9; k < argc; ++k) grid.push_back(std::atof(argv[k]));

    kr::NweSearchInput in;
    in.x = reinterpret_cast<const char*>(x.data());
    in.n = n;
    in.m = m;
    in.row_stride = m * long(sizeof(float));
    in.col_stride = sizeof(float);
    in.grid = grid.data();
    in.grid_size = int(grid.size());
    in.max_threads = std::atoi(argv[5]);
    in.share_factors = std::atoi(argv[6]) != 0;
    const long budget = std::atol(argv[7]);
    in.memory_budget = budget > 0 ? std::size_t(budget) : kr::nwe_search_memory_budget(n, m, in.max_threads);
    in.lapack = &la;
    Stopper stopper{std::atol(argv[8])};
    if (stopper.after > 0) {
        in.stop = stop_now;
        in.stop_ctx = &stopper;
    }
    const kr::NweSearchResult r = kr::nwe_search(in);
    std::printf("{\"chosen\": %d, \"reason\": %d, \"shared_alphas\": %d, \"concurrent_fits\": %d, "
                "\"scratch_bytes\": %zu, \"budget\": %zu, \"mean_score\": [",
                r.chosen, int(r.reason), r.shared_alphas, r.concurrent_fits, r.scratch_bytes, in.memory_budget);
    for (int a = 0; a < in.grid_size; ++a) std::printf("%s%.17g", a ? ", " : "", r.mean_score[a]);
    std::printf("], \"bound\": [");
    for (int a = 0; a < in.grid_size; ++a) std::printf("%s%.17g", a ? ", " : "", r.bound[a]);
    std::printf("]}\n");
    return 0;
}
