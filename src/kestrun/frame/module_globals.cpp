/*
 * Looks names up in the live namespace, calls Python objects through vectorcall, and tests whether
 * the start-up objects are still in place. Lookups go through the pristine check before they touch
 * the namespace, so a generic path's names are compared with its row. Failures leave through
 * fail() or check() with the Python error set and the caller's source location.
 */
#include "kestrun/frame/module_globals.hpp"

#include "kestrun/frame/pristine_check.hpp"

namespace kr {

Ref global(Name n, Loc loc) {
    check_namespace_lookup(n);
    PyObject* key = name(n);
    PyObject* v = PyDict_GetItemWithError(state.module_dict, key);
    // The dictionary lends its reference, while PyObject_GetAttr below returns a new one, hence
    // borrow here and steal there.
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) fail(loc);
    v = PyObject_GetAttr(state.builtins, key);
    if (v) return Ref::steal(v);
    // Only a missing attribute turns into NameError; another exception from the builtins lookup
    // leaves as it was raised.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    }
    fail(loc);
}

Ref getattr(PyObject* obj, Name n, Loc loc) {
    check_attribute_lookup(obj, n);
    return check(PyObject_GetAttr(obj, name(n)), loc);
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames, Loc loc) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Keyword values sit at the end of args: two values with kwnames ("dtype",) give npos 1.
    Py_ssize_t npos = Py_ssize_t(args.size()) - nkw;
    if (Py_EnterRecursiveCall(" while calling a Python object")) fail(loc);
    PyObject* r = PyObject_Vectorcall(callable, const_cast<PyObject* const*>(args.begin()),
                                      size_t(npos), kwnames);
    Py_LeaveRecursiveCall();
    if (!r && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    return check(r, loc);
}

Ref py_int(std::int64_t v, Loc loc) { return check(PyLong_FromLongLong(v), loc); }
Ref py_float(double v, Loc loc) { return check(PyFloat_FromDouble(v), loc); }

bool is_bound_function(Name fn) {
    PyObject* bound = state.bound_fn[int(fn)];
    return bound && PyDict_GetItemWithError(state.module_dict, name(fn)) == bound;
}

bool numpy_is_pristine(const Name* begin, const Name* end) {
    PyObject* np = PyDict_GetItemWithError(state.module_dict, name(Name::np));
    if (!np || np != state.bound_np) return false;
    PyObject* np_dict = PyModule_GetDict(np);
    for (const Name* a = begin; a != end; ++a) {
        PyObject* bound = state.bound_np_attr[int(*a)];
        // The test is by identity, so an equal replacement fails it, as does a name with no
        // snapshot.
        if (!bound || PyDict_GetItemWithError(np_dict, name(*a)) != bound) return false;
    }
    return true;
}

void require_int32(std::int64_t v, const char* what, Loc loc) {
    if (v >= INT32_MIN && v <= INT32_MAX) return;
    PyErr_Format(PyExc_OverflowError, "%s (%lld) does not fit in a 32-bit int", what,
                 static_cast<long long>(v));
    fail(loc);
}

}  // namespace kr
