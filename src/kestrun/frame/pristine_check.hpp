// A check, compiled in with KESTRUN_CHECK_PRISTINE (the sanitizer build
// turns it on), that each fast path's row lists every name its generic path
// looks up.
//
// Each call of a function that has a fast path is tracked while it runs.
// Every lookup of a module global (global()) and of an attribute of the
// module's current `np` (getattr()) is then checked against the row of that
// call and of each enclosing call that reached it directly from native code,
// with no Python frame in between: those are the lookups the fast path stands
// in for, so each must be in the row's pristine lists (`np` itself always is).
// A lookup missing from a list is a bug in the table: the process reports it
// on stderr and aborts.
#pragma once

#include <Python.h>

#include "kestrun/table/functions.hpp"

namespace kr {

#ifdef KESTRUN_CHECK_PRISTINE

class PristineScope {
public:
    explicit PristineScope(Fn fn);
    ~PristineScope();
    PristineScope(const PristineScope&) = delete;
    PristineScope& operator=(const PristineScope&) = delete;
};

void check_namespace_lookup(Name n);
void check_attribute_lookup(PyObject* obj, Name n);

#else

class PristineScope {
public:
    explicit constexpr PristineScope(Fn) {}
};

inline void check_namespace_lookup(Name) {}
inline void check_attribute_lookup(PyObject*, Name) {}

#endif

}  // namespace kr
