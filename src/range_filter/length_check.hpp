// Guards for arrays a function body receives from the namespace: a rebound
// `np.empty`/`np.zeros` (or module function) may hand back an array shorter
// than the loops that write through its view expect.
#pragma once

#include <Python.h>

#include <cstdint>
#include <source_location>

#include "call_frame/ref.hpp"

namespace kr {

// ValueError "<what> has <got> elements, <need> needed" when got < need.
inline void require_length(std::int64_t got, std::int64_t need, const char* what,
                           std::source_location loc = std::source_location::current()) {
    if (got >= need) return;
    PyErr_Format(PyExc_ValueError, "%s has %lld elements, %lld needed", what,
                 static_cast<long long>(got), static_cast<long long>(need));
    fail(loc);
}

}  // namespace kr
