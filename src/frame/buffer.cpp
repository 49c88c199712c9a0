/*
 * Takes a buffer export and keeps it only if its dimension count and element type match. acquire()
 * runs request() and turns each refusal into a Python error, while release() ends a kept export
 * and also runs before every new request.
 */
#include "frame/buffer.hpp"

#include "frame/error_stash.hpp"
#include "frame/gil.hpp"

namespace kr {

Refusal Buffer::request(PyObject* obj, fmt::Elem elem, int ndim, bool writable, std::string* why) {
    release();
    const int flags = PyBUF_FORMAT | PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &buf_, flags) < 0) return Refusal::export_failed;
    Refusal refusal = Refusal::none;
    if (buf_.ndim != ndim) {
        ndim_seen_ = buf_.ndim;
        refusal = Refusal::ndim;
    } else if (fmt::Check c = fmt::check_format(buf_.format, elem); !c.ok()) {
        if (why) *why = c.error;
        refusal = Refusal::element;
    } else if (std::string e = fmt::item_size_error(buf_.itemsize, elem); !e.empty()) {
        if (why) *why = e;
        refusal = Refusal::element;
    }
    // held_ is still false here, so release() would skip this export; it has to be given back
    // directly.
    if (refusal != Refusal::none) {
        PyBuffer_Release(&buf_);
        return refusal;
    }
    held_ = true;
    return Refusal::none;
}

bool Buffer::acquire(PyObject* obj, fmt::Elem elem, int ndim, bool writable) {
    std::string why;
    switch (request(obj, elem, ndim, writable, &why)) {
    case Refusal::none:
        return true;
    case Refusal::export_failed:
        return false;
    case Refusal::ndim:
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                     ndim_seen_);
        return false;
    case Refusal::element:
        // If decoding itself fails, its own error stays set, so false still comes with an
        // exception.
        if (PyObject* text = PyUnicode_DecodeUTF8(why.data(), Py_ssize_t(why.size()), "replace")) {
            PyErr_SetObject(PyExc_ValueError, text);
            Py_DECREF(text);
        }
        return false;
    }
    return false;
}

void Buffer::release() {
    if (!held_) return;
    // Cleared first, so a second call returns at once and the export is never released twice.
    held_ = false;
    if (!python_usable_here()) return;  // a thread ended by finalisation
    ErrorStash stash;
    PyBuffer_Release(&buf_);
}

}  // namespace kr
