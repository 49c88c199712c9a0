// Result blocks: one array per result series holding every row, allocated
// before the rows are computed. In the 2-D form the block is the result
// ((m, n) or, for three values per bar, (m, n, 3) as the transpose of
// (m, 3, n), the layout kestrun's (n, 3) results have); in the sequence form
// each row's result is a view into the block.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "frame/ref.hpp"
#include "many/rows.hpp"

namespace kr::many {

class Block {
public:
    // `lens[i]` bars for row i, `unit` values per bar (1, or 3 stored as 3
    // consecutive series of lens[i]); in the 2-D form every row has
    // `row_len` bars (also when there are no rows).
    void allocate(Form form, int typenum, const std::vector<std::int64_t>& lens, std::int64_t row_len, int unit);

    // Start of row i: unit * lens[i] contiguous elements.
    template <class T>
    T* row(std::int64_t i) const {
        return reinterpret_cast<T*>(data_ + offset_[std::size_t(i)] * itemsize_);
    }
    std::int64_t length(std::int64_t i) const { return len_[std::size_t(i)]; }

    // The 2-D form's result.
    Ref whole() const;
    // A new view of row i, shaped as kestrun's result for that row.
    Ref entry(std::int64_t i) const;
    // Copies kestrun's result for row i into the block (2-D form).
    void copy_in(std::int64_t i, PyObject* value, const char* fname) const;

private:
    Form form_ = Form::two_d;
    int typenum_ = 0;
    int unit_ = 1;
    std::int64_t itemsize_ = 0;
    Ref block_;
    char* data_ = nullptr;
    std::vector<std::int64_t> len_, offset_;
};

}  // namespace kr::many
