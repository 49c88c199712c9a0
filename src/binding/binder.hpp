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

#include "binding/functions.hpp"
#include "binding/pristine_check.hpp"
#include "binding/scalars.hpp"
#include "binding/state.hpp"
#include "binding/typed_view.hpp"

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

// The arguments of one call by parameter index: the object (borrowed) for
// arrays, the converted value for integers and reals.
struct Converted {
    PyObject* obj[kMaxParams] = {};
    int i[kMaxParams] = {};
    double d[kMaxParams] = {};
};

// Binds a fast call's arguments to `sig`, converts the scalars and
// type-tests the arrays, in that order. Throws PyError with the Python error
// set.
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Converted& out);

// The same for the single argument of a METH_O function.
void bind_argument(const Signature& sig, PyObject* arg, Converted& out);

template <class... T>
struct TypeList {};

// The C++ type of each parameter of function F.
template <Fn F>
struct ArgTypes;

#define ARRAY(n, elem, ndim) ArrayArg<const elem, ndim>
#define ARRAY_OR_NONE(n, elem, ndim) ArrayArg<const elem, ndim>
#define INT(n) int
#define INT_OR(n, d) int
#define REAL(n) double
#define REAL_OR(n, d) double
#define PARAMS(...) __VA_ARGS__
#define FUNCTION(fn, conv, params, fast, stub) \
    template <>                                \
    struct ArgTypes<Fn::fn> {                  \
        using type = TypeList<params>;         \
    };
#include "binding/functions.def"
#undef FUNCTION
#undef PARAMS
#undef ARRAY
#undef ARRAY_OR_NONE
#undef INT
#undef INT_OR
#undef REAL
#undef REAL_OR

template <Fn F, class Types = typename ArgTypes<F>::type>
class Bound;

template <Fn F, class... T>
class Bound<F, TypeList<T...>> {
public:
    static constexpr const Signature& sig = signature(F);
    static_assert(sizeof...(T) == std::size_t(sig.nparams) && sig.nparams <= kMaxParams);

    Bound(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::source_location loc) {
        Converted c;
        bind_arguments(sig, args, nargs, kwnames, c);
        take(c, loc, std::index_sequence_for<T...>{});
    }

    Bound(PyObject* arg, std::source_location loc) {
        Converted c;
        bind_argument(sig, arg, c);
        take(c, loc, std::index_sequence_for<T...>{});
    }

    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    template <std::size_t I>
    auto& get() {
        return std::get<I>(values_);
    }

private:
    template <std::size_t... I>
    void take(const Converted& c, std::source_location loc, std::index_sequence<I...>) {
        (assign(std::get<I>(values_), c, I, loc), ...);
    }

    template <class E, int ND>
    static void assign(ArrayArg<E, ND>& a, const Converted& c, std::size_t p, std::source_location loc) {
        a.bind(c.obj[p], loc);
    }
    static void assign(int& v, const Converted& c, std::size_t p, std::source_location) { v = c.i[p]; }
    static void assign(double& v, const Converted& c, std::size_t p, std::source_location) { v = c.d[p]; }

    PristineScope scope_{F};  // no-op unless the pristine-list check is compiled in
    std::tuple<T...> values_;
};

// A failing view is reported at the line of the call of bind in the body.
template <Fn F>
Bound<F> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              std::source_location loc = std::source_location::current()) {
    static_assert(signature(F).convention == Convention::fastcall);
    return Bound<F>(args, nargs, kwnames, loc);
}

template <Fn F>
Bound<F> bind(PyObject* arg, std::source_location loc = std::source_location::current()) {
    static_assert(signature(F).convention == Convention::single_arg);
    return Bound<F>(arg, loc);
}

}  // namespace kr

template <kr::Fn F, class... T>
struct std::tuple_size<kr::Bound<F, kr::TypeList<T...>>> : std::integral_constant<std::size_t, sizeof...(T)> {};

template <std::size_t I, kr::Fn F, class... T>
struct std::tuple_element<I, kr::Bound<F, kr::TypeList<T...>>> {
    using type = std::tuple_element_t<I, std::tuple<T...>>;
};
