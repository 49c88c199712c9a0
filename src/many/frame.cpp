/*
 * Keeps a start-up snapshot of the kestrun module and the NumPy attributes its batch functions
 * use, and tells the engine whether that snapshot still holds. load_kestrun fills the globals
 * once; the accessors, namespace_as_imported and call_for_row rely on them afterwards. The check
 * compares object identity, name by name, so rebinding a listed function or attribute sends the
 * rows to kestrun itself, fetched by its current name. The globals have no lock of their own:
 * these functions use the Python API and need the interpreter lock.
 */
#include "many/frame.hpp"

#include "frame/error_stash.hpp"
#include "kernels/thread_pool.hpp"

namespace kr::many {
namespace {

// Indexed by int(Fn), holding strong references. Entries of functions without a batch form stay
// null.
PyObject* g_functions[kFnCount] = {};
PyObject* g_fn_names[kFnCount] = {};  // interned
PyObject* g_kestrun = nullptr;        // the module
PyObject* g_numpy = nullptr;          // kestrun's `np` at start-up
PyObject* g_np_name = nullptr;
double g_nan = 0.0;

// The NumPy attributes kestrun's batch functions look up in `np`.
enum class Np : int { empty, empty_like, zeros, ones, where, roll, max, min, dot, vstack, nan, float32,
                      float64, int32, count };
constexpr const char* kNpNames[] = {"empty", "empty_like", "zeros", "ones", "where", "roll", "max",
                                    "min", "dot", "vstack", "nan", "float32", "float64", "int32"};
// kNpNames is indexed by int(Np), so its order must follow the enum too; this assertion catches
// only a difference in length.
static_assert(sizeof kNpNames / sizeof kNpNames[0] == int(Np::count));
PyObject* g_np_names[int(Np::count)] = {};
PyObject* g_np_values[int(Np::count)] = {};  // null: not in numpy at start-up

// What a kestrun function's result depends on: itself, the kestrun
// functions it calls through the namespace (at any depth) and the NumPy
// attributes any of them looks up, fast path or generic path.
struct Needs {
    // Sized for the longest list, halftrend's 4 functions and 9 attributes. Each count must equal
    // the entries filled in, because namespace_as_imported reads exactly that many.
    Fn functions[4];
    int nfunctions;
    Np numpy[9];
    int nnumpy;
};
// The lists are already flattened: tema3 names ema2 and also ewma, which ema2 calls, since the
// check does not recurse. A function that starts using another global or NumPy attribute needs it
// added here and in the list of every function that reaches it.
const Needs& needs(Fn fn) {
    static const Needs ewma{{Fn::ewma}, 1, {Np::empty, Np::float32}, 2};
    static const Needs ema2{{Fn::ema2, Fn::ewma}, 2, {Np::empty, Np::float32}, 2};
    static const Needs tema3{{Fn::tema3, Fn::ema2, Fn::ewma}, 3, {Np::empty, Np::float32}, 2};
    static const Needs halftrend{{Fn::halftrend, Fn::tema3, Fn::ema2, Fn::ewma}, 4,
                                 {Np::empty, Np::empty_like, Np::zeros, Np::where, Np::roll, Np::max, Np::min,
                                  Np::float32, Np::int32}, 9};
    static const Needs ema{{Fn::ema}, 1, {Np::ones, Np::empty, Np::dot, Np::float64}, 4};
    static const Needs range_size{{Fn::range_size, Fn::ema}, 2, {Np::ones, Np::empty, Np::dot, Np::float64, Np::nan}, 5};
    static const Needs range_filter{{Fn::range_filter}, 1, {Np::zeros, Np::vstack, Np::float64}, 3};
    static const Needs dalvorex_swing{{Fn::dalvorex_swing, Fn::range_size, Fn::range_filter, Fn::ema}, 4,
                                      {Np::ones, Np::empty, Np::dot, Np::float64, Np::nan, Np::zeros, Np::vstack}, 7};
    // An empty list makes namespace_as_imported return false, so a function without a case is
    // never computed by the fused path.
    static const Needs none{{}, 0, {}, 0};
    switch (fn) {
        case Fn::ewma: return ewma;
        case Fn::ema2: return ema2;
        case Fn::tema3: return tema3;
        case Fn::halftrend: return halftrend;
        case Fn::ema: return ema;
        case Fn::range_size: return range_size;
        case Fn::range_filter: return range_filter;
        case Fn::dalvorex_swing: return dalvorex_swing;
        default: return none;
    }
}

// Whether dict[name] is `expected`; a lookup that raises (a key's __eq__)
// counts as a change.
bool holds(PyObject* dict, PyObject* name, PyObject* expected) {
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // A missing name fails even when `expected` is null, so an attribute NumPy lacked at start-up
    // never counts as unchanged.
    return v && v == expected;
}

// kestrun's `np` and the NumPy attributes, as kestrun_many starts.
bool load_numpy(PyObject* dict) {
    PyObject* np_name = PyUnicode_InternFromString("np");
    if (!np_name) return false;
    Py_XSETREF(g_np_name, np_name);
    PyObject* np = PyDict_GetItemWithError(dict, np_name);
    // Without `np` in the module this still succeeds, leaving g_numpy null; only a lookup that
    // raised is a failure.
    if (!np) return !PyErr_Occurred();  // never as imported
    Py_INCREF(np);
    Py_XSETREF(g_numpy, np);
    PyObject* np_dict = PyModule_Check(np) ? PyModule_GetDict(np) : nullptr;
    for (int k = 0; k < int(Np::count); ++k) {
        PyObject* name = PyUnicode_InternFromString(kNpNames[k]);
        if (!name) return false;
        Py_XSETREF(g_np_names[k], name);
        PyObject* v = np_dict ? PyDict_GetItemWithError(np_dict, name) : nullptr;
        if (!v && PyErr_Occurred()) return false;
        // The dict lookup gives a borrowed reference. Owning it keeps the object alive, so its
        // address cannot be reused by a replacement that would then pass the identity test.
        Py_XINCREF(v);
        Py_XSETREF(g_np_values[k], v);
    }
    return true;
}

// Interned names of every batch parameter, each function's from its offset.
constexpr int kBatchParamCount = [] {
    // Summed at compile time from the function table. With counts of 3 and 2, say, the names array
    // has 5 slots and the offsets are 0 and 3.
    int n = 0;
#define FUNCTION(fn, ...) n += BatchParams<Fn::fn>::count;
#include "kestrun/table/functions.def"
#undef FUNCTION
    return n;
}();
PyObject* g_param_names[kBatchParamCount] = {};
int g_first_param[kFnCount] = {};

}  // namespace

// Returns false with a Python exception set; globals stored before the failure keep their new
// values.
bool load_kestrun(PyObject* kestrun) {
    Py_INCREF(kestrun);
    Py_XSETREF(g_kestrun, kestrun);
    if (!load_numpy(PyModule_GetDict(kestrun))) return false;
    int next = 0;
    auto intern = [&](Fn fn, const Param* params, int count) {
        g_first_param[int(fn)] = next;
        for (int p = 0; p < count; ++p) {
            PyObject* s = PyUnicode_InternFromString(params[p].name);
            if (!s) return false;
            Py_XSETREF(g_param_names[next], s);
            ++next;
        }
        // The offset and parameter names are recorded even for a function without a batch form;
        // its name and function object are not.
        if (!signature(fn).batch) return true;
        PyObject* name = PyUnicode_InternFromString(signature(fn).name);
        if (!name) return false;
        Py_XSETREF(g_fn_names[int(fn)], name);
        PyObject* f = PyObject_GetAttr(kestrun, name);
        if (!f) return false;
        Py_XSETREF(g_functions[int(fn)], f);
        return true;
    };
#define FUNCTION(fn, ...) \
    if (!intern(Fn::fn, BatchParams<Fn::fn>::params, BatchParams<Fn::fn>::count)) return false;
#include "kestrun/table/functions.def"
#undef FUNCTION
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (!numpy) return false;
    PyObject* nan = PyObject_GetAttrString(numpy, "nan");
    Py_DECREF(numpy);
    if (!nan) return false;
    g_nan = PyFloat_AsDouble(nan);
    Py_DECREF(nan);
    // PyFloat_AsDouble reports failure through the error indicator, so that is tested rather than
    // the value.
    return !PyErr_Occurred();
}

// Borrowed reference; the table keeps ownership.
PyObject* kestrun_function(Fn fn) { return g_functions[int(fn)]; }

bool namespace_as_imported(Fn fn) {
    PyObject* dict = PyModule_GetDict(g_kestrun);
    const Needs& n = needs(fn);
    if (n.nfunctions == 0) return false;
    for (int k = 0; k < n.nfunctions; ++k) {
        const Fn f = n.functions[k];
        if (!holds(dict, g_fn_names[int(f)], g_functions[int(f)])) return false;
    }
    if (!g_numpy || !PyModule_Check(g_numpy) || !holds(dict, g_np_name, g_numpy)) return false;
    PyObject* np_dict = PyModule_GetDict(g_numpy);
    for (int k = 0; k < n.nnumpy; ++k) {
        const Np a = n.numpy[k];
        if (!holds(np_dict, g_np_names[int(a)], g_np_values[int(a)])) return false;
    }
    return true;
}

Ref current_kestrun_function(Fn fn) { return check(PyObject_GetAttr(g_kestrun, g_fn_names[int(fn)])); }
// A function's names are contiguous, in parameter order, so the pointer to the first serves as an
// array.
PyObject* const* batch_param_names(Fn fn) { return &g_param_names[g_first_param[int(fn)]]; }
double numpy_nan() { return g_nan; }

// With 8 usable cores, None gives 8, 3 gives 3, 16 gives 8, and 0 raises ValueError.
int thread_limit(PyObject* threads) {
    const int cpus = usable_cpus();
    if (!threads || threads == Py_None) return cpus;
    if (!PyIndex_Check(threads)) {
        PyErr_Format(PyExc_TypeError, "threads must be a positive int or None, not %R", threads);
        fail();
    }
    Ref value = check(PyNumber_Index(threads));
    int overflow = 0;
    const long long t = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    // -1 is also what a genuine -1 and an overflow return, so only the error indicator tells a
    // failure apart.
    if (t == -1 && PyErr_Occurred()) fail();
    // An integer too large for long long is simply capped; one too far below zero has overflow < 0
    // and falls through to the ValueError.
    if (overflow > 0) return cpus;
    if (overflow == 0 && t >= 1) return t > cpus ? cpus : int(t);
    PyErr_Format(PyExc_ValueError, "threads must be a positive int or None, not %R", threads);
    fail();
}

Ref call_for_row(Fn fn, PyObject* function, std::int64_t row, PyObject* const* args, std::size_t nargs) {
    PyObject* r = PyObject_Vectorcall(function, args, nargs, nullptr);
    if (r) return Ref::steal(r);
    // raise_for_row re-raises a pending exception, so a null result without one gets a SystemError
    // here instead.
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "kestrun.%s returned NULL without setting an exception", kestrun_name(fn));
        fail();
    }
    raise_for_row(row);
}

}  // namespace kr::many
