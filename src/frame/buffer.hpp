// The one buffer check: a buffer-protocol export of an array, validated for
// its dimension count and element type, and released on destruction.
#pragma once

#include <Python.h>

#include <string>

#include "kernels/buffer_format.hpp"

namespace kr {

// Why a buffer was refused.
enum class Refusal : unsigned char {
    none,
    export_failed,  // the object gave no buffer: its Python error is set
    ndim,           // another number of dimensions: Buffer::ndim_seen()
    element,        // another element type: the reason text
};

class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    // Requests `obj`'s buffer (writable when asked) and checks that it has
    // `ndim` dimensions of `elem`. On a refusal the export is released; for
    // `element` the reason is stored in `why` when given.
    Refusal request(PyObject* obj, fmt::Elem elem, int ndim, bool writable, std::string* why = nullptr);

    // The same, with every refusal turned into a Python error (ValueError
    // "Buffer has wrong number of dimensions (expected 1, got 2)" or the
    // element-type reason). False on failure.
    bool acquire(PyObject* obj, fmt::Elem elem, int ndim, bool writable);

    // Gives the export back. Skips the interpreter on a thread that
    // finalisation is ending without the lock (see gil.hpp), and leaves a
    // pending exception alone.
    void release();

    bool held() const { return held_; }
    int ndim_seen() const { return ndim_seen_; }
    const Py_buffer& get() const { return buf_; }

private:
    Py_buffer buf_{};
    bool held_ = false;
    int ndim_seen_ = 0;
};

}  // namespace kr
