/*
 * Creates one-dimensional arrays by one of two routes. When the pristine test passes, the C API
 * builds the array directly; otherwise the constructor and dtype are looked up and called as
 * Python code would do it.
 */
#include "kestrun/frame/numpy_calls.hpp"

#include "frame/numpy_api.hpp"

namespace kr {

// np_new's own fast path tests these; start-up must have taken their snapshot.
static_assert(kPristineNumpy.contains(Name::empty) && kPristineNumpy.contains(Name::zeros) &&
                  kPristineNumpy.contains(Name::float32) && kPristineNumpy.contains(Name::float64) &&
                  kPristineNumpy.contains(Name::int32),
              "a fast path must list each array constructor and dtype np_new uses");

static int typenum_of(Name dtype) {
    switch (dtype) {
        case Name::float32: return NPY_FLOAT32;
        case Name::float64: return NPY_FLOAT64;
        default: return NPY_INT32;
    }
}

Ref np_new(Name fn, std::int64_t n, Name dtype, Loc loc) {
    // A negative length takes the Python-level call, so NumPy raises its own error for it.
    if (n >= 0 && numpy_is_pristine({fn, dtype})) {
        npy_intp dims[1] = {static_cast<npy_intp>(n)};
        // PyArray_Zeros and PyArray_Empty steal this reference, so it is not released here.
        PyArray_Descr* descr = PyArray_DescrFromType(typenum_of(dtype));
        PyObject* a = fn == Name::zeros ? PyArray_Zeros(1, dims, descr, 0)
                                        : PyArray_Empty(1, dims, descr, 0);
        return check(a, loc);
    }
    Ref np = global(Name::np, loc);
    Ref f = getattr(np.get(), fn, loc);
    // Looking up fn can run code that rebinds np, so the dtype needs a fresh lookup.
    Ref np2 = global(Name::np, loc);
    Ref dt = getattr(np2.get(), dtype, loc);
    Ref len = py_int(n, loc);
    return call(f.get(), {len.get(), dt.get()}, state.kw_dtype, loc);
}

}  // namespace kr
