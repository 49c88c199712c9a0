// NumPy C API for every translation unit of kestrun_many; the table itself
// lives in the start-up file, which defines KM_NUMPY_API_OWNER first. The
// symbol differs from kestrun's: the two modules are separate shared objects.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL kestrun_many_ARRAY_API
#ifndef KM_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
