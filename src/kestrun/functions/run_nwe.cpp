// run_nwe(indata): kernel smoother whose Gaussian scale is picked by a
// scikit-learn grid search, followed by a trailing 5-sample mean.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrun/frame/binder.hpp"
#include "kestrun/frame/module_globals.hpp"
#include "kestrun/frame/numpy_calls.hpp"
#include "kestrun/startup/nwe_search_surface.hpp"
#include "kestrun/frame/traceback.hpp"
#include "kestrun/frame/typed_view.hpp"
#include "kestrun/table/functions.hpp"
#include "kernels/nwe_kernel.hpp"
#include "kernels/nwe_search_kernel.hpp"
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

// ---- the search computed natively ----------------------------------------
//
// The native search replaces search.fit(X, y) and the reading of best_params_
// only where it provably yields the library's choice and where the library's
// search would have raised nothing and warned nothing: the start-up classes
// and numpy, an exact ndarray of finite values with enough rows, NumPy's
// error handling and the library's configuration at their defaults and a
// library version the agreement tests cover. Everything else, and every undecided search, goes
// through the library as before. The native search skips the refit on the
// whole data, whose estimator is never read.

// Library versions whose search the agreement corpus (tools/nwe_agreement.py,
// results in docs/nwe_search_versions.md) has been run against, every
// release from the oldest that installs beside NumPy 2 to the newest. Exact
// versions only: any other takes the library's path.
constexpr const char* kCoveredSklearn[] = {"1.4.2", "1.5.0", "1.5.1", "1.5.2", "1.6.0", "1.6.1",
                                           "1.7.0", "1.7.1", "1.7.2", "1.8.0", "1.9.0", "1.9.1"};

// sys.modules[module].__dict__[attr], borrowed, or null; runs no Python code.
PyObject* module_attr(const char* module, const char* attr) {
    Ref mod_name = check(PyUnicode_FromString(module));
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* mod = PyDict_GetItemWithError(modules, mod_name.get());
    if (!mod) {
        if (PyErr_Occurred()) fail();
        return nullptr;
    }
    if (!PyModule_Check(mod)) return nullptr;
    PyObject* v = PyDict_GetItemString(PyModule_GetDict(mod), attr);
    return v;
}

bool sklearn_version_is_covered() {
    PyObject* version = module_attr("sklearn", "__version__");
    if (!version || !PyUnicode_Check(version)) return false;
    for (const char* v : kCoveredSklearn)
        if (PyUnicode_CompareWithASCIIString(version, v) == 0) return true;
    return false;
}

// The library's configuration (thread-local, as get_config returns it) holds
// only options known here, each at its default in the covered versions.
bool sklearn_config_is_default() {
    PyObject* get_config = module_attr("sklearn._config", "get_config");
    if (!get_config || !PyFunction_Check(get_config)) return false;
    Ref config = Ref::steal(PyObject_CallNoArgs(get_config));
    if (!config) {
        // Not an error of run_nwe's: leave the question to the library's
        // own search, which reads the same configuration. Only interrupts
        // and exits (not Exception subclasses) go on as they are.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) fail();
        PyErr_Clear();
        return false;
    }
    Ref defaults = check(PyDict_New());
    auto put = [&](const char* key, PyObject* value) {
        Ref v = Ref::steal(value);
        if (!v) fail();
        check_status(PyDict_SetItemString(defaults.get(), key, v.get()));
    };
    put("assume_finite", Py_NewRef(Py_False));
    put("working_memory", PyLong_FromLong(1024));
    put("print_changed_only", Py_NewRef(Py_True));
    put("display", PyUnicode_FromString("diagram"));
    put("pairwise_dist_chunk_size", PyLong_FromLong(256));
    put("enable_cython_pairwise_dist", Py_NewRef(Py_True));
    put("array_api_dispatch", Py_NewRef(Py_False));
    put("transform_output", PyUnicode_FromString("default"));
    put("enable_metadata_routing", Py_NewRef(Py_False));
    put("skip_parameter_validation", Py_NewRef(Py_False));
    put("sparse_interface", PyUnicode_FromString("spmatrix"));
    if (!PyDict_Check(config.get())) return false;
    // Every option the installed version has must be known here and at its
    // default; versions differ in which options they have.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(config.get(), &pos, &key, &value)) {
        PyObject* expected = PyDict_GetItemWithError(defaults.get(), key);
        if (!expected) {
            if (PyErr_Occurred()) fail();
            return false;
        }
        int same = PyObject_RichCompareBool(value, expected, Py_EQ);
        check_status(same);
        if (same != 1) return false;
    }
    return true;
}

// NumPy's floating-point error handling is at its defaults: under another
// setting (np.seterr(all="raise"), say) the library's search could raise or
// warn where the native one would not.
bool numpy_errstate_is_default() {
    PyObject* geterr = PyDict_GetItemString(PyModule_GetDict(state.bound_np), "geterr");
    if (!geterr) return false;
    Ref state = Ref::steal(PyObject_CallNoArgs(geterr));
    if (!state) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) fail();
        PyErr_Clear();
        return false;
    }
    if (!PyDict_Check(state.get()) || PyDict_Size(state.get()) != 4) return false;
    const char* expected[][2] = {{"divide", "warn"}, {"over", "warn"}, {"under", "ignore"}, {"invalid", "warn"}};
    for (const auto& kv : expected) {
        PyObject* v = PyDict_GetItemString(state.get(), kv[0]);
        if (!v || !PyUnicode_Check(v) || PyUnicode_CompareWithASCIIString(v, kv[1]) != 0) return false;
    }
    return true;
}

bool native_search_applies(PyObject* indata, const View<const float, 2>& X) {
    if (!Py_IS_TYPE(indata, state.ndarray_type)) return false;
    if (X.shape(0) < kNweSearchMinRows || X.shape(0) > kNweSearchMaxRows) return false;
    if (X.shape(1) < 1) return false;
    if (!numpy_is_pristine({})) {
        if (PyErr_Occurred()) fail();
        return false;
    }
    if (!is_bound_function(Name::GridSearchCV) || !is_bound_function(Name::KernelRidge)) {
        if (PyErr_Occurred()) fail();
        return false;
    }
    if (!sklearn_version_is_covered()) return false;
    if (!search_surface_is_pristine()) return false;
    return numpy_errstate_is_default() && sklearn_config_is_default();
}

// ---- the factorisations' LAPACK ------------------------------------------------
//
// The fits factor with the float32 Cholesky routines of the OpenBLAS that the
// scipy-openblas32 package ships, loaded privately (RTLD_LOCAL) on the first
// native search: a copy of OpenBLAS no one else in the process calls, so
// that setting its thread count to 1 changes nothing for NumPy's or SciPy's
// own BLAS (SciPy's copy has one process-wide thread count, and its
// "thread-local" setter sets that). Each call then runs on the thread that
// makes it, and the pool runs fits side by side. The copy starts its own
// worker threads when it loads; they stay idle. Without the package (or
// when it does not load) the fits use the hand-written Cholesky in double.

enum class LapackState { unknown, loaded, absent };
LapackState lapack_state = LapackState::unknown;
NweLapack lapack_routines;

// <package directory>/lib/libscipy_openblas.so of scipy_openblas32, found
// by importlib.util.find_spec without importing the package; empty when
// it is not installed.
std::string openblas_path() {
    Ref util = Ref::steal(PyImport_ImportModule("importlib.util"));
    if (!util) return {};
    Ref spec = Ref::steal(PyObject_CallMethod(util.get(), "find_spec", "s", "scipy_openblas32"));
    if (!spec || spec.get() == Py_None) return {};
    Ref origin = Ref::steal(PyObject_GetAttrString(spec.get(), "origin"));
    if (!origin || !PyUnicode_Check(origin.get())) return {};
    const char* text = PyUnicode_AsUTF8(origin.get());
    if (!text) return {};
    std::string path(text);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash) + "/lib/libscipy_openblas.so";
}

const NweLapack* search_lapack() {
    if (lapack_state == LapackState::loaded) return &lapack_routines;
    if (lapack_state == LapackState::absent) return nullptr;
    lapack_state = LapackState::absent;
    const std::string path = openblas_path();
    if (PyErr_Occurred()) {
        // Interrupts and exits go on; any other error only means "not found".
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            lapack_state = LapackState::unknown;
            fail();
        }
        PyErr_Clear();
    }
    if (path.empty()) return nullptr;
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(lib, "scipy_openblas_set_num_threads"));
    NweLapack la;
    la.spotrf = reinterpret_cast<decltype(la.spotrf)>(dlsym(lib, "scipy_spotrf_"));
    la.strsm = reinterpret_cast<decltype(la.strsm)>(dlsym(lib, "scipy_strsm_"));
    la.ssyrk = reinterpret_cast<decltype(la.ssyrk)>(dlsym(lib, "scipy_ssyrk_"));
    la.strsv = reinterpret_cast<decltype(la.strsv)>(dlsym(lib, "scipy_strsv_"));
    if (!set_threads || !la.spotrf || !la.strsm || !la.ssyrk || !la.strsv) {
        dlclose(lib);
        return nullptr;
    }
    set_threads(1);
    lapack_routines = la;
    lapack_state = LapackState::loaded;  // kept loaded for the process
    return &lapack_routines;
}

// The grid index the library's search would choose, or -1 when the native
// search cannot tell. Raises what the signal handler raised when a signal
// stopped it.
int native_search(const View<const float, 2>& X) {
    double grid[6];
    for (int k = 0; k < 6; ++k) grid[k] = PyFloat_AS_DOUBLE(state.grid[k]);
    NweSearchInput in;
    in.x = X.data();
    in.n = X.shape(0);
    in.m = X.shape(1);
    in.row_stride = X.stride(0);
    in.col_stride = X.stride(1);
    in.grid = grid;
    in.grid_size = 6;
    in.max_threads = std::min(usable_cpus(), kMaxThreads);
    in.memory_budget = nwe_search_memory_budget(in.n, in.m, in.max_threads);
    in.lapack = search_lapack();
    NweSearchResult r;
    {
        GilRelease unlocked;
        in.stop = [](void* g) { return static_cast<GilRelease*>(g)->interrupted(); };
        in.stop_ctx = &unlocked;
        r = nwe_search(in);
    }
    // Ctrl-C (or whatever the signal handler raised) is set: leave best_alpha
    // as it was and run no library search after it.
    if (r.reason == NweUndecided::interrupted) fail();
    return r.chosen;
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
        if (!search_is_skipped()) {
            const int chosen = native_search_applies(indata, X) ? native_search(X) : -1;
            if (chosen >= 0)
                state.best_alpha = PyFloat_AS_DOUBLE(state.grid[chosen]);
            else
                run_search(search.get(), indata, y.get());
        }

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
