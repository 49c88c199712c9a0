// run_nwe(indata): kernel smoother whose Gaussian scale is picked by a
// scikit-learn grid search, followed by a trailing 5-sample mean.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "binding/binder.hpp"
#include "binding/module_globals.hpp"
#include "binding/numpy_calls.hpp"
#include "binding/traceback.hpp"
#include "binding/typed_view.hpp"
#include "binding/functions.hpp"
#include "kernels/nwe_kernel.hpp"
#include "kernels/thread_pool.hpp"

namespace kr {
namespace {

constexpr int kMaxThreads = 8;

// {"alpha": [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]}, new on every call.
Ref make_param_grid() {
    Ref values = check(PyList_New(6));
    for (Py_ssize_t k = 0; k < 6; ++k) PyList_SET_ITEM(values.get(), k, Py_NewRef(state.grid[k]));
    Ref grid = check(PyDict_New());
    check_status(PyDict_SetItem(grid.get(), name(Name::alpha), values.get()));
    return grid;
}

// GridSearchCV(KernelRidge(kernel="rbf"), param_grid)
Ref make_search(PyObject* param_grid) {
    Ref search_cls = global(Name::GridSearchCV);
    Ref ridge_cls = global(Name::KernelRidge);
    Ref estimator = call(ridge_cls.get(), {name(Name::rbf)}, state.kw_kernel);
    return call(search_cls.get(), {estimator.get(), param_grid});
}

// The search is skipped while the module attribute run_nwe is an object
// carrying a best_alpha attribute; any error while asking counts as "no".
bool search_is_skipped() {
    Ref fn = global(Name::run_nwe);
    return PyObject_HasAttr(fn.get(), name(Name::best_alpha)) == 1;
}

void run_search(PyObject* search, PyObject* X, PyObject* y) {
    Ref fit = getattr(search, Name::fit);
    call(fit.get(), {X, y});
    Ref params = getattr(search, Name::best_params_);
    Ref chosen = check(PyObject_GetItem(params.get(), name(Name::alpha)));
    double value;
    if (!to_double(chosen.get(), &value)) fail();
    state.best_alpha = value;
}

// The loops below index every array up to n_samples - 1. Arrays obtained
// through the namespace (a rebound np, or an ndarray subclass indexing
// differently) are refused when they are shorter than that.
template <class T>
void require_rows(const Local<T, 1>& a, std::int64_t n, const char* what,
                  Loc loc = Loc::current()) {
    require_length(a.size(), n, what, "rows of indata", loc);
}

struct Estimate {
    NweData data;
    std::vector<double> expo;  // n doubles per participant
    Strided<float> y_pred;
    Strided<float> weights;
};

void estimate_chunk(void* ctx, std::int64_t begin, std::int64_t end, int slot) {
    auto* e = static_cast<Estimate*>(ctx);
    double* expo = e->expo.data() + std::size_t(slot) * std::size_t(e->data.n);
    nwe_rows(e->data, begin, end, expo, e->y_pred, &e->weights);
}

// The estimate over all rows, with the interpreter lock released. Every
// y_pred[i] is computed whole by one thread in the kernel's fixed order, so
// the result does not depend on how many threads share the rows. Chunks are
// kept to a few milliseconds each, so that the calling thread can look for
// Ctrl-C between them; false with the KeyboardInterrupt (or whatever the
// signal handler raised) set when it came.
bool kernel_estimate(const View<const float, 2>& X, const Local<const float, 1>& y, float alpha,
                     std::int64_t n, const Local<float, 1>& weights, const Local<float, 1>& y_pred) {
    if (n <= 0) return true;
    const std::int64_t m = X.shape(1);
    const double row_work = double(n) * double(m + 6);
    const double work = double(n) * row_work;
    int participants = participants_for(work, std::min(usable_cpus(), kMaxThreads));
    std::vector<float> cols(std::size_t(n) * std::size_t(m));
    std::vector<float> ys(static_cast<std::size_t>(n));
    Estimate e;
    e.expo.resize(std::size_t(n) * std::size_t(participants));
    e.data = {cols.data(), ys.data(), n, m, alpha};
    e.y_pred = y_pred.line();
    e.weights = weights.line();
    constexpr double kChunkWork = 5e6;
    std::int64_t chunk = std::max<std::int64_t>(1, n / (std::int64_t(participants) * 8));
    chunk = std::max<std::int64_t>(1, std::min<std::int64_t>(chunk, std::int64_t(kChunkWork / row_work)));

    auto run = [&](GilRelease* unlocked) {
        nwe_pack(X.data(), n, m, X.stride(0), X.stride(1), y.line(), cols.data(), ys.data());
        if (!unlocked) {
            parallel_rows(n, chunk, participants, estimate_chunk, &e);
            return true;
        }
        auto stop = [](void* g) { return static_cast<GilRelease*>(g)->interrupted(); };
        return parallel_rows_until(n, chunk, participants, estimate_chunk, &e, stop, unlocked);
    };
    if (work < kReleaseMinWork) return run(nullptr);
    GilRelease unlocked;
    return run(&unlocked);
}

}  // namespace

PyObject* run_nwe(PyObject*, PyObject* indata) {
    return boundary("kestrun.run_nwe", [&] {
        auto [X] = bind<Fn::run_nwe>(indata);

        Local<const float, 1> y;
        y.assign(check(PyObject_GetItem(indata, state.index_col0)));

        Ref param_grid = make_param_grid();
        Ref search = make_search(param_grid.get());
        if (!search_is_skipped()) run_search(search.get(), indata, y.get());

        const double best = state.best_alpha;
        const float alpha = static_cast<float>(best);
        require_int32(X.shape(0), "n_samples");
        const std::int64_t n_samples = X.shape(0);
        require_rows(y, n_samples, "y");

        Local<float, 1> weights;
        weights.assign(np_new(Name::empty, n_samples, Name::float32));
        require_rows(weights, n_samples, "weights");
        Local<float, 1> y_pred;
        y_pred.assign(np_new(Name::empty, n_samples, Name::float32));
        require_rows(y_pred, n_samples, "y_pred");

        if (!kernel_estimate(X, y, alpha, n_samples, weights, y_pred)) fail();

        Local<float, 1> rolling_mean;
        rolling_mean.assign(np_new(Name::empty, n_samples, Name::float32));
        require_rows(rolling_mean, n_samples, "rolling_mean");
        Strided<const float> smoothed = y_pred.line().as_const();
        smoothed.len = n_samples;
        Strided<float> out = rolling_mean.line();
        trailing_mean(smoothed, out);
        return rolling_mean.take();
    });
}

KR_METHOD(run_nwe)

}  // namespace kr
