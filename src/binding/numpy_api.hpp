// NumPy C API for every translation unit; the table itself lives in the
// start-up file, which defines KR_NUMPY_API_OWNER before including this.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL kestrun_ARRAY_API
#ifndef KR_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>
