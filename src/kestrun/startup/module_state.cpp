// Start-up: the process-wide state (names, constants, the snapshot fast
// paths compare against) and the functions bound into the namespace.
#include "kestrun/startup/module_startup.hpp"

#include <iterator>

#include "kestrun/table/functions.hpp"

namespace kr {

State state;

namespace {

// Built from the same two tables in the same order as the Name enumeration, so entry k is the text
// of Name(k).
constexpr const char* kNameTexts[] = {
#define X(id, text) text,
#include "kestrun/table/names.def"
#undef X
#define FUNCTION(fn, ...) #fn,
#include "kestrun/table/functions.def"
#undef FUNCTION
};
// Catches a difference in length only; the order rests on both expansions including the same
// tables.
static_assert(std::size(kNameTexts) == kNameCount);

// Dotted module names are created as plain strings, the rest interned.
bool is_identifier(const char* s) {
    for (const char* p = s; *p; ++p)
        if (*p == '.') return false;
    return true;
}

}  // namespace

// Fills state.names, which remember_bound_objects indexes directly, so this has to run before it.
// A failure part way leaves the entries made so far in place.
void make_constants() {
    for (int k = 0; k < kNameCount; ++k) {
        const char* text = kNameTexts[k];
        PyObject* s = is_identifier(text) ? PyUnicode_InternFromString(text)
                                          : PyUnicode_FromString(text);
        if (!s) fail();
        Py_XSETREF(state.names[k], s);
        // A str caches its hash, so hashing here spares later dictionary lookups that work.
        if (PyObject_Hash(s) == -1) fail();
    }
    for (const Signature& sig : table::kRows.rows) {
        for (int p = 0; p < sig.nparams; ++p) {
            PyObject* s = PyUnicode_InternFromString(sig.params[p].name);
            if (!s) fail();
            // The parameters of all functions share one array. If the first function has 3
            // parameters, the second starts at first_param 3 and its parameter 1 lands in slot 4.
            Py_XSETREF(state.param_names[sig.first_param + p], s);
            if (PyObject_Hash(s) == -1) fail();
        }
    }
    for (int f = 0; f < kFnCount; ++f) {
        const Signature& sig = table::kRows.rows[f];
        for (int k = 0; k < sig.nkeys; ++k) {
            PyObject* s = PyUnicode_InternFromString(sig.result_keys[k].name);
            if (!s) fail();
            Py_XSETREF(state.result_keys[f][k], s);
            if (PyObject_Hash(s) == -1) fail();
        }
    }
    static const double grid[6] = {0.5, 1.5, 2.5, 3.0, 3.5, 5.0};
    for (int k = 0; k < 6; ++k) Py_XSETREF(state.grid[k], check(PyFloat_FromDouble(grid[k])).release());
    Py_XSETREF(state.int0, check(PyLong_FromLong(0)).release());
    Py_XSETREF(state.int1, check(PyLong_FromLong(1)).release());
    Py_XSETREF(state.int3, check(PyLong_FromLong(3)).release());
    Py_XSETREF(state.kw_dtype, check(PyTuple_Pack(1, name(Name::dtype))).release());
    Py_XSETREF(state.kw_kernel, check(PyTuple_Pack(1, name(Name::kernel))).release());
}

void set_attr(Name n, PyObject* value) { check_status(PyDict_SetItem(state.module_dict, name(n), value)); }

// Run after bind_functions: a function not yet in the module dict would be recorded as null.
void remember_bound_objects(PyObject* np) {
    Py_XSETREF(state.bound_np, Py_NewRef(np));
    for (int a = 0; a < kNameCount; ++a) {
        if (!kPristineNumpy.listed[a]) continue;
        PyObject* v = PyObject_GetAttr(np, state.names[a]);
        // An attribute this NumPy lacks is recorded as null rather than failing start-up.
        if (!v) PyErr_Clear();
        Py_XSETREF(state.bound_np_attr[a], v);
    }
    // The module functions, and the scikit-learn classes run_nwe's native
    // search stands in for.
#define FUNCTION(fn, ...) Name::fn,
    const Name fns[] = {
#include "kestrun/table/functions.def"
        Name::KernelRidge, Name::GridSearchCV,
    };
#undef FUNCTION
    for (Name f : fns) {
        // The lookup gives a borrowed reference, or null for a missing name; Py_XNewRef accepts
        // both.
        PyObject* v = PyDict_GetItemWithError(state.module_dict, name(f));
        Py_XSETREF(state.bound_fn[int(f)], Py_XNewRef(v));
    }
    PyErr_Clear();
}

void bind_functions() {
    for (int k = 0; k < kFastcallCount; ++k) {
        // The function object keeps a pointer to its PyMethodDef, which therefore has to live in
        // static storage. Entry k of both arrays describes the same function.
        Ref fn = check(PyCFunction_NewEx(&fastcall_methods[k], nullptr, name(Name::kestrun)));
        set_attr(fastcall_names[k], fn.get());
    }
}

}  // namespace kr
