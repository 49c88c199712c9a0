// tema3(source, length): 3 * (ema1 - ema2_) + ema3 over three nested ema2.
//
// Generic path: three calls of the module's `ema2` looked up by name, each
// result validated as a float32 vector, and the combination through the
// number protocol (so NumPy rounds each operation to float32 on its own).
// Fused path: while `ema2`, `ewma` and the NumPy functions `ewma` uses are
// the objects bound at start-up and `source` is an exact ndarray, those calls
// could only produce E(s), E(E(s)), E(E(E(s))) and NumPy's float32
// combination; the fused kernel computes exactly that in one pass, without
// the three intermediate arrays.
#include <algorithm>

#include "kernels/ewma_kernel.hpp"
#include "kernels/tema3_kernel.hpp"
#include "kernels/work.hpp"
#include "kestrun/frame/binder.hpp"
#include "kestrun/frame/module_globals.hpp"
#include "kestrun/frame/numpy_calls.hpp"
#include "kestrun/frame/traceback.hpp"
#include "kestrun/frame/typed_view.hpp"
#include "kestrun/table/functions.hpp"

namespace kr {
namespace {

bool fused_path_applies(PyObject* source) {
    return Py_TYPE(source) == state.ndarray_type && fast_path_allowed<Fn::tema3>();
}

// Blocks of some 0.2 ms between the checks for Ctrl-C.
constexpr std::int64_t kTema3Block = 1 << 17;

// The fused result, or an empty Ref when an element would make NumPy's
// combination report a floating-point condition (the generic path then
// produces the same values together with NumPy's own warnings, once the lock
// is held again).
Ref tema3_fast(const View<const float, 1>& source, double length) {
    Local<float, 1> out;
    const std::int64_t n = source.shape(0);
    out.assign(np_new(Name::empty, n, Name::float32));
    if (n < 1) return out.take();
    float* dst = reinterpret_cast<float*>(out.line().base);
    const Strided<const float> in = source.line();
    Tema3Streams<1> streams(&in, ema2_weight(length));
    const int done = run_blocks(n, kTema3Block, double(n) * work::kTema3PerElement,
                                [&](std::int64_t b0, std::int64_t b1) {
                                    for (std::int64_t s0 = b0; s0 < b1; s0 += kTema3EventBlock) {
                                        const std::int64_t s1 = std::min(s0 + kTema3EventBlock, b1);
                                        float* at = dst + s0;
                                        streams.produce(&at, s0, s1);
                                        if (streams.event()) return false;
                                    }
                                    return true;
                                });
    if (done < 0) fail();
    if (done == 0) return Ref();
    return out.take();
}

Ref call_ema2(PyObject* arg, double length) {
    Ref fn = global(Name::ema2);
    Ref len = py_float(length);
    return call(fn.get(), {arg, len.get()});
}

PyObject* tema3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.tema3", [&] {
        auto [source, length] = bind<Fn::tema3>(args, nargs, kwnames);

        if (fused_path_applies(source.obj())) {
            if (Ref r = tema3_fast(source, length)) return r;
        }

        Local<const float, 1> ema1;
        ema1.assign(call_ema2(source.obj(), length));
        Local<const float, 1> ema2_;
        ema2_.assign(call_ema2(ema1.get(), length));
        Local<const float, 1> ema3;
        ema3.assign(call_ema2(ema2_.get(), length));

        Ref d = check(PyNumber_Subtract(ema1.get(), ema2_.get()));
        Ref m = check(PyNumber_Multiply(state.int3, d.get()));
        return check(PyNumber_Add(m.get(), ema3.get()));
    });
}

}  // namespace

KR_METHOD(tema3)

}  // namespace kr
