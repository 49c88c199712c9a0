// The steps of module start-up, grouped by concern in the module_*.cpp
// files and run in order by the execute step in module.cpp. Each throws
// PyError with the Python error set.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"
#include "kestrun/frame/state.hpp"

namespace kr {

// module_imports.cpp: what the module needs from the interpreter and NumPy.

// Warns when the running interpreter's major.minor differs from the one built for.
void check_python_version();
// The NumPy C API table every translation unit calls through.
void import_numpy_c_api();
// NameError unless the builtins module has attribute `n`.
void builtin_must_exist(Name n);
// The type objects whose layout the module was compiled against, each
// checked for its size: builtins.type and NumPy's array, scalar and ufunc types.
void import_types();
// The numpy module (from sys.modules unless it is still initialising).
Ref import_numpy();
// `from <module_name> import <class_name>` at level 0.
Ref import_class(Name module_name, Name class_name);

// module_state.cpp: the process-wide state and the namespace entries.

// The interned names and parameter names, cached numbers and keyword tuples.
void make_constants();
// Sets module global `n`.
void set_attr(Name n, PyObject* value);
// One function object per fastcall row, bound under its name.
void bind_functions();
// What `np`, its attributes listed by fast paths, and every module function
// are now: the objects fast paths compare against.
void remember_bound_objects(PyObject* np);

}  // namespace kr
