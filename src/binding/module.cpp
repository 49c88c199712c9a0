// Module definition and start-up: the create and execute steps of
// multi-phase initialisation, and the process-wide state they fill.
#define KR_NUMPY_API_OWNER
#include "binding/numpy_api.hpp"

#include <cstdio>

#include "binding/module_globals.hpp"
#include "binding/ref.hpp"
#include "binding/traceback.hpp"
#include "binding/functions.hpp"
#include "binding/state.hpp"

extern "C" {
// A host embedding the interpreter may set this before the import to have
// the module call itself "__main__".
__attribute__((visibility("default"))) int kestrun_module_is_main = 0;
}

namespace kr {

// Process-wide state, filled by create and exec_steps. g.module doubles as the "already
// initialised" mark that both of them test, and g.module_dict is borrowed from it, so the two are
// set and reset together.
State g;

namespace {

struct NameText {
    const char* text;
    bool identifier;
};

// Indexed by Name: the rows of names.def come first and the function names last, the same order
// the enumeration must have. The assertion below compares only the number of rows, so a swapped
// order would go unnoticed by it.
constexpr NameText kNameTexts[] = {
#define X(id, text) {text, true},
#include "binding/names.def"
#undef X
#define FUNCTION(fn, ...) {#fn, true},
#include "binding/functions.def"
#undef FUNCTION
};
static_assert(std::size(kNameTexts) == kNameCount);

// Only a dot rules a text out, so "a.b" is made as an ordinary string and "ab" is interned.
bool is_identifier(const char* s) {
    for (const char* p = s; *p; ++p)
        if (*p == '.') return false;
    return true;
}

// ---- create step -----------------------------------------------------------

int copy_spec_attr(PyObject* spec, PyObject* module_dict, const char* from, const char* to,
                   bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    // A spec without this attribute is no error: the key is left out of the module's dict and 0 is
    // returned. Other exceptions stay set and give -1.
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    int rc = 0;
    // With allow_none false, a None value is skipped. This matters for __path__, whose mere
    // presence marks a module as a package. The dict takes its own reference, so the one from the
    // lookup is dropped afterwards.
    if (allow_none || value != Py_None) rc = PyDict_SetItemString(module_dict, to, value);
    Py_DECREF(value);
    return rc;
}

// Runs before the module has a namespace of its own and outside any try block, so errors are
// returned as nullptr with the exception set; a call to fail() here would throw into the
// interpreter.
PyObject* create(PyObject* spec, PyModuleDef*) {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g.first_interpreter == -1) {
        // On failure id is -1, the same value that means "not yet recorded", so storing it before
        // the test leaves a later import free to try again.
        g.first_interpreter = id;
        if (id == -1) return nullptr;
    } else if (id != g.first_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // Handing out the module that already exists lets exec_steps recognise it and return 0 instead
    // of running the start-up twice.
    if (g.module) return Py_NewRef(g.module);

    Ref modname = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!modname) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(modname.get()));
    if (!module) return nullptr;
    PyObject* d = PyModule_GetDict(module.get());
    if (!d) return nullptr;
    if (copy_spec_attr(spec, d, "loader", "__loader__", true) < 0) return nullptr;
    if (copy_spec_attr(spec, d, "origin", "__file__", true) < 0) return nullptr;
    if (copy_spec_attr(spec, d, "parent", "__package__", true) < 0) return nullptr;
    if (copy_spec_attr(spec, d, "submodule_search_locations", "__path__", false) < 0) return nullptr;
    return module.release();
}

// ---- execute step ----------------------------------------------------------

// Major/minor of the running interpreter, from the start of its version text.
long runtime_version() {
    // Packs up to four dotted numbers into one byte each, highest first. "3.11.4 (main" gives 3 <<
    // 24, 11 << 16 and 4 << 8, that is 0x030B0400; the space after the 4 ends the loop. In
    // "3.13.0rc1" the "r" ends it the same way.
    const char* s = Py_GetVersion();
    long version = 0;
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

// Compares major and minor only, so a different patch release passes silently. A mismatch is just
// a warning, but start-up fails if the warning filters turn it into an exception, which
// check_status then throws.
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

// Must run before the first use of name() or of the cached numbers, so it precedes the NumPy
// import and the builtin checks. Py_XSETREF releases what an earlier, failed start-up left in the
// slots.
void make_constants() {
    for (int k = 0; k < kNameCount; ++k) {
        const char* text = kNameTexts[k].text;
        PyObject* s = is_identifier(text) ? PyUnicode_InternFromString(text)
                                          : PyUnicode_FromString(text);
        if (!s) fail();
        Py_XSETREF(g.names[k], s);
        // The string is already owned by g.names, so failing here leaks nothing. A str object
        // keeps its hash once computed, so later dict lookups with it need not compute it again.
        if (PyObject_Hash(s) == -1) fail();
    }
    for (const Signature& sig : table::kRows.rows) {
        for (int p = 0; p < sig.nparams; ++p) {
            PyObject* s = PyUnicode_InternFromString(sig.params[p].name);
            if (!s) fail();
            // Parameter names of the functions share one flat array. If the first function has 3
            // parameters, the second has first_param 3, and its parameter 1 lands in slot 4.
            Py_XSETREF(g.param_names[sig.first_param + p], s);
            if (PyObject_Hash(s) == -1) fail();
        }
    }
    static const double grid[6] = {0.5, 1.5, 2.5, 3.0, 3.5, 5.0};
    for (int k = 0; k < 6; ++k) Py_XSETREF(g.grid[k], check(PyFloat_FromDouble(grid[k])).release());
    Py_XSETREF(g.int0, check(PyLong_FromLong(0)).release());
    Py_XSETREF(g.int1, check(PyLong_FromLong(1)).release());
    Py_XSETREF(g.int3, check(PyLong_FromLong(3)).release());
    // These one-element tuples hold the string objects made in the loop above, so they have to be
    // built after it.
    Py_XSETREF(g.kw_dtype, check(PyTuple_Pack(1, name(Name::dtype))).release());
    Py_XSETREF(g.kw_kernel, check(PyTuple_Pack(1, name(Name::kernel))).release());
}

// Fills NumPy's C function table, which PyArray_ calls go through, so it comes before them. The
// import's own error is replaced by a fixed ImportError.
void import_numpy_c_api() {
    if (_import_array() < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError,
                        "numpy.core.multiarray failed to import (auto-generated because you didn't "
                        "call 'numpy.import_array()' after cimporting numpy; use "
                        "'<void>numpy._import_array' to disable if you are certain you don't need "
                        "it).");
        fail();
    }
    // Also catches an exception left set although the import reported success.
    if (PyErr_Occurred()) fail();
}

// The value is looked up just to prove it exists and is then dropped. A missing builtin becomes a
// NameError, as Python code would raise; other errors pass unchanged.
void builtin_must_exist(Name n) {
    PyObject* v = PyObject_GetAttr(g.builtins, name(n));
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name(n));
        }
        fail();
    }
    Py_DECREF(v);
}

// Decides what happens when the running type is larger than the compiled struct: a warning or
// silence. A type that is too small is an error under both rules.
enum class SizeRule { warn, accept };

// Returns a new reference, which the caller stores. PyError is thrown on failure, with the Python
// exception set.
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
    // A small item size counts as 8 to allow for padding at the end of the struct. With a basic
    // size of 24, items of 4 and an expected size of 32, 24 + 8 passes where 24 + 4 would be
    // refused.
    if (item != 0 && item < 8) item = 8;
    // A type smaller than the header's struct would let compiled field accesses run past the end
    // of the object, hence an error and not a warning.
    if (expected > basic + item) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
                     "from C header, got %zd from PyObject",
                     module_name, attr, expected, basic + item);
        fail();
    }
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

void import_types() {
    Py_XSETREF(g.type_type, import_type("builtins", "type", sizeof(PyHeapTypeObject), SizeRule::warn));
    struct Row {
        const char* attr;
        Py_ssize_t size;
        SizeRule rule;
    };
    // The row number is the index in g.numpy_types, and ndarray must stay at row 3, which is read
    // by number below. A new row also means changing both 15s.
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
        Py_XSETREF(g.numpy_types[k], import_type("numpy", rows[k].attr, rows[k].size, rows[k].rule));
    // An alias for slot 3 without a reference of its own; it stays valid as long as that slot
    // keeps its object.
    g.ndarray_type = reinterpret_cast<PyTypeObject*>(g.numpy_types[3]);
}

// Level 0 makes the import absolute. For a dotted name, a null fromlist returns the top package
// and a non-empty one the submodule itself, which is why import_class passes a list.
Ref import_level0(PyObject* module_name, PyObject* fromlist) {
    Ref locals = check(PyDict_New());
    return check(PyImport_ImportModuleLevelObject(module_name, g.module_dict, locals.get(), fromlist, 0));
}

Ref import_numpy() {
    PyObject* modules = PyImport_GetModuleDict();
    // A borrowed reference, and null both when the key is absent and when the lookup failed;
    // PyErr_Occurred tells the two apart further down.
    PyObject* np = PyDict_GetItemWithError(modules, name(Name::numpy));
    if (np) {
        // A module found in sys.modules may still be executing in another thread. In that case the
        // full import is used, since it waits for the other to finish. A missing spec or flag, or
        // an error while reading them, counts as finished.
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

Ref import_class(Name module_name, Name class_name) {
    Ref fromlist = check(PyList_New(1));
    // PyList_SET_ITEM takes over the reference it is given, so the name needs a new one.
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(name(class_name)));
    Ref module = import_level0(name(module_name), fromlist.get());
    PyObject* value = PyObject_GetAttr(module.get(), name(class_name));
    if (value) return Ref::steal(value);
    // Follows Python's own "from a import b": if the attribute is missing, the entry "a.b" in
    // sys.modules is tried before giving up. Errors other than AttributeError are passed on as
    // they are.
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
        // Clears whatever the fallback left set, so that the ImportError is the one reported.
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name(class_name));
    }
    fail();
}

void set_attr(Name n, PyObject* value) { check_status(PyDict_SetItem(g.module_dict, name(n), value)); }

// Takes the snapshot that the fast paths rely on to tell whether names have been rebound. It must
// run after np and the functions are in the namespace, or it would record nulls for them.
void remember_bound_objects(PyObject* np) {
    Py_XSETREF(g.bound_np, Py_NewRef(np));
    for (int a = 0; a < kNameCount; ++a) {
        if (!kPristineNumpy.listed[a]) continue;
        PyObject* v = PyObject_GetAttr(np, g.names[a]);
        // A NumPy without this attribute does not stop start-up; the slot just stays null.
        if (!v) PyErr_Clear();
        Py_XSETREF(g.bound_np_attr[a], v);
    }
#define FUNCTION(fn, ...) Name::fn,
    const Name fns[] = {
#include "binding/functions.def"
    };
#undef FUNCTION
    for (Name f : fns) {
        PyObject* v = PyDict_GetItemWithError(g.module_dict, name(f));
        // Indexed by the Name value, not by Fn. The dict lookup gives a borrowed reference, or
        // null if the name is unbound, so a new one is taken where there is an object.
        Py_XSETREF(g.bound_fn[int(f)], Py_XNewRef(v));
    }
    PyErr_Clear();
}

void bind_functions() {
    for (int k = 0; k < kFastcallCount; ++k) {
        // The function object keeps a pointer to its PyMethodDef, so the table must outlive it.
        // The last argument becomes the function's __module__. Row k of the methods and row k of
        // the names must describe the same function.
        Ref fn = check(PyCFunction_NewEx(&fastcall_methods[k], nullptr, name(Name::kestrun)));
        set_attr(fastcall_names[k], fn.get());
    }
}

// Returns 0, or -1 with a Python exception set; PyError and bad_alloc are turned into that here
// and do not reach the interpreter. The order of the steps matters, because later ones use the
// names, constants and types made by earlier ones.
int exec_steps(PyObject* module) {
    // 1. Re-initialisation.
    if (g.module) {
        // The same module executed again has nothing left to do; a second, different module object
        // is refused because the state is shared by the process.
        if (g.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'kestrun' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    // Raised to 5 once the constants exist. Errors before that are reported without an added
    // traceback entry.
    int step = 2;
    try {
        // 2. Module reference, namespace, builtins.
        g.module = Py_NewRef(module);
        // A borrowed reference, kept alive by g.module.
        g.module_dict = PyModule_GetDict(module);
        if (!g.module_dict) fail();
        PyObject* builtins = PyDict_GetItemString(PyImport_GetModuleDict(), "builtins");
        if (!builtins) {
            builtins = PyImport_AddModule("builtins");
            if (!builtins) fail();
        }
        Py_XSETREF(g.builtins, Py_NewRef(builtins));
        check_status(PyObject_SetAttrString(module, "__builtins__", g.builtins));
        // 3, 4.
        check_python_version();
        make_constants();
        // 5.
        step = 5;
        import_numpy_c_api();
        // 6.
        if (kestrun_module_is_main) set_attr(Name::dunder_name, name(Name::dunder_main));
        // 7.
        PyObject* modules = PyImport_GetModuleDict();
        // Gives 1, 0 or -1; check_status throws on -1, so the test below sees only a real answer.
        // An entry already present under this name is not replaced.
        int has = PyDict_Contains(modules, name(Name::kestrun));
        check_status(has);
        if (!has) check_status(PyDict_SetItem(modules, name(Name::kestrun), module));
        // 8.
        builtin_must_exist(Name::range);
        builtin_must_exist(Name::ImportError);
        // 9.
        Ref slice = check(PySlice_New(nullptr, nullptr, nullptr));
        // The index (slice(None), 0), which Python writes as [:, 0]; it needs g.int0 from
        // make_constants.
        Py_XSETREF(g.index_col0, check(PyTuple_Pack(2, slice.get(), g.int0)).release());
        // 10.
        import_types();
        // 11-13.
        Ref np = import_numpy();
        set_attr(Name::np, np.get());
        Ref kr_cls = import_class(Name::sklearn_kernel_ridge, Name::KernelRidge);
        set_attr(Name::KernelRidge, kr_cls.get());
        Ref gs_cls = import_class(Name::sklearn_model_selection, Name::GridSearchCV);
        set_attr(Name::GridSearchCV, gs_cls.get());
        // 14, 15.
        bind_functions();
        Ref test = check(PyDict_New());
        set_attr(Name::dunder_test, test.get());
        // Comes last, so it records the names exactly as start-up leaves them.
        remember_bound_objects(np.get());
        return 0;
    } catch (const PyError& e) {
        if (step >= 5) add_traceback("init kestrun", e.line);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    // Dropping the module removes the "already initialised" mark, so another import can try again.
    // The dict pointer goes with it, since the module owned the dict. The other slots keep their
    // objects until the next run replaces them.
    Py_CLEAR(g.module);
    g.module_dict = nullptr;
    return -1;
}

int exec(PyObject* module) { return exec_steps(module); }

// The import system runs create, adds the functions of module_methods to the new module and then
// runs exec, so the METH_O functions are already in the namespace when the snapshot is taken.
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "kestrun", nullptr, 0, module_methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kr

// Returns the definition, not a finished module; that is what makes the import system use the two
// slots.
PyMODINIT_FUNC PyInit_kestrun(void) { return PyModuleDef_Init(&kr::module_def); }
