/*
 * Moves the pending exception between the interpreter's error indicator and an owned reference,
 * and builds on that pair to re-raise a failure with its batch row.
 */
#include "frame/error_stash.hpp"

namespace kr {

Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The fetched traceback is separate from the instance; attached here, it survives the release
    // of tb below.
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

void restore_exception(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    // PyErr_Restore steals all three references, but Py_TYPE only borrows the type. `exc` must not
    // be empty here.
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

[[noreturn]] void raise_for_row(std::int64_t row, std::source_location loc) {
    Ref original = take_exception();
    if (!original) fail(loc);
    if (!PyObject_TypeCheck(original.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        restore_exception(std::move(original));
        fail(loc);
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(original.get()));
    Ref text = Ref::steal(PyObject_Str(original.get()));
    // For row 3, ValueError("bad") becomes ValueError("row 3: bad").
    Ref message = text ? Ref::steal(PyUnicode_FromFormat("row %lld: %U", static_cast<long long>(row), text.get()))
                       : Ref();
    Ref wrapped = message ? Ref::steal(PyObject_CallOneArg(type, message.get())) : Ref();
    // Any failed step above ends here: its own error is dropped and the original goes on
    // unchanged.
    if (!wrapped || !PyExceptionInstance_Check(wrapped.get())) {
        PyErr_Clear();
        restore_exception(std::move(original));
        fail(loc);
    }
    PyException_SetCause(wrapped.get(), original.release());  // steals the reference
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(wrapped.get())), wrapped.get());
    fail(loc);
}

}  // namespace kr
