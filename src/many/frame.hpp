// Call frame of the batch functions: argument binding, scalar conversion, the
// `threads` option, the error boundary, and the kestrun functions that rows
// off the fused path go through.
#pragma once

#include <Python.h>

#include <cstdint>
#include <new>

#include "binding/ref.hpp"

namespace kr::many {

// The kestrun functions, taken from the module when kestrun_many starts, so
// that later changes of kestrun's namespace do not redirect them.
enum class Fn : int { ewma, ema2, tema3, halftrend, ema, range_size, range_filter, dalvorex_swing, count };
PyObject* kestrun_function(Fn fn);
const char* kestrun_name(Fn fn);

// np.nan as a C double, read at start-up.
double numpy_nan();

struct Signature {
    const char* name;          // bare function name, used in messages
    const char* const* params; // parameter names, in order
    int nparams;
    int required;
};

inline constexpr int kMaxParams = 6;

// The call's values by parameter (borrowed; null when left to its default)
// and the keyword-only `threads` (null when not given).
struct Bound {
    PyObject* obj[kMaxParams] = {};
    PyObject* threads = nullptr;
};

// Binds positional and keyword arguments; throws PyError.
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Bound& out);

// The scalar conversions kestrun applies to its integer and real parameters,
// so that every row sees the very value kestrun would see.
int to_int(PyObject* obj);
double to_double(PyObject* obj);

// Participants allowed by `threads`: None means every usable core; otherwise
// a positive int, at most the usable cores. ValueError for anything else.
int thread_limit(PyObject* threads);

// Calls kestrun's function on one row with the lock held. A failure is raised
// again as the same exception type with the message "row <i>: <message>"
// and the original exception as its cause; throws PyError then.
Ref call_for_row(Fn fn, std::int64_t row, PyObject* const* args, std::size_t nargs);

// The pending exception as one normalised instance (its traceback attached),
// taken out of the error indicator; and the way back in.
Ref take_exception();
void restore_exception(Ref exc);

// Runs `body` (returning Ref); turns a PyError or a C++ failure into NULL
// with the exception set.
template <class F>
PyObject* boundary(F&& body) noexcept {
    try {
        Ref result = body();
        return result.release();
    } catch (const PyError&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    return nullptr;
}

}  // namespace kr::many
