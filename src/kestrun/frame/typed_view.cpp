/*
 * Holds the type and length tests that run before native loops touch an array. Each returns
 * quietly on success, or sets a Python error and leaves through fail() with the caller's location.
 */
#include "kestrun/frame/typed_view.hpp"

#include "kestrun/frame/state.hpp"

namespace kr {

// Subclasses pass too; code that needs an exact ndarray must test the type itself.
bool is_ndarray(PyObject* obj) { return PyObject_TypeCheck(obj, state.ndarray_type); }

void test_array_argument(PyObject* obj, const char* param, bool allow_none, std::source_location loc) {
    if ((allow_none && obj == Py_None) || is_ndarray(obj)) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, state.ndarray_type->tp_name, Py_TYPE(obj)->tp_name);
    fail(loc);
}

void require_ndarray_value(PyObject* value, std::source_location loc) {
    if (is_ndarray(value)) return;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name,
                 state.ndarray_type->tp_name);
    fail(loc);
}

void require_length(std::int64_t have, std::int64_t need, const char* what, const char* of_what,
                    std::source_location loc) {
    // Extra elements are accepted: with need 8, a length of 8 or 9 passes and 7 raises.
    if (have >= need) return;
    PyErr_Format(PyExc_ValueError, "%s has %lld elements, fewer than the %lld %s", what,
                 static_cast<long long>(have), static_cast<long long>(need), of_what);
    fail(loc);
}

}  // namespace kr
