// Module definition and the create and execute steps of multi-phase
// initialisation; the work of each start-up step is in module_imports.cpp and
// module_state.cpp.
#include <Python.h>

#include "kestrun/table/functions.hpp"
#include "kestrun/startup/module_startup.hpp"
#include "kestrun/startup/nwe_search_surface.hpp"
#include "frame/ref.hpp"
#include "kestrun/frame/state.hpp"
#include "kestrun/frame/traceback.hpp"

extern "C" {
// A host embedding the interpreter may set this before the import to have
// the module call itself "__main__".
__attribute__((visibility("default"))) int kestrun_module_is_main = 0;
}

namespace kr {
namespace {

// ---- create step -----------------------------------------------------------

int copy_spec_attr(PyObject* spec, PyObject* module_dict, const char* from, const char* to,
                   bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    int rc = 0;
    if (allow_none || value != Py_None) rc = PyDict_SetItemString(module_dict, to, value);
    Py_DECREF(value);
    return rc;
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (state.first_interpreter == -1) {
        state.first_interpreter = id;
        if (id == -1) return nullptr;
    } else if (id != state.first_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module) return Py_NewRef(state.module);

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

int exec(PyObject* module) {
    // Executing the same module again does nothing; another module object
    // (a second initialisation in this process) is refused.
    if (state.module) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'kestrun' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    // A failure gets an "init kestrun" traceback entry once the constants
    // exist; earlier ones propagate as they are.
    bool constants_made = false;
    try {
        // The module reference, its namespace and its __builtins__.
        state.module = Py_NewRef(module);
        state.module_dict = PyModule_GetDict(module);
        if (!state.module_dict) fail();
        PyObject* builtins = PyDict_GetItemString(PyImport_GetModuleDict(), "builtins");
        if (!builtins) {
            builtins = PyImport_AddModule("builtins");
            if (!builtins) fail();
        }
        Py_XSETREF(state.builtins, Py_NewRef(builtins));
        check_status(PyObject_SetAttrString(module, "__builtins__", state.builtins));
        check_python_version();
        make_constants();
        constants_made = true;
        import_numpy_c_api();
        // An embedding host may have asked for the name "__main__".
        if (kestrun_module_is_main) set_attr(Name::dunder_name, name(Name::dunder_main));
        // sys.modules["kestrun"], unless the import system put it there already.
        PyObject* modules = PyImport_GetModuleDict();
        int has = PyDict_Contains(modules, name(Name::kestrun));
        check_status(has);
        if (!has) check_status(PyDict_SetItem(modules, name(Name::kestrun), module));
        // The builtins the functions rely on.
        builtin_must_exist(Name::range);
        builtin_must_exist(Name::ImportError);
        // The index (slice(None, None, None), 0) run_nwe takes column 0 with.
        Ref slice = check(PySlice_New(nullptr, nullptr, nullptr));
        Py_XSETREF(state.index_col0, check(PyTuple_Pack(2, slice.get(), state.int0)).release());
        import_types();
        // The imported module globals: np, KernelRidge, GridSearchCV.
        Ref np = import_numpy();
        set_attr(Name::np, np.get());
        Ref ridge_cls = import_class(Name::sklearn_kernel_ridge, Name::KernelRidge);
        set_attr(Name::KernelRidge, ridge_cls.get());
        Ref search_cls = import_class(Name::sklearn_model_selection, Name::GridSearchCV);
        set_attr(Name::GridSearchCV, search_cls.get());
        remember_search_surface();
        // The functions, __test__, and the snapshot fast paths compare against.
        bind_functions();
        Ref test = check(PyDict_New());
        set_attr(Name::dunder_test, test.get());
        remember_bound_objects(np.get());
        return 0;
    } catch (const PyError& e) {
        if (constants_made) add_traceback("init kestrun", e.line);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    Py_CLEAR(state.module);
    state.module_dict = nullptr;
    return -1;
}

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

PyMODINIT_FUNC PyInit_kestrun(void) { return PyModuleDef_Init(&kr::module_def); }
