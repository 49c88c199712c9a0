// Result blocks: one array per result series holding every row, allocated
// before the rows are computed. In the 2-D form the block is the result:
// (m, n), or for three values per bar (m, n, 3) as a transpose of (3, m, n),
// so that each of the three series is one C-contiguous (m, n) array over all
// rows (result[..., k] needs no copy). In the sequence form each row's result
// is a view into the block; a row of three values per bar is stored as three
// consecutive series, the layout kestrun's (n, 3) results have.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "frame/block_memory.hpp"
#include "frame/ref.hpp"
#include "many/rows.hpp"

namespace kr::many {

class Block {
public:
    // `lens[i]` bars for row i, `unit` values per bar (1, or 3 stored as 3
    // consecutive series of lens[i]); in the 2-D form every row has
    // `row_len` bars (also when there are no rows).
    // A block that is a new mapping appends its memory to `fresh`.
    void allocate(Form form, int typenum, const std::vector<std::int64_t>& lens, std::int64_t row_len, int unit,
                  std::vector<FreshPages>* fresh);

    // Start of row i's first series: lens[i] contiguous elements; with three
    // values per bar, series k of the row starts k * series_step(i) elements
    // further.
    template <class T>
    T* row(std::int64_t i) const {
        return reinterpret_cast<T*>(data_ + offset_[std::size_t(i)] * itemsize_);
    }
    std::int64_t series_step(std::int64_t i) const {
        return form_ == Form::two_d ? step_ : len_[std::size_t(i)];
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
    std::int64_t step_ = 0;  // 2-D form: elements from one series to the next (m * n)
    Ref block_;
    char* data_ = nullptr;
    std::vector<std::int64_t> len_, offset_;
};

}  // namespace kr::many
