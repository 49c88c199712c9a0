// NumPy C API for every translation unit of a native module. Each module is
// its own shared object with hidden symbols, so both use the same table
// name; the table itself lives in the module's start-up file, which defines
// KR_NUMPY_API_OWNER before including this.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL kestrun_ARRAY_API
#ifndef KR_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>
