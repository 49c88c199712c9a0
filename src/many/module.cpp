// Start-up of kestrun_many: NumPy's C API, then kestrun, whose functions
// compute the rows that leave the fused path.
#define KR_NUMPY_API_OWNER
#include "many/numpy_api.hpp"

#include "many/frame.hpp"
#include "many/functions.hpp"

#include <cstdlib>
#include <cstring>

#include "many/row_kernels.hpp"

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

// The lock-step kernels: the widest instruction set this processor runs,
// unless KESTRUN_MANY_SIMD names one ("none": every row alone). A name this
// processor cannot run, or no such name, fails the import.
bool choose_lanes() {
    namespace lanes = kr::lanes;
    const char* want = std::getenv("KESTRUN_MANY_SIMD");
    if (!want || !*want) {
        kr::many::lane_table = &lanes::table(lanes::widest());
        return true;
    }
    if (std::strcmp(want, "none") == 0) {
        kr::many::lane_table = nullptr;
        return true;
    }
    lanes::Isa isa;
    if (!lanes::parse(want, &isa)) {
        PyErr_Format(PyExc_ImportError,
                     "KESTRUN_MANY_SIMD=%s: expected one of none, sse2, avx2, avx512", want);
        return false;
    }
    if (!lanes::supported(isa)) {
        PyErr_Format(PyExc_ImportError, "KESTRUN_MANY_SIMD=%s: this processor does not run %s", want, want);
        return false;
    }
    kr::many::lane_table = &lanes::table(isa);
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kestrun_many() {
    if (_import_array() < 0) return nullptr;
    if (!choose_lanes()) return nullptr;
    PyObject* kestrun = PyImport_ImportModule("kestrun");
    if (!kestrun) return nullptr;
    const bool loaded = kr::many::load_kestrun(kestrun);
    Py_DECREF(kestrun);
    if (!loaded || !kr::many::describe_methods()) return nullptr;
    return PyModule_Create(&kModule);
}
