// Start-up: what the module needs from the interpreter, NumPy and
// scikit-learn, each checked as it is imported.
#define KR_NUMPY_API_OWNER
#include "frame/numpy_api.hpp"

#include <cstdio>

#include "kestrun/startup/module_startup.hpp"

namespace kr {
namespace {

// Major/minor of the running interpreter, from the start of its version text.
long runtime_version() {
    const char* s = Py_GetVersion();
    long version = 0;
    // Each group fills one byte from the top down, and the first character that is neither a digit
    // nor a dot ends the scan. For "3.11.4 (main" the groups 3, 11 and 4 give 0x030B0400, since
    // the space after 4 stops the loop.
    for (int k = 0; k < 4; ++k) {
        if (*s < '0' || *s > '9') break;
        long group = 0;
        while (*s >= '0' && *s <= '9') group = group * 10 + (*s++ - '0');
        version += group << (8 * (3 - k));
        if (*s != '.') break;
        ++s;
    }
    return version;
}

}  // namespace

// Compares major and minor only, so a differing patch release passes silently. A mismatch is a
// RuntimeWarning (the null category) and stops start-up only when the warning filters turn it into
// an exception.
void check_python_version() {
    long rt = runtime_version();
    int rt_major = int((rt >> 24) & 0xFF), rt_minor = int((rt >> 16) & 0xFF);
    if (rt_major == PY_MAJOR_VERSION && rt_minor == PY_MINOR_VERSION) return;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, "kestrun", "does not match", rt_major, rt_minor);
    check_status(PyErr_WarnEx(nullptr, message, 1));
}

void import_numpy_c_api() {
    if (_import_array() < 0) {
        // Whatever error the NumPy import left is replaced, so callers see one ImportError with a
        // fixed text.
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError,
                        "numpy.core.multiarray failed to import (auto-generated because you didn't "
                        "call 'numpy.import_array()' after cimporting numpy; use "
                        "'<void>numpy._import_array' to disable if you are certain you don't need "
                        "it).");
        fail();
    }
    if (PyErr_Occurred()) fail();
}

// Tests for existence only and drops the reference at once. A missing attribute becomes the
// NameError that Python code would get; any other error goes on unchanged.
void builtin_must_exist(Name n) {
    PyObject* v = PyObject_GetAttr(state.builtins, name(n));
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name(n));
        }
        fail();
    }
    Py_DECREF(v);
}

namespace {

enum class SizeRule { warn, accept };

// Returns a new reference that the caller owns. The expected size is the struct size this module
// was compiled with, compared here with the size the running type reports.
PyObject* import_type(const char* module_name, const char* attr, Py_ssize_t expected, SizeRule rule) {
    Ref module = check(PyImport_ImportModule(module_name));
    Ref obj = check(PyObject_GetAttrString(module.get(), attr));
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, attr);
        fail();
    }
    auto* type = reinterpret_cast<PyTypeObject*>(obj.get());
    Py_ssize_t basic = type->tp_basicsize;
    Py_ssize_t item = type->tp_itemsize;
    // A variable-sized type may have its first item counted in the C struct, so one item of at
    // least 8 bytes is allowed for. With basic size 88 and item size 4, an expected size of 96
    // passes and 104 fails.
    if (item != 0 && item < 8) item = 8;
    if (expected > basic + item) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
                     "from C header, got %zd from PyObject",
                     module_name, attr, expected, basic + item);
        fail();
    }
    // A runtime object larger than the compiled struct still holds every byte the struct covers,
    // so this is at most a warning.
    if (rule == SizeRule::warn && basic > expected) {
        char warning[200];
        std::snprintf(warning, sizeof warning,
                      "%s.%s size changed, may indicate binary incompatibility. Expected %zd from C "
                      "header, got %zd from PyObject",
                      module_name, attr, static_cast<size_t>(expected), static_cast<size_t>(basic));
        check_status(PyErr_WarnEx(nullptr, warning, 0));
    }
    return obj.release();
}

}  // namespace

void import_types() {
    // Py_XSETREF stores the new type before releasing the old one, so running start-up again after
    // a failed attempt leaks nothing from the first.
    Py_XSETREF(state.type_type, import_type("builtins", "type", sizeof(PyHeapTypeObject), SizeRule::warn));
    struct Row {
        const char* attr;
        Py_ssize_t size;
        SizeRule rule;
    };
    // Row order matters: row k fills state.numpy_types[k], and ndarray_type is read from index 3
    // below.
    const Row rows[15] = {
        {"dtype", sizeof(PyArray_Descr), SizeRule::accept},
        {"flatiter", sizeof(PyArrayIterObject), SizeRule::accept},
        {"broadcast", sizeof(PyArrayMultiIterObject), SizeRule::accept},
        {"ndarray", sizeof(PyArrayObject_fields), SizeRule::accept},
        {"generic", sizeof(PyObject), SizeRule::warn},
        {"number", sizeof(PyObject), SizeRule::warn},
        {"integer", sizeof(PyObject), SizeRule::warn},
        {"signedinteger", sizeof(PyObject), SizeRule::warn},
        {"unsignedinteger", sizeof(PyObject), SizeRule::warn},
        {"inexact", sizeof(PyObject), SizeRule::warn},
        {"floating", sizeof(PyObject), SizeRule::warn},
        {"complexfloating", sizeof(PyObject), SizeRule::warn},
        {"flexible", sizeof(PyObject), SizeRule::warn},
        {"character", sizeof(PyObject), SizeRule::warn},
        {"ufunc", sizeof(PyUFuncObject), SizeRule::accept},
    };
    for (int k = 0; k < 15; ++k)
        Py_XSETREF(state.numpy_types[k], import_type("numpy", rows[k].attr, rows[k].size, rows[k].rule));
    // An alias without its own reference; the entry in numpy_types keeps the type alive.
    state.ndarray_type = reinterpret_cast<PyTypeObject*>(state.numpy_types[3]);
}

namespace {

// Level 0 makes the import absolute. For a dotted name, a null fromlist yields the top-level
// package, while a non-empty one yields the submodule itself.
Ref import_level0(PyObject* module_name, PyObject* fromlist) {
    Ref locals = check(PyDict_New());
    return check(PyImport_ImportModuleLevelObject(module_name, state.module_dict, locals.get(), fromlist, 0));
}

}  // namespace

// Takes numpy straight from sys.modules unless its __spec__._initializing is true. A half-imported
// numpy goes through the import system instead, which can wait for another thread to finish it.
// Errors while asking are cleared and count as "not initialising".
Ref import_numpy() {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* np = PyDict_GetItemWithError(modules, name(Name::numpy));
    if (np) {
        bool initializing = false;
        PyObject* spec = PyObject_GetAttr(np, name(Name::dunder_spec));
        if (spec) {
            PyObject* flag = PyObject_GetAttr(spec, name(Name::_initializing));
            if (flag) {
                int t = PyObject_IsTrue(flag);
                initializing = t > 0;
                if (t < 0) PyErr_Clear();
                Py_DECREF(flag);
            } else {
                PyErr_Clear();
            }
            Py_DECREF(spec);
        } else {
            PyErr_Clear();
        }
        if (!initializing) return Ref::borrow(np);
    } else if (PyErr_Occurred()) {
        fail();
    }
    return import_level0(name(Name::numpy), nullptr);
}

// Works like "from module import name": the attribute first, then a sys.modules entry called
// "module.name", which covers a submodule not yet set on its parent.
Ref import_class(Name module_name, Name class_name) {
    Ref fromlist = check(PyList_New(1));
    // PyList_SET_ITEM takes over a reference, hence the new one made here.
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(name(class_name)));
    Ref module = import_level0(name(module_name), fromlist.get());
    PyObject* value = PyObject_GetAttr(module.get(), name(class_name));
    if (value) return Ref::steal(value);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyObject* modname = PyObject_GetAttr(module.get(), name(Name::dunder_name));
        if (modname) {
            Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", modname, name(class_name)));
            Py_DECREF(modname);
            if (full) {
                PyObject* v = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get());
                if (v) return Ref::borrow(v);
            }
        }
        // Drops any error from the fallback lookup, so that the ImportError below is the one
        // reported.
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name(class_name));
    }
    // Reached with an exception set, either the ImportError or the original error that was not an
    // AttributeError.
    fail();
}

}  // namespace kr
