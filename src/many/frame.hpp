// Call frame of the batch functions: the typed binder over the function
// table (the shared binder of frame/arguments.hpp with the keyword-only
// `threads`), the error boundary, and the kestrun functions that rows off
// the fused path go through.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "frame/arguments.hpp"
#include "frame/boundary.hpp"
#include "frame/bound.hpp"
#include "frame/ref.hpp"
#include "kestrun/table/functions.hpp"
#include "many/rows.hpp"

namespace kr::many {

// The kestrun functions as bound when kestrun_many started.
PyObject* kestrun_function(Fn fn);
inline const char* kestrun_name(Fn fn) { return signature(fn).name; }

// True while everything kestrun.<fn> depends on is as it was when
// kestrun_many started: the module globals it and the functions it calls
// look up (kestrun's own functions and `np`) and each NumPy attribute they
// use. Only then does kestrun compute a row with the kernels the fused rows
// use; otherwise every row goes through kestrun.
bool namespace_as_imported(Fn fn);

// kestrun.<fn> as the module holds it now (a new reference; AttributeError
// when it holds none), which is what a loop of kestrun calls would call.
Ref current_kestrun_function(Fn fn);

// np.nan as a C double, read at start-up.
double numpy_nan();

// Called once by the module's start-up with `kestrun` imported: kestrun's
// functions, np.nan and the interned parameter names.
bool load_kestrun(PyObject* kestrun);

// The interned names of F's batch parameters, in order.
PyObject* const* batch_param_names(Fn fn);

// Participants allowed by `threads`: None means every usable core; otherwise
// an integer (anything operator.index takes), positive, capped at the usable
// cores. TypeError for an object operator.index refuses, ValueError for a
// value below 1.
int thread_limit(PyObject* threads);

// Calls `function` (kestrun's function `fn`) on one row with the lock held.
// A failure is raised again as the same exception type with the message
// "row <i>: <message>" and the original exception as its cause; throws
// PyError then.
Ref call_for_row(Fn fn, PyObject* function, std::int64_t row, PyObject* const* args, std::size_t nargs);

// Runs `body` (returning Ref) inside the shared error boundary
// (frame/boundary.hpp, which states the catch policy). A batch function adds
// no traceback entry of its own.
template <class F>
PyObject* boundary(F&& body) {
    return error_boundary(body, [](int) {});
}

// The bound arguments of one batch call of F: one value per parameter of F's
// row (Rows<E> for arrays, int or double for scalars), then the participants
// `threads` allows. Scalars are converted first, then `threads`, then the
// arrays are read, in parameter order.
template <class E, int ND>
using ParamRows = Rows<E>;
template <Fn F>
using BatchBound = BoundFor<F, ParamRows, NoScope, int>;

// auto [x, period, threads] = bind<Fn::ema>(args, nargs, kwnames);
template <Fn F>
BatchBound<F> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr const Signature& sig = signature(F);
    constexpr int count = BatchParams<F>::count;
    static_assert(sig.batch, "the function's row has NO_BATCH");
    static_assert(std::tuple_size_v<BatchBound<F>> == std::size_t(count));
    return BatchBound<F>(
        F,
        [&](Converted& c) {
            const Parameters params{sig.name,     BatchParams<F>::params, count, count - 1,
                                    sig.required, batch_param_names(F),   Messages::batch};
            bind_arguments(params, args, nargs, kwnames, c);
            c.i[count - 1] = thread_limit(c.obj[count - 1]);
        },
        [&](auto& rows, PyObject* obj, std::size_t p) { rows.read(obj, sig.name, sig.params[p].name); });
}

}  // namespace kr::many
