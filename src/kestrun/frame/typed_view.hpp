// Typed views of array buffers, and typed array locals.
//
// A view holds one buffer-protocol export of an array, validated for its
// dimension count and element type, and releases it when it goes out of
// scope. Viewing None gives the empty view (no data, shape 0).
#pragma once

#include <Python.h>

#include <cstdint>
#include <source_location>
#include <type_traits>
#include <utility>

#include "frame/buffer.hpp"
#include "frame/error_stash.hpp"
#include "frame/ref.hpp"
#include "kernels/buffer_format.hpp"
#include "kernels/strided.hpp"

namespace kr {

template <class T>
constexpr fmt::Elem elem_of() {
    using V = std::remove_const_t<T>;
    if constexpr (std::is_same_v<V, double>) return fmt::Elem::float64;
    else if constexpr (std::is_same_v<V, float>) return fmt::Elem::float32;
    else {
        static_assert(std::is_same_v<V, std::int32_t>);
        return fmt::Elem::int32;
    }
}

// TypeError "Argument '<param>' has incorrect type (...)" unless `obj` is an
// ndarray (or subclass), or None when `allow_none`.
void test_array_argument(PyObject* obj, const char* param, bool allow_none,
                         std::source_location loc = std::source_location::current());

bool is_ndarray(PyObject* obj);

// T is `const E` for read access and `E` for read and write access.
template <class T, int ND>
class View {
public:
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    void acquire(PyObject* obj, std::source_location loc = std::source_location::current()) {
        buffer_.release();
        if (obj == Py_None) return;
        if (!buffer_.acquire(obj, elem_of<T>(), ND, !std::is_const_v<T>)) fail(loc);
    }

    void release() { buffer_.release(); }

    bool empty() const { return !buffer_.held(); }
    std::int64_t shape(int d) const { return buffer_.held() ? buffer_.get().shape[d] : 0; }
    std::int64_t stride(int d) const { return buffer_.held() ? buffer_.get().strides[d] : 0; }

    using byte_ptr = std::conditional_t<std::is_const_v<T>, const char*, char*>;
    byte_ptr data() const { return static_cast<byte_ptr>(buffer_.get().buf); }

    // The elements along dimension 0 (the whole view when ND == 1).
    Strided<T> line() const { return {data(), shape(0), stride(0)}; }

    // Row `i` of a 2-D view, along dimension 1.
    Strided<T> row(std::int64_t i) const
        requires(ND == 2)
    {
        return {data() + i * stride(0), shape(1), stride(1)};
    }

private:
    Buffer buffer_;
};

// A local variable holding an array object and its view. Assigning checks
// that the value is an ndarray before viewing it.
template <class T, int ND>
class Local {
public:
    void assign(Ref value, std::source_location loc = std::source_location::current());

    PyObject* get() const { return obj_.get(); }
    Ref take() { view_.release(); return std::move(obj_); }
    const View<T, ND>& view() const { return view_; }
    std::int64_t size() const { return view_.shape(0); }
    Strided<T> line() const { return view_.line(); }

private:
    Ref obj_;
    View<T, ND> view_;
};

// ValueError "<what> has <have> elements, fewer than the <need> <of_what>"
// when an array obtained from a callee is too short for the loops over it.
void require_length(std::int64_t have, std::int64_t need, const char* what, const char* of_what,
                    std::source_location loc = std::source_location::current());

// TypeError "Cannot convert <type> to numpy.ndarray" unless `value` is an ndarray.
void require_ndarray_value(PyObject* value, std::source_location loc);

template <class T, int ND>
void Local<T, ND>::assign(Ref value, std::source_location loc) {
    view_.release();
    obj_.reset();
    require_ndarray_value(value.get(), loc);
    view_.acquire(value.get(), loc);
    obj_ = std::move(value);
}

}  // namespace kr
