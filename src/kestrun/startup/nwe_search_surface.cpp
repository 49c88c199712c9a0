/*
 * Takes a snapshot of module globals and class attributes at start-up and later tells whether they
 * are all still the same objects. remember_search_surface fills the one static Surface through
 * record(), and search_surface_is_pristine repeats the same lookups and compares pointers. The
 * snapshot owns references to what it recorded, so a replaced object stays alive and its address
 * cannot be reused by a newcomer that would then compare equal. Until a recording succeeds, the
 * answer is false.
 */
#include "kestrun/startup/nwe_search_surface.hpp"

#include <Python.h>

#include <new>
#include <vector>

namespace kr {
namespace {

struct Source {
    const char* module;
    const char* owner;  // class name, or null for a module-level name
    const char* attr;
};

constexpr Source kSources[] = {
#define KR_NWE_GLOBAL(module, name) {module, nullptr, name},
#define KR_NWE_METHOD(module, cls, attr) {module, cls, attr},
#include "kestrun/startup/nwe_search_surface.def"
#undef KR_NWE_GLOBAL
#undef KR_NWE_METHOD
};

// A module-level binding: dict[key] is value (value null: key absent).
struct Binding {
    PyObject* dict;
    PyObject* key;
    PyObject* value;
};

// An attribute as the type's lookup (base classes included) finds it.
struct Method {
    PyTypeObject* type;
    PyObject* name;
    PyObject* value;
};

struct Surface {
    bool usable = false;
    std::vector<Binding> bindings;
    std::vector<Method> methods;
    std::vector<PyObject*> absent_modules;  // names not in sys.modules at start-up

    // The entries are plain structs without destructors, so their references must be dropped here
    // before the vectors are emptied.
    void clear() {
        for (auto& b : bindings) {
            Py_XDECREF(b.dict);
            Py_XDECREF(b.key);
            Py_XDECREF(b.value);
        }
        for (auto& m : methods) {
            Py_XDECREF(reinterpret_cast<PyObject*>(m.type));
            Py_XDECREF(m.name);
            Py_XDECREF(m.value);
        }
        for (PyObject* n : absent_modules) Py_XDECREF(n);
        bindings.clear();
        methods.clear();
        absent_modules.clear();
        usable = false;
    }
};

Surface surface;

// sys.modules[name] as a module's dict, borrowed; null when not loaded.
PyObject* loaded_module_dict(PyObject* modules, PyObject* name) {
    // Null can also mean a failed lookup with an error set, so the caller tests PyErr_Occurred
    // before treating the module as absent.
    PyObject* mod = PyDict_GetItemWithError(modules, name);
    if (!mod || !PyModule_Check(mod)) return nullptr;
    return PyModule_GetDict(mod);
}

// Returns false on the first failure and may leave a partial record behind, which
// remember_search_surface then clears. On each failing path the references not yet handed to a
// vector are released here.
bool record() {
    PyObject* modules = PyImport_GetModuleDict();
    for (const Source& s : kSources) {
        PyObject* mod_name = PyUnicode_InternFromString(s.module);
        if (!mod_name) return false;
        PyObject* dict = loaded_module_dict(modules, mod_name);
        if (PyErr_Occurred()) {
            Py_DECREF(mod_name);
            return false;
        }
        if (!dict) {
            bool listed = false;
            // Several table entries can name the same module; it is listed once, and the extra
            // name reference is dropped.
            for (PyObject* n : surface.absent_modules)
                if (PyUnicode_Compare(n, mod_name) == 0) listed = true;
            if (listed) {
                Py_DECREF(mod_name);
            } else {
                try {
                    // On success the vector takes over the reference to mod_name, hence no release
                    // on this path.
                    surface.absent_modules.push_back(mod_name);
                } catch (const std::bad_alloc&) {
                    Py_DECREF(mod_name);
                    return false;
                }
            }
            continue;
        }
        Py_DECREF(mod_name);
        const char* key_text = s.owner ? s.owner : s.attr;
        PyObject* key = PyUnicode_InternFromString(key_text);
        if (!key) return false;
        // A missing name is no failure: null is recorded, and the name must then stay missing.
        PyObject* value = PyDict_GetItemWithError(dict, key);
        if (!value && PyErr_Occurred()) {
            Py_DECREF(key);
            return false;
        }
        // Only the latest binding is compared, so a class is recorded once when its methods are
        // adjacent in the table. Three methods of one class in a row give one Binding and three
        // Method entries.
        if (!surface.bindings.empty() && surface.bindings.back().dict == dict &&
            PyUnicode_Compare(surface.bindings.back().key, key) == 0) {
            Py_DECREF(key);  // the class of the previous method entry
        } else {
            Py_INCREF(dict);
            Py_XINCREF(value);
            try {
                surface.bindings.push_back({dict, key, value});
            } catch (const std::bad_alloc&) {
                Py_DECREF(dict);
                Py_DECREF(key);
                Py_XDECREF(value);
                return false;
            }
        }
        if (!s.owner) continue;
        // The class's own attribute: only for a class bound under that name.
        if (!value || !PyType_Check(value)) continue;
        auto* type = reinterpret_cast<PyTypeObject*>(value);
        PyObject* attr = PyUnicode_InternFromString(s.attr);
        if (!attr) return false;
        // Walks the base classes without calling descriptors and returns a borrowed reference, or
        // null if no class in the chain has the attribute. Null is recorded too.
        PyObject* found = _PyType_Lookup(type, attr);
        Py_INCREF(value);
        Py_XINCREF(found);
        try {
            surface.methods.push_back({type, attr, found});
        } catch (const std::bad_alloc&) {
            Py_DECREF(value);
            Py_DECREF(attr);
            Py_XDECREF(found);
            return false;
        }
    }
    return true;
}

}  // namespace

void remember_search_surface() {
    surface.clear();
    PyObject *type, *value, *tb;
    // Sets aside any error already pending, since record() reads PyErr_Occurred as its own
    // failure; it is put back at the end.
    PyErr_Fetch(&type, &value, &tb);
    surface.usable = record();
    if (!surface.usable) surface.clear();
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

bool search_surface_is_pristine() {
    if (!surface.usable) return false;
    for (const Binding& b : surface.bindings) {
        // Exact lookups of interned str keys in plain dicts: no Python code.
        PyObject* now = PyDict_GetItemWithError(b.dict, b.key);
        // Identity is what counts: an equal but different object is a change. Null on both sides
        // means the name is still missing.
        if (now != b.value) {
            PyErr_Clear();
            return false;
        }
    }
    // Looking up through the type again also notices a replacement made on a base class, or an
    // override newly added to a subclass.
    for (const Method& m : surface.methods)
        if (_PyType_Lookup(m.type, m.name) != m.value) return false;
    PyObject* modules = PyImport_GetModuleDict();
    for (PyObject* n : surface.absent_modules) {
        PyObject* mod = PyDict_GetItemWithError(modules, n);
        if (mod || PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

}  // namespace kr
