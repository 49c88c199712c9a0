// Strided element views: the only way kernels touch array memory.
//
// A view is a base pointer, an element count and a byte stride. The stride may
// be negative, zero or not a multiple of the element size, and the base need
// not be aligned, so every access goes through memcpy into a local; compilers
// turn that into a single (unaligned-safe) load or store.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kr {

template <class T>
struct Strided {
    using value_type = std::remove_const_t<T>;
    using byte_ptr = std::conditional_t<std::is_const_v<T>, const char*, char*>;

    byte_ptr base = nullptr;
    std::int64_t len = 0;
    std::int64_t stride = 0;  // bytes between consecutive elements

    value_type operator[](std::int64_t i) const {
        value_type v;
        std::memcpy(&v, base + i * stride, sizeof v);
        return v;
    }

    void store(std::int64_t i, value_type v) const
        requires(!std::is_const_v<T>)
    {
        std::memcpy(base + i * stride, &v, sizeof v);
    }

    // True when the elements can be addressed as a plain `value_type` array:
    // packed and aligned. An unaligned base (a view into a byte buffer at an
    // odd offset) must keep going through memcpy, since dereferencing a
    // misaligned `value_type*` is undefined and lets the compiler use aligned
    // vector loads.
    bool contiguous() const {
        return stride == std::int64_t(sizeof(value_type)) &&
               reinterpret_cast<std::uintptr_t>(base) % alignof(value_type) == 0;
    }

    // The same elements, read-only.
    Strided<const value_type> as_const() const { return {base, len, stride}; }
};

// Contiguous counterpart of Strided<T> with the same element interface: for
// a view that is contiguous(), plain loads and stores the compiler may
// vectorise and keep in registers.
template <class T>
struct Dense {
    using value_type = std::remove_const_t<T>;
    T* p;
    value_type operator[](std::int64_t i) const { return p[i]; }
    void store(std::int64_t i, value_type v) const
        requires(!std::is_const_v<T>)
    {
        p[i] = v;
    }
};

// The elements of a contiguous() view, as a Dense one.
template <class T>
Dense<T> dense_view(Strided<T> s) {
    return {reinterpret_cast<T*>(s.base)};
}

}  // namespace kr
