/*
 * Converts Python arguments to C int and double, writing `out` only on success.
 */
#include "frame/scalars.hpp"

#include <climits>

#include "frame/ref.hpp"

namespace kr {

bool to_int(PyObject* obj, int* out) {
    Ref owned;
    PyObject* v = obj;
    // Ints and their subclasses, bool included, skip __int__; a float goes through it and is
    // truncated, so 2.7 gives 2.
    if (!PyLong_Check(obj)) {
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        owned = Ref::steal(nb->nb_int(obj));
        if (!owned) return false;
        v = owned.get();
        if (!PyLong_CheckExact(v)) {
            if (!PyLong_Check(v)) {
                PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                             Py_TYPE(v)->tp_name);
                return false;
            }
            // A negative result means that the warning filters turned the warning into an
            // exception.
            if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                 "__int__ returned non-int (type %.200s).  The ability to return an "
                                 "instance of a strict subclass of int is deprecated, and may be "
                                 "removed in a future version of Python.",
                                 Py_TYPE(v)->tp_name) < 0)
                return false;
        }
    }
    long value = PyLong_AsLong(v);
    // -1 is also a valid value, so only a pending error marks failure.
    if (value == -1 && PyErr_Occurred()) return false;
    // Where long has 64 bits, 2147483648 gets this far and is refused here; values beyond long
    // have already failed in PyLong_AsLong.
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

bool to_double(PyObject* obj, double* out) {
    if (PyFloat_CheckExact(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    // Also takes float subclasses and objects with __float__, which may run Python code and raise.
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

}  // namespace kr
