// Method definitions of the public functions, one per function source file.
// Weak while the areas are being built side by side: start-up binds only the
// functions linked in.
#pragma once

#include <Python.h>

namespace kr {

// Fast-call-with-keywords functions, bound into the namespace at start-up.
[[gnu::weak]] extern PyMethodDef ewma_def;
[[gnu::weak]] extern PyMethodDef ema2_def;
[[gnu::weak]] extern PyMethodDef tema3_def;
[[gnu::weak]] extern PyMethodDef halftrend_def;
[[gnu::weak]] extern PyMethodDef ema_def;
[[gnu::weak]] extern PyMethodDef range_size_def;
[[gnu::weak]] extern PyMethodDef range_filter_def;
[[gnu::weak]] extern PyMethodDef dalvorex_swing_def;

// The single-argument function of the module's method table.
[[gnu::weak]] PyObject* run_nwe(PyObject* self, PyObject* indata);

}  // namespace kr
