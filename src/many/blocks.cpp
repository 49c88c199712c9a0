/*
 * Lays out the results of a batch in one array and gives access to its rows. allocate() must come
 * first: it sets the offsets, the step between series and the data pointer that the other methods
 * rely on. whole() and entry() return NumPy objects that share the block's memory, and copy_in()
 * writes a finished array into a row through the view from entry().
 */
#include "many/blocks.hpp"

#include "frame/block_memory.hpp"
#include "many/numpy_api.hpp"

namespace kr::many {

void Block::allocate(Form form, int typenum, const std::vector<std::int64_t>& lens, std::int64_t row_len,
                     int unit, std::vector<FreshPages>* fresh) {
    form_ = form;
    typenum_ = typenum;
    unit_ = unit;
    len_ = lens;
    offset_.resize(lens.size());
    const npy_intp m = npy_intp(lens.size());
    if (form == Form::two_d) {
        // Row i at i * n in each series; the series one after the other.
        const npy_intp n = npy_intp(row_len);
        for (std::size_t i = 0; i < lens.size(); ++i) offset_[i] = std::int64_t(i) * n;
        step_ = std::int64_t(m) * n;
        // For m = 4, n = 10 and three values the shape is (3, 4, 10) and step_ is 40, so series 1
        // of row 2 starts at 20 + 40 = 60.
        const long dims[3] = {long(unit == 1 ? m : 3), long(unit == 1 ? n : m), long(n)};
        block_ = new_block(unit == 1 ? 2 : 3, dims, typenum, fresh);
    } else {
        std::int64_t total = 0;
        for (std::size_t i = 0; i < lens.size(); ++i) {
            // Lengths {5, 3} with three values per bar give offsets 0 and 15 and a total of 24.
            offset_[i] = total;
            total += unit * lens[i];
        }
        const long dims[1] = {long(total)};
        block_ = new_block(1, dims, typenum, fresh);
    }
    auto* a = reinterpret_cast<PyArrayObject*>(block_.get());
    data_ = static_cast<char*>(PyArray_DATA(a));
    itemsize_ = PyArray_ITEMSIZE(a);
}

Ref Block::whole() const {
    if (unit_ == 1) return Ref::borrow(block_.get());
    npy_intp order[3] = {1, 2, 0};  // (3, m, n) as (m, n, 3)
    PyArray_Dims perm = {order, 3};
    return check(PyArray_Transpose(reinterpret_cast<PyArrayObject*>(block_.get()), &perm));
}

Ref Block::entry(std::int64_t i) const {
    const npy_intp n = npy_intp(len_[std::size_t(i)]);
    npy_intp dims[2] = {n, 3};
    // Bars are one item apart and the three values a whole series apart, so the (n, 3) view needs
    // no copy. With one value per bar only the first entries are used.
    npy_intp strides[2] = {npy_intp(itemsize_), npy_intp(itemsize_ * series_step(i))};
    PyArray_Descr* descr = PyArray_DescrFromType(typenum_);
    Ref view = check(PyArray_NewFromDescr(&PyArray_Type, descr, unit_ == 1 ? 1 : 2, dims, strides,
                                          row<char>(i), NPY_ARRAY_WRITEABLE, nullptr));
    // PyArray_SetBaseObject steals a reference, so one is added for it. The view then keeps the
    // memory alive even after the Block is gone.
    Py_INCREF(block_.get());
    check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view.get()), block_.get()));
    return view;
}

namespace {

// "shape (n,) and dtype float32", as Python prints them.
Ref describe_array(int nd, const npy_intp* dims, PyArray_Descr* descr) {
    Ref shape = check(PyTuple_New(nd));
    for (int k = 0; k < nd; ++k) PyTuple_SET_ITEM(shape.get(), k, check(PyLong_FromSsize_t(dims[k])).release());
    return check(PyUnicode_FromFormat("shape %R and dtype %S", shape.get(), reinterpret_cast<PyObject*>(descr)));
}

}  // namespace

void Block::copy_in(std::int64_t i, PyObject* value, const char* fname) const {
    Ref dst = entry(i);
    auto* d = reinterpret_cast<PyArrayObject*>(dst.get());
    bool fits = PyArray_Check(value);
    if (fits) {
        auto* v = reinterpret_cast<PyArrayObject*>(value);
        // PyArray_CopyInto would broadcast or cast, so a mismatch has to be caught here. Byte
        // order is tested separately because the type number does not show it.
        fits = PyArray_NDIM(v) == PyArray_NDIM(d) && PyArray_TYPE(v) == typenum_ &&
               PyArray_ISNBO(PyArray_DESCR(v)->byteorder);
        // `fits` in the condition stops the loop from reading dimensions of an array that has the
        // wrong number of them.
        for (int k = 0; fits && k < PyArray_NDIM(d); ++k) fits = PyArray_DIM(v, k) == PyArray_DIM(d, k);
    }
    if (!fits) {
        Ref want = describe_array(PyArray_NDIM(d), PyArray_DIMS(d), PyArray_DESCR(d));
        Ref got;
        if (PyArray_Check(value)) {
            auto* v = reinterpret_cast<PyArrayObject*>(value);
            Ref what = describe_array(PyArray_NDIM(v), PyArray_DIMS(v), PyArray_DESCR(v));
            // Gives text such as "ndarray of shape (3,) and dtype float64".
            got = check(PyUnicode_FromFormat("%s of %U", Py_TYPE(value)->tp_name, what.get()));
        } else {
            got = check(PyUnicode_FromString(Py_TYPE(value)->tp_name));
        }
        PyErr_Format(PyExc_TypeError, "row %lld: kestrun.%s returned %U, not an array shaped as the other rows: %U",
                     static_cast<long long>(i), fname, got.get(), want.get());
        fail();
    }
    check_status(PyArray_CopyInto(d, reinterpret_cast<PyArrayObject*>(value)));
}

}  // namespace kr::many
