// The live objects: m series of one causal function, advanced block by block.
//
// Every object has a Core, which owns the per-symbol state (`symbols` states
// of state_bytes() each, in one array) and computes a block of bars for every
// symbol from the current state into a second array of the same size. Only
// a block that completed (its inputs valid, no Python error while NumPy
// reported its floating-point conditions, no Ctrl-C) swaps the two, so a
// failed update leaves the object as it was.
//
// The state is held one of two ways:
//   - by symbol: symbol i's state_bytes() at i * stride (the range family,
//     whose states are windows of doubles);
//   - by column (the float32 family): the state is a record of 32-bit
//     words, and word w of every symbol lies in column w, m words long. A
//     tick then reads and writes each field of a whole vector of symbols
//     with one load or store (the lane kernels' tick entries). The code that
//     runs one symbol at a time works on a copy of its record, staged from
//     the columns and written back (stage / unstage).
// Either way the bytes of state() list each symbol's record in turn, so the
// serialised form does not depend on how the state is held.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/arguments.hpp"
#include "frame/buffer.hpp"
#include "frame/error_stash.hpp"
#include "frame/ref.hpp"
#include "kernels/buffer_format.hpp"
#include "kernels/lanes.hpp"
#include "kernels/strided.hpp"
#include "kestrun/table/functions.hpp"

namespace kr::live {

// A function's live form, from its row of the function table: the array
// parameters update() reads, the scalar parameters the constructor takes
// (with kestrun's defaults), and the element type of the arrays.
struct LiveParam {
    const char* name;
    char kind;  // 'i' a C int, 'd' a C double
    bool has_default;
    double default_value;
};

struct Spec {
    Fn fn;
    const char* name;
    const char* arrays[kMaxArrays];
    int narrays;
    fmt::Elem elem;
    LiveParam params[kMaxScalars];
    int nparams;
    bool live;
};

const Spec& spec_of(Fn fn);
const Spec* spec_named(const char* name, std::size_t len);

// The binder's parameter lists of the constructor (the scalars, then the
// keyword-only `symbols`) and of update() (the arrays), with their interned
// names; made at start-up.
const Parameters& constructor_parameters(Fn fn);
const Parameters& update_parameters(Fn fn);
bool load_parameters();

// One update's array arguments, validated: `count` views of m rows of k bars.
struct Inputs {
    std::int64_t m = 0, k = 0;
    bool two_d = false;
    int threads = 0;  // threads the update may use (0: every usable CPU)
    Buffer buffers[kMaxArrays];
    // Row `i` of argument `a` as a view of k elements of T.
    template <class T>
    Strided<const T> row(int a, std::int64_t i) const {
        const Py_buffer& b = buffers[a].get();
        if (!two_d) return {static_cast<const char*>(b.buf) + i * b.strides[0], 1, 0};
        return {static_cast<const char*>(b.buf) + i * b.strides[0], k, b.strides[1]};
    }
};

class Core {
public:
    enum class Layout { by_symbol, by_column };
    Core(const Spec& spec, std::int64_t symbols, const double* params, Layout layout = Layout::by_symbol);
    virtual ~Core() = default;

    const Spec& spec() const { return spec_; }
    std::int64_t symbols() const { return m_; }
    std::int64_t bars() const { return bars_; }
    double param(int i) const { return params_[i]; }

    // Bytes of one symbol's state.
    virtual std::size_t state_bytes() const = 0;
    // The state before any bar.
    virtual void init(unsigned char* s) const = 0;
    // Whether a state read from bytes holds values the steps can produce.
    virtual bool plausible(const unsigned char*) const { return true; }

    // The outputs for the block, with the next state of every symbol written
    // into next(); throws PyError with the exception set on failure.
    virtual Ref run(const Inputs& in) = 0;

    // Makes the computed block the current state.
    void commit(std::int64_t k) {
        cur_.swap(next_);
        bars_ += k;
    }

    // The whole state as bytes, and back.
    Ref to_bytes() const;
    static std::unique_ptr<Core> from_bytes(PyObject* bytes);

    std::atomic<bool> busy{false};

protected:
    // Symbol i's record: in place when held by symbol, else its staged copy
    // (stage(i) first for the current one; unstage(i) after writing next).
    const unsigned char* state(std::int64_t i) const {
        return (columns_ ? bytes(staged_cur_) : bytes(cur_)) + std::size_t(i) * stride_;
    }
    unsigned char* next(std::int64_t i) {
        return (columns_ ? bytes(staged_next_) : bytes(next_)) + std::size_t(i) * stride_;
    }
    // Held by column: copies symbol i's current record out of the columns,
    // and its next record into the next columns.
    void stage(std::int64_t i) { gather(cur_, i, bytes(staged_cur_) + std::size_t(i) * stride_); }
    void unstage(std::int64_t i) { scatter(bytes(staged_next_) + std::size_t(i) * stride_, next_, i); }
    void stage_all() {
        for (std::int64_t i = 0; i < m_; ++i) stage(i);
    }
    void unstage_all() {
        for (std::int64_t i = 0; i < m_; ++i) unstage(i);
    }
    // Column w (m words) of the current and of the next state.
    const float* column(int w) const { return reinterpret_cast<const float*>(bytes(cur_)) + std::size_t(w) * m_; }
    float* next_column(int w) { return reinterpret_cast<float*>(bytes(next_)) + std::size_t(w) * m_; }
    // Called by the constructors of the subclasses once state_bytes() is known.
    void allocate();

private:
    static unsigned char* bytes(const std::vector<std::uint64_t>& v) {
        return reinterpret_cast<unsigned char*>(const_cast<std::uint64_t*>(v.data()));
    }

    // A record in and out of the columns.
    void gather(const std::vector<std::uint64_t>& from, std::int64_t i, unsigned char* record) const;
    void scatter(const unsigned char* record, std::vector<std::uint64_t>& to, std::int64_t i) const;

    const Spec& spec_;
    std::int64_t m_;
    std::int64_t bars_ = 0;
    double params_[kMaxScalars] = {};
    bool columns_ = false;
    std::size_t stride_ = 0;
    std::vector<std::uint64_t> cur_, next_;
    // Held by column: the staged records of the symbols run one at a time.
    std::vector<std::uint64_t> staged_cur_, staged_next_;

    friend std::unique_ptr<Core> make_core(Fn, std::int64_t, const double*);
};

// Checks the parameters (ValueError) and makes the core.
std::unique_ptr<Core> make_core(Fn fn, std::int64_t symbols, const double* params);

// The lane kernels the ticks use, chosen at start-up as kestrun_many chooses
// its own (KESTRUN_MANY_SIMD; "none" runs every symbol alone): null then.
inline const lanes::Table* lane_table = nullptr;

// NumPy objects the cores need, taken at start-up.
struct NumpyRefs {
    PyObject* max = nullptr;
    PyObject* min = nullptr;
    PyObject* dot = nullptr;
    PyObject* ones = nullptr;
    PyObject* float64 = nullptr;
    double nan = 0.0;
};
NumpyRefs& numpy_refs();
bool load_numpy_refs();

// A new float32/float64 array holding `n` values (a copy).
Ref array_of(const float* v, std::int64_t n);
Ref array_of(const double* v, std::int64_t n);

// Runs a NumPy call whose only purpose is NumPy's report of floating-point
// conditions (warning, error or callback, as np.errstate says); an error it
// raises carries the row in front of its message, as the batch engine's do.
void report_call(std::int64_t row, PyObject* callable, std::initializer_list<PyObject*> args);
// NumPy's binary operations (an empty Ref with the error set on failure).
Ref number_multiply(PyObject* a, PyObject* b);
Ref number_subtract(PyObject* a, PyObject* b);
Ref number_add(PyObject* a, PyObject* b);

// memcpy and memset over a range that may be empty, where the pointers may
// then be null (an empty vector's data(), the state of ema with period 1):
// the C library's functions take no null pointer even for zero bytes.
inline void copy_bytes(void* dst, const void* src, std::size_t n) {
    if (n) std::memcpy(dst, src, n);
}
inline void zero_bytes(void* dst, std::size_t n) {
    if (n) std::memset(dst, 0, n);
}

}  // namespace kr::live
