// The pending Python exception, set aside and put back.
#pragma once

#include <Python.h>

#include <cstdint>
#include <source_location>

#include "frame/ref.hpp"

namespace kr {

// Sets the pending exception aside for the guard's lifetime (for cleanup
// that may call into the interpreter) and restores it afterwards.
class ErrorStash {
public:
#if PY_VERSION_HEX >= 0x030C0000
    ErrorStash() : exc_(PyErr_GetRaisedException()) {}
    ~ErrorStash() { PyErr_SetRaisedException(exc_); }
#else
    ErrorStash() { PyErr_Fetch(&type_, &value_, &tb_); }
    ~ErrorStash() { PyErr_Restore(type_, value_, tb_); }
#endif
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_;
#else
    PyObject *type_, *value_, *tb_;
#endif
};

// The pending exception as one normalised instance (its traceback attached),
// taken out of the error indicator; empty when none is set.
Ref take_exception();

// Sets `exc` (an exception instance) as the pending exception.
void restore_exception(Ref exc);

// Raises the pending exception again as the failure of row `row` of a batch
// call or a live update: the same type, "row <row>: " in front of its
// message, the original as its cause. KeyboardInterrupt, SystemExit and the
// like are about the call, not the row, and go on unchanged, as does a type
// that cannot be built from one message. Throws PyError for the caller's
// statement.
[[noreturn]] void raise_for_row(std::int64_t row, std::source_location loc = std::source_location::current());

}  // namespace kr
