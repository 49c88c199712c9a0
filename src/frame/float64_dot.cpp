#include "frame/float64_dot.hpp"

#include "frame/numpy_api.hpp"

namespace kr {

DotFn float64_dot() {
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    DotFn dot = reinterpret_cast<DotFn>(PyDataType_GetArrFuncs(descr)->dotfunc);
    Py_DECREF(descr);
    return dot;
}

}  // namespace kr
