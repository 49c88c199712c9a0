// Method definitions of the public functions, one per function source file.
#pragma once

#include <Python.h>

namespace kr {

// Fast-call-with-keywords functions, bound into the namespace at start-up.
extern PyMethodDef ewma_def;
extern PyMethodDef ema2_def;
extern PyMethodDef tema3_def;
extern PyMethodDef halftrend_def;
extern PyMethodDef ema_def;
extern PyMethodDef range_size_def;
extern PyMethodDef range_filter_def;
extern PyMethodDef dalvorex_swing_def;

// The single-argument function of the module's method table.
PyObject* run_nwe(PyObject* self, PyObject* indata);

}  // namespace kr
