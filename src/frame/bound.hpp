// The typed values of one bound call, in parameter order, for structured
// bindings:
//
//     auto [x, period] = bind<Fn::ema>(args, nargs, kwnames);
//
// Each module's binder makes one from the shared binder's Converted values:
// ints and doubles are copied, every other value (an array parameter) is
// handed to the module's `bind_array(value, object, index)`.
#pragma once

#include <Python.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "frame/arguments.hpp"

namespace kr {

template <class... T>
struct TypeList {};

// A Scope that does nothing.
struct NoScope {
    template <class A>
    explicit constexpr NoScope(A) {}
};

template <class Scope, class... T>
class BoundArgs {
public:
    // `scope_arg` makes the Scope, which is made first and lives as long as
    // the values; `bind(Converted&)` binds and converts the arguments; then
    // the values are taken in parameter order.
    template <class ScopeArg, class Bind, class BindArray>
    BoundArgs(ScopeArg scope_arg, Bind&& bind, BindArray&& bind_array) : scope_(scope_arg) {
        static_assert(sizeof...(T) <= std::size_t(kMaxParams));
        Converted c;
        bind(c);
        take(c, bind_array, std::index_sequence_for<T...>{});
    }

    BoundArgs(const BoundArgs&) = delete;
    BoundArgs& operator=(const BoundArgs&) = delete;

    template <std::size_t I>
    auto& get() {
        return std::get<I>(values_);
    }

private:
    template <class B, std::size_t... I>
    void take(const Converted& c, B& bind_array, std::index_sequence<I...>) {
        (assign(std::get<I>(values_), c, I, bind_array), ...);
    }

    template <class V, class B>
    static void assign(V& v, const Converted& c, std::size_t p, B& bind_array) {
        if constexpr (std::is_same_v<V, int>) v = c.i[p];
        else if constexpr (std::is_same_v<V, double>) v = c.d[p];
        else bind_array(v, c.obj[p], p);
    }

    [[no_unique_address]] Scope scope_;
    std::tuple<T...> values_;
};

}  // namespace kr

template <class Scope, class... T>
struct std::tuple_size<kr::BoundArgs<Scope, T...>> : std::integral_constant<std::size_t, sizeof...(T)> {};

template <std::size_t I, class Scope, class... T>
struct std::tuple_element<I, kr::BoundArgs<Scope, T...>> {
    using type = std::tuple_element_t<I, std::tuple<T...>>;
};
