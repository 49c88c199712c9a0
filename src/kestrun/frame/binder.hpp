// Argument binding for the public functions, driven by their rows in the
// function table:
//
//     auto [x, period] = bind<Fn::ema>(args, nargs, kwnames);
//
// binds the call's arguments to the row's parameters, converts the scalars,
// type-tests the arrays and then views each array with the row's element
// type and dimension count, in that order, and hands back one typed value per
// parameter: an ArrayArg (a View that also knows the caller's object) for
// arrays, an int or a double for scalars.
#pragma once

#include <Python.h>

#include <cstddef>
#include <source_location>
#include <tuple>
#include <utility>

#include "kestrun/table/functions.hpp"
#include "kestrun/frame/pristine_check.hpp"
#include "frame/arguments.hpp"
#include "frame/bound.hpp"
#include "frame/scalars.hpp"
#include "kestrun/frame/state.hpp"
#include "kestrun/frame/typed_view.hpp"

namespace kr {

// An array argument: the view of its buffer and the object it came from
// (borrowed from the call).
template <class T, int ND>
class ArrayArg : public View<T, ND> {
public:
    PyObject* obj() const { return obj_; }
    void bind(PyObject* o, std::source_location loc) {
        obj_ = o;
        this->acquire(o, loc);
    }

private:
    PyObject* obj_ = nullptr;
};

// Binds a fast call's arguments to `sig`, converts the scalars and
// type-tests the arrays, in that order. Throws PyError with the Python error
// set.
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Converted& out);

// The same for the single argument of a METH_O function.
void bind_argument(const Signature& sig, PyObject* arg, Converted& out);

// The bound arguments of a call of F: its values, and the pristine-list
// check's scope (a no-op unless that check is compiled in).
template <class E, int ND>
using ArrayParamView = ArrayArg<const E, ND>;
template <Fn F>
using Bound = BoundFor<F, ArrayParamView, PristineScope>;

// Binds the call to F's row. A failing view is reported at the line of the
// call of bind in the body.
template <Fn F>
Bound<F> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              std::source_location loc = std::source_location::current()) {
    static_assert(signature(F).convention == Convention::fastcall);
    static_assert(std::tuple_size_v<Bound<F>> == std::size_t(signature(F).nparams));
    return Bound<F>(
        F, [&](Converted& c) { bind_arguments(signature(F), args, nargs, kwnames, c); },
        [&](auto& array, PyObject* obj, std::size_t) { array.bind(obj, loc); });
}

template <Fn F>
Bound<F> bind(PyObject* arg, std::source_location loc = std::source_location::current()) {
    static_assert(signature(F).convention == Convention::single_arg);
    static_assert(std::tuple_size_v<Bound<F>> == std::size_t(signature(F).nparams));
    return Bound<F>(
        F, [&](Converted& c) { bind_argument(signature(F), arg, c); },
        [&](auto& array, PyObject* obj, std::size_t) { array.bind(obj, loc); });
}

}  // namespace kr
