/*
 * Keeps a per-thread stack of running calls and tests lookups against the rows of the calls on it.
 * PristineScope pushes an entry when arguments are bound and pops it on destruction, so scopes
 * must end in reverse order of their creation. The two lookup checks walk the stack from the
 * innermost call outwards and abort on a name that a fast-path row lacks.
 */
#include "kestrun/frame/pristine_check.hpp"

#ifdef KESTRUN_CHECK_PRISTINE

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kestrun/frame/state.hpp"

namespace kr {
namespace {

struct ActiveCall {
    Fn fn;
    const void* python_frame;  // identity only: the frame the call was made from
    bool from_native;          // made by the enclosing call without Python in between
};

thread_local std::vector<ActiveCall> active_calls;

const void* current_python_frame() {
    PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
    // The frame outlives the call made from it; only its address is kept.
    Py_XDECREF(frame);
    return frame;
}

[[noreturn]] void report(Fn fn, const char* what, Name n) {
    std::fprintf(stderr,
                 "kestrun: the generic path of %s looks up %s '%s', which its fast-path row in "
                 "functions.def does not list\n",
                 signature(fn).name, what, PyUnicode_AsUTF8(name(n)));
    std::abort();
}

template <class Allowed>
void check_enclosing(Allowed allowed, const char* what, Name n) {
    // A call entered from Python is still tested itself, but the walk stops there, since its
    // callers reached it through Python code.
    for (auto it = active_calls.rbegin(); it != active_calls.rend(); ++it) {
        const Signature& sig = signature(it->fn);
        if (sig.has_fast_path && !allowed(sig)) report(it->fn, what, n);
        if (!it->from_native) break;
    }
}

}  // namespace

PristineScope::PristineScope(Fn fn) {
    const void* frame = current_python_frame();
    // Native calls push no Python frame, so an unchanged frame address means the enclosing call
    // made this one directly.
    const bool from_native = !active_calls.empty() && active_calls.back().python_frame == frame;
    active_calls.push_back({fn, frame, from_native});
}

PristineScope::~PristineScope() { active_calls.pop_back(); }

void check_namespace_lookup(Name n) {
    check_enclosing(
        [n](const Signature& sig) { return n == Name::np || sig.pristine_functions.contains(n); },
        "the module global", n);
}

void check_attribute_lookup(PyObject* obj, Name n) {
    if (!state.module_dict || active_calls.empty()) return;
    PyObject* np = PyDict_GetItemWithError(state.module_dict, name(Name::np));
    // Attributes of objects other than the current np are not covered by the rows.
    if (!np || obj != np) return;
    check_enclosing([n](const Signature& sig) { return sig.pristine_numpy.contains(n); },
                    "the NumPy attribute", n);
}

}  // namespace kr

#endif
