#pragma once

#include <Python.h>

namespace kr::many {
extern PyMethodDef methods[];
bool load_kestrun(PyObject* kestrun);
}  // namespace kr::many
