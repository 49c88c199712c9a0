/*
 * Turns one array argument of a batch call into a base pointer, length and byte stride for each
 * row, so that rows can be read without going back to Python objects. A 2-D array is exported once
 * and cut into rows, and a failed export raises at once. A list or tuple is exported entry by
 * entry, and a refused entry only marks its row unusable. `read` has to run first, since `object`
 * and `same_shape` work from the form, count and entries it stores.
 */
#include "many/rows.hpp"

#include <string>

#include "frame/error_stash.hpp"
#include "many/numpy_api.hpp"

namespace kr::many {

namespace {

// Requests and checks `obj`'s buffer as kestrun would; false (no error left
// set) when it does not give `ndim` dimensions of `elem`, with the reason in
// `error` when asked.
bool request(Buffer& buf, PyObject* obj, fmt::Elem elem, int ndim, Ref* error = nullptr) {
    std::string why;
    switch (buf.request(obj, elem, ndim, false, &why)) {
    case Refusal::none:
        return true;
    case Refusal::export_failed:
        if (error) {
            Ref exc = take_exception();
            *error = Ref::steal(exc ? PyObject_Str(exc.get()) : nullptr);
        }
        // With no `error` to fill, the export's exception may still be set here, and PyObject_Str
        // can itself raise. Callers carry on after false, so neither may stay pending.
        PyErr_Clear();
        return false;
    case Refusal::ndim:
        why = "expected " + std::to_string(ndim) + " dimensions, got " + std::to_string(buf.ndim_seen());
        break;
    case Refusal::element:
        break;
    }
    if (error) {
        *error = Ref::steal(PyUnicode_DecodeUTF8(why.data(), Py_ssize_t(why.size()), "replace"));
        PyErr_Clear();
    }
    return false;
}

}  // namespace

// Call it once per object: `items_` and, for a 2-D array, `buffers_` are appended to, not cleared.
void RowsBase::read(PyObject* obj, const char* fname, const char* param, fmt::Elem elem) {
    obj_ = obj;
    if (PyArray_Check(obj)) {
        form_ = Form::two_d;
        auto buf = std::make_unique<Buffer>();
        Ref why;
        if (!request(*buf, obj, elem, 2, &why)) {
            // `why` is null when its text could not be built; None then stands in, as %S needs a
            // real object.
            PyErr_Format(PyExc_ValueError,
                         "%s() argument '%s': %S; it must be a 2-D array of %s (one row per symbol) or a "
                         "list or tuple of 1-D arrays",
                         fname, param, why ? why.get() : Py_None, fmt::type_info(elem).name);
            fail();
        }
        const Py_buffer& b = buf->get();
        count_ = b.shape[0];
        bars_ = b.shape[1];
        // The rows of a subclass are whatever its indexing makes of them
        // (np.matrix keeps two dimensions): kestrun gets every one of them.
        const bool exact = Py_IS_TYPE(obj, &PyArray_Type);
        rows_.resize(std::size_t(count_));
        len_.assign(std::size_t(count_), b.shape[1]);
        usable_.assign(std::size_t(count_), exact);
        exact_.assign(std::size_t(count_), exact);
        const char* base = static_cast<const char*>(b.buf);
        // Strides count bytes, hence the char base. A C-ordered 3 x 4 float64 array has strides 32
        // and 8, so row 2 starts at byte 64 and its bars lie 8 bytes apart.
        for (std::int64_t i = 0; i < count_; ++i)
            rows_[std::size_t(i)] = {base + i * b.strides[0], b.shape[1], b.strides[1]};
        // The row pointers lead into this export, so it must live as long as they do.
        buffers_.push_back(std::move(buf));
        return;
    }
    if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument '%s' must be a 2-D numpy.ndarray or a list or tuple of 1-D "
                     "numpy.ndarray, not %.200s",
                     fname, param, Py_TYPE(obj)->tp_name);
        fail();
    }
    form_ = Form::sequence;
    // A list may change while the lock is released: keep the entries.
    Ref fast = check(PySequence_Fast(obj, "expected a sequence"));
    count_ = PySequence_Fast_GET_SIZE(fast.get());
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    items_.reserve(std::size_t(count_));
    rows_.resize(std::size_t(count_));
    // Every row starts out unusable with length 0, so an entry skipped below keeps its index and
    // `count_` still covers it.
    len_.assign(std::size_t(count_), 0);
    usable_.assign(std::size_t(count_), 0);
    exact_.assign(std::size_t(count_), 0);
    buffers_.resize(std::size_t(count_));
    for (std::int64_t i = 0; i < count_; ++i) {
        PyObject* item = items[i];
        items_.push_back(Ref::borrow(item));
        // kestrun refuses what is not an ndarray before it asks for a buffer.
        if (!PyArray_Check(item)) continue;
        auto buf = std::make_unique<Buffer>();
        if (!request(*buf, item, elem, 1)) continue;
        const Py_buffer& b = buf->get();
        rows_[std::size_t(i)] = {static_cast<const char*>(b.buf), b.shape[0], b.strides[0]};
        len_[std::size_t(i)] = b.shape[0];
        usable_[std::size_t(i)] = 1;
        // Unlike in the 2-D form, a subclass instance can be usable here without being exact.
        exact_[std::size_t(i)] = Py_IS_TYPE(item, &PyArray_Type);
        buffers_[std::size_t(i)] = std::move(buf);
    }
}

Ref RowsBase::object(std::int64_t i) const {
    if (form_ == Form::sequence) return Ref::borrow(items_[std::size_t(i)].get());
    // Indexing goes through the array's own type, so a subclass decides what its row is. `obj_` is
    // borrowed, so this works only while the caller keeps the argument alive.
    return check(PySequence_GetItem(obj_, Py_ssize_t(i)));
}

void same_shape(const RowsBase& a, const RowsBase& b, const Signature& sig, int pa_index, int pb_index) {
    const char* fname = sig.name;
    const char* pa = sig.params[pa_index].name;
    const char* pb = sig.params[pb_index].name;
    if (a.form() != b.form()) {
        PyErr_Format(PyExc_TypeError,
                     "%s() arguments '%s' and '%s' must both be 2-D arrays or both be sequences of arrays",
                     fname, pa, pb);
        fail();
    }
    // Only the number of rows is compared: 3 x 4 against 3 x 5 passes.
    if (a.count() != b.count()) {
        PyErr_Format(PyExc_ValueError, "%s() arguments '%s' and '%s' have different numbers of rows (%lld and %lld)",
                     fname, pa, pb, static_cast<long long>(a.count()), static_cast<long long>(b.count()));
        fail();
    }
}

}  // namespace kr::many
