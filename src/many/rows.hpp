// One array argument of a batch call: a 2-D array (one row per symbol) or a
// list / tuple of 1-D arrays, read through the buffer protocol with the same
// element-type rules as kestrun.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "binding/ref.hpp"
#include "kernels/buffer_format.hpp"
#include "kernels/strided.hpp"

namespace kr::many {

enum class Form : unsigned char { two_d, sequence };

// A held buffer export, released on destruction.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();
    // Requests and validates; false (no error left set) when `obj` does not
    // give `ndim` dimensions of `elem`, with the reason in `error` when asked.
    bool acquire(PyObject* obj, fmt::Elem elem, int ndim, Ref* error = nullptr);
    const Py_buffer& get() const { return buf_; }

private:
    Py_buffer buf_{};
    bool held_ = false;
};

class RowsBase {
public:
    // Reads argument `param` of function `fname`; throws PyError when it is
    // neither form or, for a 2-D array, of the wrong kind. Entries of a
    // sequence that kestrun would refuse are kept as unusable rows.
    void read(PyObject* obj, const char* fname, const char* param, fmt::Elem elem);

    Form form() const { return form_; }
    std::int64_t count() const { return count_; }
    // Whether row i could be read as a 1-D array of the element type (every
    // row of a 2-D subclass counts as unusable: kestrun computes those).
    bool usable(std::int64_t i) const { return usable_[std::size_t(i)] != 0; }
    // Whether row i is an exact ndarray (not a subclass).
    bool exact(std::int64_t i) const { return exact_[std::size_t(i)] != 0; }
    std::int64_t length(std::int64_t i) const { return len_[std::size_t(i)]; }
    // The object kestrun is called with for row i (a[i], or the entry).
    Ref object(std::int64_t i) const;

protected:
    Strided<const char> bytes(std::int64_t i) const { return rows_[std::size_t(i)]; }

private:
    Form form_ = Form::two_d;
    PyObject* obj_ = nullptr;  // borrowed from the call
    std::int64_t count_ = 0;
    std::vector<Ref> items_;   // sequence form
    std::vector<std::unique_ptr<Buffer>> buffers_;
    std::vector<Strided<const char>> rows_;
    std::vector<std::int64_t> len_;
    std::vector<unsigned char> usable_, exact_;
};

template <class T>
class Rows : public RowsBase {
public:
    Strided<const T> row(std::int64_t i) const {
        const Strided<const char> b = bytes(i);
        return {b.base, b.len, b.stride};
    }
};

// Argument `b`'s rows must match `a`'s in form and count.
void same_shape(const RowsBase& a, const RowsBase& b, const char* fname, const char* pa, const char* pb);

}  // namespace kr::many
