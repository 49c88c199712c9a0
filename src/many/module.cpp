// Start-up of kestrun_many: NumPy's C API, then kestrun, whose functions
// compute the rows that leave the fused path.
#define KM_NUMPY_API_OWNER
#include "many/numpy_api.hpp"

#include "many/functions.hpp"

namespace {

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "kestrun_many",
    "kestrun's functions over many symbols at once: one call for a 2-D array (one row per symbol) or a "
    "list of 1-D arrays, computed on the thread pool without the interpreter lock.",
    -1,
    kr::many::methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kestrun_many() {
    if (_import_array() < 0) return nullptr;
    PyObject* kestrun = PyImport_ImportModule("kestrun");
    if (!kestrun) return nullptr;
    const bool loaded = kr::many::load_kestrun(kestrun);
    Py_DECREF(kestrun);
    if (!loaded) return nullptr;
    return PyModule_Create(&kModule);
}
