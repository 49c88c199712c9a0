// One array argument of a batch call: a 2-D array (one row per symbol) or a
// list / tuple of 1-D arrays, read through the buffer protocol with the same
// element-type rules as kestrun.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "frame/buffer.hpp"
#include "frame/ref.hpp"
#include "kestrun/table/functions.hpp"
#include "kernels/buffer_format.hpp"
#include "kernels/strided.hpp"

namespace kr::many {

enum class Form : unsigned char { two_d, sequence };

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
    // Whether kestrun (as imported) refuses row i whatever the other
    // arguments: an entry of a sequence that is no 1-D array of the type.
    bool refused(std::int64_t i) const { return form_ == Form::sequence && !usable(i); }
    // The bars of every row of the 2-D form, also when it has no rows.
    std::int64_t bars() const { return bars_; }
    std::int64_t length(std::int64_t i) const { return len_[std::size_t(i)]; }
    // The object kestrun is called with for row i (a[i], or the entry).
    Ref object(std::int64_t i) const;

protected:
    Strided<const char> bytes(std::int64_t i) const { return rows_[std::size_t(i)]; }

private:
    Form form_ = Form::two_d;
    PyObject* obj_ = nullptr;  // borrowed from the call
    std::int64_t count_ = 0;
    std::int64_t bars_ = 0;
    std::vector<Ref> items_;   // sequence form
    std::vector<std::unique_ptr<Buffer>> buffers_;
    std::vector<Strided<const char>> rows_;
    std::vector<std::int64_t> len_;
    std::vector<unsigned char> usable_, exact_;
};

template <class T>
class Rows : public RowsBase {
public:
    static constexpr fmt::Elem kElem = std::is_same_v<T, float> ? fmt::Elem::float32 : fmt::Elem::float64;
    void read(PyObject* obj, const char* fname, const char* param) { RowsBase::read(obj, fname, param, kElem); }

    Strided<const T> row(std::int64_t i) const {
        const Strided<const char> b = bytes(i);
        return {b.base, b.len, b.stride};
    }
};

// Argument `b`'s rows (parameter `pb` of `sig`) must match `a`'s (parameter
// `pa`) in form and count.
void same_shape(const RowsBase& a, const RowsBase& b, const Signature& sig, int pa, int pb);

}  // namespace kr::many
