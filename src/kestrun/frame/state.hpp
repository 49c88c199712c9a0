// Process-wide state filled by module start-up and read by every function.
// All of it is touched only with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>

#include "kestrun/table/functions.hpp"
#include "kestrun/table/names.hpp"

namespace kr {

struct State {
    PyObject* module = nullptr;        // the one module object of this process
    std::int64_t first_interpreter = -1;
    PyObject* module_dict = nullptr;   // borrowed from `module`
    PyObject* builtins = nullptr;

    PyObject* names[kNameCount] = {};
    PyObject* param_names[kParamCount] = {};  // every function's, by Signature::first_param
    PyObject* result_keys[kFnCount][kMaxResultKeys] = {};  // each keyed result's, in table order

    // Cached numbers: the kernel-scale grid, then small ints.
    PyObject* grid[6] = {};            // 0.5, 1.5, 2.5, 3.0, 3.5, 5.0
    PyObject* int0 = nullptr;
    PyObject* int1 = nullptr;
    PyObject* int3 = nullptr;
    PyObject* index_col0 = nullptr;    // (slice(None, None, None), 0)
    PyObject* kw_dtype = nullptr;      // ("dtype",)
    PyObject* kw_kernel = nullptr;     // ("kernel",)

    PyObject* type_type = nullptr;
    PyTypeObject* ndarray_type = nullptr;
    PyObject* numpy_types[15] = {};

    // What `np` and the module functions were when start-up finished. Fast
    // paths run only while the namespace still holds these very objects.
    PyObject* bound_np = nullptr;
    PyObject* bound_np_attr[kNameCount] = {};
    PyObject* bound_fn[kNameCount] = {};

    double best_alpha = 0.0;
};

extern State state;

inline PyObject* name(Name n) { return state.names[static_cast<int>(n)]; }

inline PyObject* param_name(const Signature& sig, int p) { return state.param_names[sig.first_param + p]; }

}  // namespace kr
