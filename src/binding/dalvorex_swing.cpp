// dalvorex_swing(arr, swing_period, swing_multiplier): range_size and then
// range_filter over the same series, both found in the namespace.
#include "binding/binder.hpp"
#include "binding/module_globals.hpp"
#include "binding/traceback.hpp"
#include "binding/typed_view.hpp"
#include "binding/functions.hpp"

namespace kr {
namespace {

constexpr Param kSwingParams[] = {{Name::arr, Kind::array},
                                  {Name::swing_period, Kind::integer},
                                  {Name::swing_multiplier, Kind::real}};
constexpr Signature kSwing{"dalvorex_swing", kSwingParams, 3, 3};

PyObject* dalvorex_swing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.dalvorex_swing", [&] {
        Bound b;
        bind(kSwing, args, nargs, kwnames, b);
        View<const double, 1> arr;
        arr.acquire(b.obj[0]);
        // New objects from the converted values, not the caller's objects.
        Ref size_fn = global(Name::range_size);
        Ref period = py_int(b.i[1]);
        Ref multiplier = py_float(b.d[2]);
        Local<const double, 1> smrng;
        smrng.assign(call(size_fn.get(), {b.obj[0], period.get(), multiplier.get()}));
        Ref filter_fn = global(Name::range_filter);
        return call(filter_fn.get(), {b.obj[0], smrng.get()});
    });
}

}  // namespace

PyMethodDef dalvorex_swing_def = {
    "dalvorex_swing", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(dalvorex_swing)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace kr
