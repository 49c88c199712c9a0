// Looking up module globals at call time and calling Python objects.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <source_location>

#include "kestrun/table/functions.hpp"
#include "frame/ref.hpp"
#include "kestrun/frame/state.hpp"

namespace kr {

using Loc = std::source_location;

// The module dictionary first, then builtins; NameError when in neither.
Ref global(Name n, Loc loc = Loc::current());

Ref getattr(PyObject* obj, Name n, Loc loc = Loc::current());

// Positional call; `kwnames` (a tuple of names) takes the last values.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr,
         Loc loc = Loc::current());

Ref py_int(std::int64_t v, Loc loc = Loc::current());
Ref py_float(double v, Loc loc = Loc::current());

// True while the module global `fn` is still the function bound at start-up.
bool is_bound_function(Name fn);

// True while the module global `np` is the numpy module seen at start-up and
// each named numpy attribute is still the object it was then.
bool numpy_is_pristine(const Name* begin, const Name* end);
inline bool numpy_is_pristine(std::initializer_list<Name> attrs) {
    return numpy_is_pristine(attrs.begin(), attrs.end());
}

// True while everything function F's fast path needs (its row's pristine
// lists) is as it was at start-up.
template <Fn F>
bool fast_path_allowed() {
    constexpr const Signature& sig = signature(F);
    static_assert(sig.has_fast_path, "the function's row has NO_FAST_PATH");
    for (Name f : sig.pristine_functions)
        if (!is_bound_function(f)) return false;
    return numpy_is_pristine(sig.pristine_numpy.begin(), sig.pristine_numpy.end());
}

// OverflowError "<what> does not fit in 32 bits" style guard for lengths the
// functions compute in 32-bit arithmetic.
void require_int32(std::int64_t v, const char* what, Loc loc = Loc::current());

}  // namespace kr
