// range_filter(x, r): the range filter with its upper and lower bands, as the
// (n, 3) transpose of the stacked (upper, lower, filter) rows.
#include <cstdint>

#include "kestrun/frame/binder.hpp"
#include "kestrun/frame/module_globals.hpp"
#include "kestrun/frame/numpy_calls.hpp"
#include "kestrun/frame/traceback.hpp"
#include "kestrun/frame/typed_view.hpp"
#include "kestrun/table/functions.hpp"
#include "frame/numpy_api.hpp"
#include "kernels/range_filter_kernel.hpp"
#include "kernels/work.hpp"

namespace kr {
namespace {

// Blocks of some 0.2 ms between the checks for Ctrl-C.
constexpr std::int64_t kMainPassBlock = 1 << 17;

// The filter (range_filter_series); the main pass runs without the
// interpreter lock (it touches only the element buffers, all held by the
// caller's views).
void filter_rows(Strided<const double> x, Strided<const double> r, Strided<double> range_filt,
                 Strided<double> hi_band, Strided<double> lo_band, std::int64_t n) {
    const bool done = range_filter_series(x, range_filt, hi_band, lo_band, n, [&] {
        return run_blocks(n - 1, kMainPassBlock, double(n) * work::kRangeFilterPerRow,
                          [&](std::int64_t b0, std::int64_t b1) {
                              range_filter_main_rows(x, r, range_filt, hi_band, lo_band, b0 + 1, b1 + 1);
                              return true;
                          }) >= 0;
    });
    if (!done) fail();
}

// While np.zeros and np.vstack are the start-up objects, np.vstack of the
// three zero-initialised rows is a new C-contiguous (3, n) float64 array
// holding them; the filter is written straight into the rows of such an
// array and its transpose returned, the same view `.T` makes. x and r are
// only read through their buffers, so their type does not matter here.
Ref filter_into_stack(const View<const double, 1>& x, const View<const double, 1>& r, int n) {
    npy_intp dims[2] = {3, n};
    Ref stacked = check(PyArray_Empty(2, dims, PyArray_DescrFromType(NPY_DOUBLE), 0));
    auto* a = reinterpret_cast<PyArrayObject*>(stacked.get());
    char* base = static_cast<char*>(PyArray_DATA(a));
    const std::int64_t row = PyArray_STRIDE(a, 0);
    const std::int64_t col = PyArray_STRIDE(a, 1);
    Strided<double> hi_band{base, n, col}, lo_band{base + row, n, col}, range_filt{base + 2 * row, n, col};
    filter_rows(x.line(), r.line(), range_filt, hi_band, lo_band, n);
    return check(PyArray_Transpose(a, nullptr));
}

Ref filter_through_namespace(const View<const double, 1>& x, const View<const double, 1>& r, int n) {
    Local<double, 1> range_filt, hi_band, lo_band;
    range_filt.assign(np_new(Name::zeros, n, Name::float64));
    hi_band.assign(np_new(Name::zeros, n, Name::float64));
    lo_band.assign(np_new(Name::zeros, n, Name::float64));
    require_length(range_filt.size(), n, "range_filt", "elements of x");
    require_length(hi_band.size(), n, "hi_band", "elements of x");
    require_length(lo_band.size(), n, "lo_band", "elements of x");
    filter_rows(x.line(), r.line(), range_filt.line(), hi_band.line(), lo_band.line(), n);
    Ref np = global(Name::np);
    Ref vstack = getattr(np.get(), Name::vstack);
    Ref rows = check(PyTuple_Pack(3, hi_band.get(), lo_band.get(), range_filt.get()));
    Ref stacked = call(vstack.get(), {rows.get()});
    return getattr(stacked.get(), Name::T);
}

PyObject* range_filter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.range_filter", [&] {
        auto [x, r] = bind<Fn::range_filter>(args, nargs, kwnames);
        require_int32(x.shape(0), "len(x)");
        const int n = int(x.shape(0));
        if (r.shape(0) < n) {
            PyErr_Format(PyExc_ValueError,
                         "range_filter() needs r at least as long as x (len(r) = %lld, len(x) = %d)",
                         static_cast<long long>(r.shape(0)), n);
            fail();
        }
        if (fast_path_allowed<Fn::range_filter>())
            return filter_into_stack(x, r, n);
        return filter_through_namespace(x, r, n);
    });
}

}  // namespace

KR_METHOD(range_filter)

}  // namespace kr
