/*
 * Keeps the per-symbol state of a live function, turns it into bytes and back, and holds the NumPy
 * helpers for live code. A Core stores its state either as one record per symbol or as columns of
 * 32-bit words; gather and scatter convert between the two, so to_bytes and from_bytes deal in
 * whole records under both layouts. The constructor only notes the parameters, and allocate() must
 * run before any state is read or written. Errors are raised by throwing with the Python error
 * set, except in load_numpy_refs, which returns false.
 */
#include "live/core.hpp"

#include <cstring>
#include <string>

#include "frame/error_stash.hpp"
#include "frame/numpy_api.hpp"

namespace kr::live {

// `params` must hold at least spec.nparams values; they are copied, so the caller's array need not
// outlive the call.
Core::Core(const Spec& spec, std::int64_t symbols, const double* params, Layout layout)
    : spec_(spec), m_(symbols), columns_(layout == Layout::by_column) {
    for (int i = 0; i < spec.nparams; ++i) params_[i] = params[i];
}

void Core::allocate() {
    // Rounds a record up to whole 64-bit words, which keeps each record 8-byte aligned: 12 state
    // bytes give a stride of 16, and 16 stay 16.
    stride_ = (state_bytes() + 7) / 8 * 8;
    // By column: m words per column, rounded up to whole 64-bit words.
    const std::size_t words = columns_ ? (std::size_t(m_) * (state_bytes() / 4) + 1) / 2 : std::size_t(m_) * stride_ / 8;
    // With 3 symbols of 12 bytes, columns need 9 words of 32 bits, so (9 + 1) / 2 = 5 words of 64
    // bits; records need 3 × 16 / 8 = 6.
    cur_.assign(words, 0);
    next_.assign(words, 0);
    if (columns_) {
        staged_cur_.assign(std::size_t(m_) * stride_ / 8, 0);
        staged_next_.assign(std::size_t(m_) * stride_ / 8, 0);
        std::vector<std::uint64_t> record(stride_ / 8 + 1);
        auto* r = reinterpret_cast<unsigned char*>(record.data());
        // The starting state is the same for each symbol, so one record is initialised and
        // scattered to all of them.
        init(r);
        for (std::int64_t i = 0; i < m_; ++i) scatter(r, cur_, i);
        return;
    }
    for (std::int64_t i = 0; i < m_; ++i) init(bytes(cur_) + std::size_t(i) * stride_);
}

// Word w of symbol i sits at index w × m + i: with 4 symbols, word 2 of symbol 1 is at index 9.
// Only whole 32-bit words are moved, so the state size has to be a multiple of 4.
void Core::gather(const std::vector<std::uint64_t>& from, std::int64_t i, unsigned char* record) const {
    const auto* col = reinterpret_cast<const std::uint32_t*>(from.data()) + i;
    const std::size_t words = state_bytes() / 4;
    for (std::size_t w = 0; w < words; ++w) std::memcpy(record + 4 * w, col + w * std::size_t(m_), 4);
}

// The inverse of gather, with the same indexing; other symbols' words are left alone.
void Core::scatter(const unsigned char* record, std::vector<std::uint64_t>& to, std::int64_t i) const {
    auto* col = reinterpret_cast<std::uint32_t*>(to.data()) + i;
    const std::size_t words = state_bytes() / 4;
    for (std::size_t w = 0; w < words; ++w) std::memcpy(col + w * std::size_t(m_), record + 4 * w, 4);
}

// ---- the state as bytes -------------------------------------------------------------
//
//   "KRLV"                  magic
//   u16 version (1), u16 0x0102 written in the writer's byte order
//   u8 name length, the function's name
//   u8 parameter count, then per parameter: u8 kind ('i' or 'd'), 8 bytes
//       (an int64, or the double's bits)
//   u64 symbols, u64 bars seen, u64 state bytes per symbol
//   symbols × state bytes: each symbol's state, as the core lays it out
//
// Integers in the writer's byte order; a state written on a machine of the
// other byte order is refused (the byte-order mark reads 0x0201).

namespace {

constexpr char kMagic[4] = {'K', 'R', 'L', 'V'};
constexpr std::uint16_t kVersion = 1;
constexpr std::uint16_t kByteOrder = 0x0102;

// Appends each field's bytes one after another, so no struct padding enters the format.
struct Writer {
    std::string out;
    template <class T>
    void put(T v) {
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void put_bytes(const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }
};

// A read past the end clears `ok`, consumes nothing and returns zero or null. `ok` is never set
// again, so several reads can be made before one test.
struct Reader {
    const unsigned char* p;
    std::size_t left;
    bool ok = true;
    template <class T>
    T get() {
        T v{};
        if (left < sizeof v) {
            ok = false;
            return v;
        }
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
        left -= sizeof v;
        return v;
    }
    const unsigned char* take(std::size_t n) {
        if (left < n) {
            ok = false;
            return nullptr;
        }
        const unsigned char* r = p;
        p += n;
        left -= n;
        return r;
    }
};

[[noreturn]] void malformed(const char* why) {
    PyErr_Format(PyExc_ValueError, "malformed kestrun_live state: %s", why);
    fail();
}

}  // namespace

Ref Core::to_bytes() const {
    Writer w;
    w.put_bytes(kMagic, 4);
    w.put(kVersion);
    w.put(kByteOrder);
    const std::size_t name_len = std::strlen(spec_.name);
    // The length takes one byte, so a function name can have at most 255 characters.
    w.put(std::uint8_t(name_len));
    w.put_bytes(spec_.name, name_len);
    w.put(std::uint8_t(spec_.nparams));
    for (int i = 0; i < spec_.nparams; ++i) {
        w.put(std::uint8_t(spec_.params[i].kind));
        // Parameters are all held as doubles; a 32-bit integer is exact in a double, so an integer
        // one survives the round trip.
        if (spec_.params[i].kind == 'i') w.put(std::int64_t(params_[i]));
        else w.put(params_[i]);
    }
    w.put(std::uint64_t(m_));
    w.put(std::uint64_t(bars_));
    w.put(std::uint64_t(state_bytes()));
    if (columns_) {
        std::vector<std::uint64_t> record(stride_ / 8 + 1);
        auto* r = reinterpret_cast<unsigned char*>(record.data());
        for (std::int64_t i = 0; i < m_; ++i) {
            gather(cur_, i, r);
            w.put_bytes(r, state_bytes());
        }
    } else {
        // Writes state_bytes() of each stride, leaving the alignment padding out.
        for (std::int64_t i = 0; i < m_; ++i) w.put_bytes(bytes(cur_) + std::size_t(i) * stride_, state_bytes());
    }
    return check(PyBytes_FromStringAndSize(w.out.data(), Py_ssize_t(w.out.size())));
}

// Checks each header field before relying on it, builds a core from the function and parameters,
// then fills its state. The core is returned only when every symbol has passed; a throw before
// that destroys it.
std::unique_ptr<Core> Core::from_bytes(PyObject* obj) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Format(PyExc_TypeError, "a kestrun_live state must be bytes, not %.200s", Py_TYPE(obj)->tp_name);
        fail();
    }
    // Releases the buffer on every way out, including the throws from fail() and malformed().
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    Reader r{static_cast<const unsigned char*>(view.buf), std::size_t(view.len)};
    const unsigned char* magic = r.take(4);
    if (!magic || std::memcmp(magic, kMagic, 4) != 0) {
        PyErr_SetString(PyExc_ValueError, "not a kestrun_live state (it does not start with b'KRLV')");
        fail();
    }
    const auto version = r.get<std::uint16_t>();
    const auto order = r.get<std::uint16_t>();
    if (!r.ok) malformed("truncated header");
    // Tested before the version, because with swapped bytes version 1 reads as 256 and would give
    // a misleading message.
    if (order != kByteOrder) {
        PyErr_SetString(PyExc_ValueError, "kestrun_live state written on a machine of the other byte order");
        fail();
    }
    if (version != kVersion) {
        PyErr_Format(PyExc_ValueError, "kestrun_live state of version %u; this kestrun_live reads version %u",
                     unsigned(version), unsigned(kVersion));
        fail();
    }
    const auto name_len = r.get<std::uint8_t>();
    const unsigned char* name = r.take(name_len);
    if (!r.ok) malformed("truncated header");
    // The name points into the buffer and has no terminating null, so its length goes with it.
    const Spec* spec = spec_named(reinterpret_cast<const char*>(name), name_len);
    if (!spec) malformed("unknown function");
    const auto nparams = r.get<std::uint8_t>();
    if (!r.ok || nparams != spec->nparams) malformed("wrong parameter count");
    double params[kMaxScalars] = {};
    for (int i = 0; i < nparams; ++i) {
        const auto kind = r.get<std::uint8_t>();
        // If the data has run out, the kind reads as 0, which is refused here as a mismatch.
        if (kind != std::uint8_t(spec->params[i].kind)) malformed("wrong parameter kind");
        if (kind == 'i') {
            const auto v = r.get<std::int64_t>();
            if (v < INT32_MIN || v > INT32_MAX) malformed("parameter out of range");
            params[i] = double(v);
        } else {
            params[i] = r.get<double>();
        }
    }
    const auto symbols = r.get<std::uint64_t>();
    const auto bars = r.get<std::uint64_t>();
    const auto per_symbol = r.get<std::uint64_t>();
    // Also catches a parameter value cut short above, which read as 0 and passed the range check.
    if (!r.ok) malformed("truncated header");
    // The limits keep both counts within int64. They also keep symbols × state bytes below 2^64
    // for any state under 2^24 bytes.
    if (symbols < 1 || symbols > (std::uint64_t(1) << 40) || bars > (std::uint64_t(1) << 62))
        malformed("symbol or bar count out of range");
    std::unique_ptr<Core> core = make_core(spec->fn, std::int64_t(symbols), params);
    // The size follows from the function and its parameters, so the stored figure serves only as a
    // cross-check.
    if (per_symbol != core->state_bytes()) malformed("state size does not match the parameters");
    // An exact match: surplus bytes are refused as well, and the take() calls in the loop cannot
    // run short.
    if (r.left != symbols * per_symbol) malformed("wrong length");
    std::vector<std::uint64_t> record(core->stride_ / 8 + 1);
    for (std::uint64_t i = 0; i < symbols; ++i) {
        const unsigned char* s = r.take(per_symbol);
        unsigned char* dst = core->columns_ ? reinterpret_cast<unsigned char*>(record.data())
                                            : bytes(core->cur_) + std::size_t(i) * core->stride_;
        // Copied before it is examined, as the record in the input may not be aligned for its
        // values.
        copy_bytes(dst, s, per_symbol);
        if (!core->plausible(dst)) malformed("a symbol's state holds values no update produces");
        if (core->columns_) core->scatter(dst, core->cur_, std::int64_t(i));
    }
    core->bars_ = std::int64_t(bars);
    return core;
}

// ---- NumPy --------------------------------------------------------------------------

NumpyRefs& numpy_refs() {
    static NumpyRefs refs;
    return refs;
}

// Returns false with the Python error set. The references it stores are kept in the static
// NumpyRefs, so users of numpy_refs() need this to have succeeded first.
bool load_numpy_refs() {
    PyObject* np = PyImport_ImportModule("numpy");
    if (!np) return false;
    NumpyRefs& r = numpy_refs();
    r.max = PyObject_GetAttrString(np, "max");
    r.min = PyObject_GetAttrString(np, "min");
    r.dot = PyObject_GetAttrString(np, "dot");
    r.ones = PyObject_GetAttrString(np, "ones");
    r.float64 = PyObject_GetAttrString(np, "float64");
    PyObject* nan = PyObject_GetAttrString(np, "nan");
    Py_DECREF(np);
    if (!r.max || !r.min || !r.dot || !r.ones || !r.float64 || !nan) {
        Py_XDECREF(nan);
        return false;
    }
    r.nan = PyFloat_AsDouble(nan);
    Py_DECREF(nan);
    // PyFloat_AsDouble reports failure as -1.0 with an error set, so the error indicator decides.
    return !PyErr_Occurred();
}

Ref array_of(const float* v, std::int64_t n) {
    npy_intp dims[1] = {npy_intp(n)};
    Ref a = check(PyArray_SimpleNew(1, dims, NPY_FLOAT32));
    // An empty array skips the copy, so `v` may be null when n is 0.
    if (n) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())), v, std::size_t(n) * sizeof(float));
    return a;
}

Ref array_of(const double* v, std::int64_t n) {
    npy_intp dims[1] = {npy_intp(n)};
    Ref a = check(PyArray_SimpleNew(1, dims, NPY_FLOAT64));
    if (n) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())), v, std::size_t(n) * sizeof(double));
    return a;
}

// Calls `callable` for its effect and drops the result. The arguments are borrowed for the
// duration of the call. raise_for_row must not return, since the result is null at that point.
void report_call(std::int64_t row, PyObject* callable, std::initializer_list<PyObject*> args) {
    PyObject* r = PyObject_Vectorcall(callable, const_cast<PyObject**>(args.begin()), args.size(), nullptr);
    if (!r) raise_for_row(row);
    Py_DECREF(r);
}

// These three do not go through check(), which leaves testing for a failed operation to the
// caller.
Ref number_multiply(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Multiply(a, b)); }
Ref number_subtract(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }
Ref number_add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }

}  // namespace kr::live
