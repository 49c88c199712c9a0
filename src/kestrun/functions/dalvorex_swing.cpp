// dalvorex_swing(arr, swing_period, swing_multiplier): range_size and then
// range_filter over the same series, both found in the namespace.
#include "kestrun/frame/binder.hpp"
#include "kestrun/frame/module_globals.hpp"
#include "kestrun/frame/traceback.hpp"
#include "kestrun/frame/typed_view.hpp"
#include "kestrun/table/functions.hpp"

namespace kr {
namespace {

PyObject* dalvorex_swing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.dalvorex_swing", [&] {
        auto [arr, swing_period, swing_multiplier] = bind<Fn::dalvorex_swing>(args, nargs, kwnames);
        // New objects from the converted values, not the caller's objects.
        Ref size_fn = global(Name::range_size);
        Ref period = py_int(swing_period);
        Ref multiplier = py_float(swing_multiplier);
        Local<const double, 1> smrng;
        smrng.assign(call(size_fn.get(), {arr.obj(), period.get(), multiplier.get()}));
        Ref filter_fn = global(Name::range_filter);
        return call(filter_fn.get(), {arr.obj(), smrng.get()});
    });
}

}  // namespace

KR_METHOD(dalvorex_swing)

}  // namespace kr
