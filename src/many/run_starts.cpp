// kestrun_many.run_starts: the rows of a key column that begin a run of equal
// keys, for grouping a long frame without hashing every row.
//
// The keys come in the layouts a dataframe holds them in: a NumPy array of
// integers or fixed-width bytes or strings, a NumPy array of str
// objects, Arrow's offsets and data bytes ((large) string), or Arrow's string
// views and their data buffers. The scan (kernels/run_starts.hpp) runs in
// chunks of rows on the thread pool, without the interpreter lock once it is
// worth it; str objects are compared on the pool too, with the lock held by
// the caller throughout (object_rows).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "frame/boundary.hpp"
#include "frame/gil.hpp"
#include "frame/ref.hpp"
#include "kernels/run_starts.hpp"
#include "kernels/thread_pool.hpp"
#include "kernels/work.hpp"
#include "many/frame.hpp"
#include "many/functions.hpp"
#include "many/numpy_api.hpp"

namespace kr::many {
namespace {

constexpr std::int64_t kChunkRows = std::int64_t(1) << 15;

enum class Layout : unsigned char { fixed, offsets32, offsets64, views, objects };

// A buffer-protocol export of contiguous bytes, released on destruction.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    Bytes(Bytes&& o) noexcept : view_(o.view_), held_(std::exchange(o.held_, false)) {}
    ~Bytes() {
        if (held_ && python_usable_here()) PyBuffer_Release(&view_);
    }
    // TypeError naming `what` when `obj` exports no contiguous bytes.
    void acquire(PyObject* obj, const char* what) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "run_starts: %s must be a bytes-like object (contiguous), not %.200s",
                         what, Py_TYPE(obj)->tp_name);
            fail();
        }
        held_ = true;
    }
    runs::Bytes span() const {
        return {static_cast<const unsigned char*>(view_.buf), std::int64_t(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

struct Scan {
    Layout layout;
    const unsigned char* keys;
    std::int64_t itemsize;  // fixed
    runs::Bytes data;       // offsets
    const runs::Bytes* buffers;  // views
    std::int64_t nbuffers;
    std::int64_t rows;
    std::int64_t limit;  // negative: none
    std::int64_t* out;   // chunk c writes from out[c * kChunkRows]
    std::vector<std::int64_t>* counts;
    std::vector<std::int64_t>* bad;
    std::atomic<std::int64_t> total{0};
    std::atomic<bool> over{false};
};

// A str whose code units can be read (in 3.11, a string made by the legacy
// API may not be, until PyUnicode_READY gives it its canonical form).
inline bool readable_str(PyObject* v) {
#if PY_VERSION_HEX < 0x030C0000
    return v && PyUnicode_CheckExact(v) && PyUnicode_IS_READY(v);
#else
    return v && PyUnicode_CheckExact(v);
#endif
}

// Rows [begin, end) of an array of str objects. The caller holds the
// interpreter lock for the whole scan, so no other thread can replace an
// item or free a string while the pool's threads read them (they call no
// Python API, only read the objects' fields). Strings are equal exactly when
// they have the same length, kind and code units, as str's == decides.
std::int64_t object_rows(PyObject* const* items, std::int64_t begin, std::int64_t end, std::int64_t* out,
                         std::int64_t* bad) {
    std::int64_t c = 0;
    for (std::int64_t r = begin; r < end; ++r) {
        PyObject* v = items[r];
        PyObject* up = r ? items[r - 1] : nullptr;
        // The same object as the row above: looked at there, and equal.
        if (v && v == up) continue;
        if (!readable_str(v)) {
            *bad = r;
            return runs::kBadRow;
        }
        // Row 0 has no row above; an unreadable row above is reported by its own row.
        if (!readable_str(up)) continue;
        const Py_ssize_t len = PyUnicode_GET_LENGTH(v);
        const int kind = int(PyUnicode_KIND(v));
        if (len != PyUnicode_GET_LENGTH(up) || kind != int(PyUnicode_KIND(up)) ||
            std::memcmp(PyUnicode_DATA(v), PyUnicode_DATA(up), std::size_t(len) * std::size_t(kind)) != 0)
            out[c++] = r;
    }
    return c;
}

void scan_chunks(void* ctx, std::int64_t first, std::int64_t last, int) {
    auto* s = static_cast<Scan*>(ctx);
    for (std::int64_t c = first; c < last; ++c) {
        if (s->over.load(std::memory_order_relaxed)) return;
        const std::int64_t begin = c * kChunkRows;
        const std::int64_t end = begin + kChunkRows < s->rows ? begin + kChunkRows : s->rows;
        std::int64_t* out = s->out + begin;
        std::int64_t bad = -1, count = 0;
        switch (s->layout) {
            case Layout::fixed: count = runs::fixed_starts(s->keys, s->itemsize, begin, end, out); break;
            case Layout::offsets32:
                count = runs::offset_starts(reinterpret_cast<const std::int32_t*>(s->keys), s->data.data,
                                            s->data.size, begin, end, out, &bad);
                break;
            case Layout::offsets64:
                count = runs::offset_starts(reinterpret_cast<const std::int64_t*>(s->keys), s->data.data,
                                            s->data.size, begin, end, out, &bad);
                break;
            case Layout::views:
                count = runs::view_starts(s->keys, s->buffers, s->nbuffers, begin, end, out, &bad);
                break;
            case Layout::objects:
                count = object_rows(reinterpret_cast<PyObject* const*>(s->keys), begin, end, out, &bad);
                break;
        }
        if (count == runs::kBadRow) {
            (*s->bad)[std::size_t(c)] = bad;
            continue;
        }
        (*s->counts)[std::size_t(c)] = count;
        if (s->limit >= 0 && s->total.fetch_add(count, std::memory_order_relaxed) + count > s->limit)
            s->over.store(true, std::memory_order_relaxed);
    }
}

Ref int64_array(std::int64_t n) {
    npy_intp dims[1] = {npy_intp(n)};
    return check(PyArray_SimpleNew(1, dims, NPY_INT64));
}

// The starts of str objects, or None past `limit`, on this thread with the
// lock held: for an array holding a string made by the legacy API, which
// PyUnicode_READY gives its canonical form first.
Ref object_starts(PyArrayObject* arr, std::int64_t limit) {
    const std::int64_t n = PyArray_DIM(arr, 0);
    PyObject** items = static_cast<PyObject**>(PyArray_DATA(arr));
    std::vector<std::int64_t> starts;
    if (n) starts.push_back(0);
    for (std::int64_t r = 0; r < n; ++r) {
        PyObject* v = items[r];
        PyObject* up = r ? items[r - 1] : nullptr;
        // The same object as the row above: checked there, and equal.
        if (v && v == up) continue;
        if (!v || !PyUnicode_CheckExact(v)) {
            PyErr_Format(PyExc_TypeError, "run_starts: an object array of keys must hold str, row %lld holds %.200s",
                         static_cast<long long>(r), v ? Py_TYPE(v)->tp_name : "NULL");
            fail();
        }
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(v) < 0) fail();  // a string made by the legacy API gets its canonical form
#endif
        if (r == 0) continue;
        const Py_ssize_t len = PyUnicode_GET_LENGTH(v);
        const int kind = int(PyUnicode_KIND(v));
        if (len != PyUnicode_GET_LENGTH(up) || kind != int(PyUnicode_KIND(up)) ||
            std::memcmp(PyUnicode_DATA(v), PyUnicode_DATA(up), std::size_t(len) * std::size_t(kind)) != 0) {
            starts.push_back(r);
            if (limit >= 0 && std::int64_t(starts.size()) - 1 > limit) return Ref::borrow(Py_None);
        }
    }
    Ref result = int64_array(std::int64_t(starts.size()));
    if (!starts.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())), starts.data(),
                    starts.size() * sizeof(std::int64_t));
    return result;
}

// `keys` as a C-contiguous array (the same object when it is one already).
Ref contiguous(PyObject* keys) {
    return check(PyArray_FROMANY(keys, NPY_NOTYPE, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
}

PyArrayObject* as_array(const Ref& r) { return reinterpret_cast<PyArrayObject*>(r.get()); }

std::int64_t read_limit(PyObject* limit) {
    if (!limit || limit == Py_None) return -1;
    if (!PyIndex_Check(limit)) {
        PyErr_Format(PyExc_TypeError, "run_starts: limit must be an int >= 0 or None, not %.200s",
                     Py_TYPE(limit)->tp_name);
        fail();
    }
    Ref value = check(PyNumber_Index(limit));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) fail();
    if (overflow > 0) return -1;
    if (overflow < 0 || v < 0) {
        PyErr_Format(PyExc_ValueError, "run_starts: limit must be an int >= 0 or None, not %R", limit);
        fail();
    }
    return v;
}

Ref run_starts_body(PyObject* keys, PyObject* data, PyObject* limit_obj, PyObject* threads_obj) {
    const std::int64_t limit = read_limit(limit_obj);
    const int team_limit = thread_limit(threads_obj);
    if (!PyArray_Check(keys)) {
        PyErr_Format(PyExc_TypeError, "run_starts: keys must be a NumPy array, not %.200s", Py_TYPE(keys)->tp_name);
        fail();
    }
    PyArrayObject* given = reinterpret_cast<PyArrayObject*>(keys);
    const char kind = PyArray_DESCR(given)->kind;
    const int ndim = PyArray_NDIM(given);
    const bool sequence = data && (PyList_Check(data) || PyTuple_Check(data));
    const bool offsets = data && data != Py_None && !sequence;

    Scan s{};
    std::int64_t rows = 0;
    std::int64_t bytes_per_row = 0;
    Ref arr;
    Bytes data_bytes;
    std::vector<Bytes> exports;
    std::vector<runs::Bytes> spans;
    if (!offsets && !sequence) {
        if (ndim != 1) {
            PyErr_Format(PyExc_ValueError, "run_starts: keys must be 1-D, got %d dimensions", ndim);
            fail();
        }
        if (kind != 'O' && kind != 'i' && kind != 'u' && kind != 'S' && kind != 'U') {
            PyErr_Format(PyExc_TypeError,
                         "run_starts: keys must hold integers, fixed-width bytes or str ('S', 'U') or str "
                         "objects, not %R",
                         reinterpret_cast<PyObject*>(PyArray_DESCR(given)));
            fail();
        }
        arr = contiguous(keys);
        rows = PyArray_DIM(as_array(arr), 0);
        if (kind == 'O') {
            s.layout = Layout::objects;
            bytes_per_row = std::int64_t(sizeof(PyObject*)) + 64;  // a pointer and the object's first cache line
        } else {
            s.layout = Layout::fixed;
            s.itemsize = PyArray_ITEMSIZE(as_array(arr));
            bytes_per_row = s.itemsize;
            if (s.itemsize == 0 && rows > 0) rows = 1;  // empty items: all equal
        }
    } else if (offsets) {
        if (ndim != 1 || kind != 'i' || (PyArray_ITEMSIZE(given) != 4 && PyArray_ITEMSIZE(given) != 8)) {
            PyErr_Format(PyExc_TypeError,
                         "run_starts: with data bytes, keys must be 1-D int32 or int64 offsets (n + 1 of them), "
                         "not a %d-D array of %R",
                         ndim, reinterpret_cast<PyObject*>(PyArray_DESCR(given)));
            fail();
        }
        const bool wide = PyArray_ITEMSIZE(given) == 8;
        arr = check(PyArray_FROMANY(keys, wide ? NPY_INT64 : NPY_INT32, 1, 1,
                                    NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
        const std::int64_t entries = PyArray_DIM(as_array(arr), 0);
        if (entries < 1) {
            PyErr_SetString(PyExc_ValueError, "run_starts: offsets must have n + 1 entries for n rows, got none");
            fail();
        }
        data_bytes.acquire(data, "data");
        s.layout = wide ? Layout::offsets64 : Layout::offsets32;
        s.data = data_bytes.span();
        rows = entries - 1;
        // Where every row's bytes lie inside the data; checked here once and
        // by the scan for every row it reads.
        const auto* raw = static_cast<const unsigned char*>(PyArray_DATA(as_array(arr)));
        const std::int64_t first = wide ? runs::detail::load<std::int64_t>(raw)
                                        : runs::detail::load<std::int32_t>(raw);
        const std::int64_t past = wide ? runs::detail::load<std::int64_t>(raw + 8 * rows)
                                       : runs::detail::load<std::int32_t>(raw + 4 * rows);
        if (first < 0 || past < first || past > s.data.size) {
            PyErr_Format(PyExc_ValueError,
                         "run_starts: offsets must increase from 0 or more to at most the %lld data bytes, "
                         "got %lld ... %lld",
                         static_cast<long long>(s.data.size), static_cast<long long>(first),
                         static_cast<long long>(past));
            fail();
        }
        bytes_per_row = (wide ? 8 : 4) + (rows ? (past - first) / rows : 0);
    } else {
        if (ndim != 2 || PyArray_TYPE(given) != NPY_UINT8 || PyArray_DIM(given, 1) != 16) {
            PyErr_Format(PyExc_TypeError,
                         "run_starts: with a sequence of data buffers, keys must be string views, a uint8 array "
                         "of shape (n, 16), not a %d-D array of %R",
                         ndim, reinterpret_cast<PyObject*>(PyArray_DESCR(given)));
            fail();
        }
        arr = contiguous(keys);
        Ref seq = check(PySequence_Fast(data, "run_starts: data must be a sequence"));
        const Py_ssize_t nb = PySequence_Fast_GET_SIZE(seq.get());
        exports.resize(std::size_t(nb));
        spans.resize(std::size_t(nb));
        for (Py_ssize_t b = 0; b < nb; ++b) {
            char what[32];
            std::snprintf(what, sizeof what, "data[%zd]", b);
            exports[std::size_t(b)].acquire(PySequence_Fast_GET_ITEM(seq.get(), b), what);
            spans[std::size_t(b)] = exports[std::size_t(b)].span();
        }
        s.layout = Layout::views;
        s.buffers = spans.data();
        s.nbuffers = nb;
        rows = PyArray_DIM(as_array(arr), 0);
        bytes_per_row = 16;
    }
    if (rows == 0 || (rows < 2 && s.layout != Layout::objects)) {
        Ref result = int64_array(rows);
        if (rows) *static_cast<std::int64_t*>(PyArray_DATA(as_array(result))) = 0;
        return result;
    }

    s.keys = static_cast<const unsigned char*>(PyArray_DATA(as_array(arr)));
    s.rows = rows;
    s.limit = limit;
    const std::int64_t chunks = (rows + kChunkRows - 1) / kChunkRows;
    // Each chunk writes its starts at its own rows' place; pages no start
    // reaches are never touched.
    std::unique_ptr<std::int64_t[]> out(new std::int64_t[std::size_t(rows)]);
    std::vector<std::int64_t> counts(std::size_t(chunks), 0), bad(std::size_t(chunks), -1);
    s.out = out.get();
    s.counts = &counts;
    s.bad = &bad;
    const double work = double(rows) * double(bytes_per_row) * work::kRunScanPerByte;
    const int team = participants_for(work, team_limit);
    bool finished;
    {
        // str objects are read with the lock held (object_rows).
        GilRelease unlocked(s.layout != Layout::objects && work >= kReleaseMinWork);
        auto stop = [](void* g) { return static_cast<GilRelease*>(g)->interrupted(); };
        finished = parallel_rows_until(chunks, 1, team, &scan_chunks, &s, stop, &unlocked);
    }
    if (!finished) fail();
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::int64_t r = bad[std::size_t(c)];
        if (r < 0) continue;
        if (s.layout == Layout::objects) {
            PyObject* v = reinterpret_cast<PyObject* const*>(s.keys)[r];
            if (v && PyUnicode_CheckExact(v)) return object_starts(as_array(arr), limit);
            PyErr_Format(PyExc_TypeError, "run_starts: an object array of keys must hold str, row %lld holds %.200s",
                         static_cast<long long>(r), v ? Py_TYPE(v)->tp_name : "NULL");
        } else if (s.layout == Layout::views)
            PyErr_Format(PyExc_ValueError,
                         "run_starts: the view of row %lld has a negative length or points outside its data buffer",
                         static_cast<long long>(r));
        else
            PyErr_Format(PyExc_ValueError,
                         "run_starts: the offsets of row %lld decrease or point past the data bytes",
                         static_cast<long long>(r));
        fail();
    }
    if (s.over.load()) return Ref::borrow(Py_None);
    std::int64_t total = 1;
    for (std::int64_t c : counts) total += c;
    if (limit >= 0 && total - 1 > limit) return Ref::borrow(Py_None);
    Ref result = int64_array(total);
    auto* dst = static_cast<std::int64_t*>(PyArray_DATA(as_array(result)));
    *dst++ = 0;
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::int64_t k = counts[std::size_t(c)];
        if (k) std::memcpy(dst, out.get() + c * kChunkRows, std::size_t(k) * sizeof(std::int64_t));
        dst += k;
    }
    return result;
}

}  // namespace

const char run_starts_doc[] =
    "run_starts(keys, data=None, *, limit=None, threads=None)\n--\n\n"
    "The rows where a run of equal adjacent keys begins (row 0 first), as int64; None when more\n"
    "than `limit` runs begin after row 0.\n\n"
    "keys and data:\n"
    "- keys a 1-D array of integers, fixed-width bytes or str ('S', 'U'), or of str\n"
    "  objects, and no data: equal elements are equal keys;\n"
    "- keys 1-D int32 or int64 offsets (n + 1 of them) and data a bytes-like object: row i is\n"
    "  data[keys[i]:keys[i + 1]] (Arrow's string and large_string buffers);\n"
    "- keys a uint8 array of shape (n, 16), Arrow string views, and data a list or tuple of\n"
    "  their data buffers (Arrow's string_view buffers).\n"
    "Validity bitmaps are not read: the caller passes keys without nulls. Large scans run on\n"
    "up to `threads` threads (None: every usable CPU) without the interpreter lock; str objects\n"
    "are compared with it held.";

PyObject* run_starts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&]() -> Ref {
        static const char* const names[] = {"keys", "data", "limit", "threads"};
        PyObject* values[4] = {nullptr, nullptr, nullptr, nullptr};
        if (nargs > 2) {
            PyErr_Format(PyExc_TypeError, "run_starts() takes at most 2 positional arguments (%zd given)", nargs);
            fail();
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            int at = -1;
            for (int p = 0; p < 4; ++p)
                if (PyUnicode_CompareWithASCIIString(name, names[p]) == 0) at = p;
            if (at < 0) {
                PyErr_Format(PyExc_TypeError, "run_starts() got an unexpected keyword argument '%U'", name);
                fail();
            }
            if (values[at]) {
                PyErr_Format(PyExc_TypeError, "run_starts() got multiple values for argument '%s'", names[at]);
                fail();
            }
            values[at] = args[nargs + k];
        }
        if (!values[0]) {
            PyErr_SetString(PyExc_TypeError, "run_starts() missing required argument 'keys' (pos 1)");
            fail();
        }
        return run_starts_body(values[0], values[1], values[2], values[3]);
    });
}

}  // namespace kr::many
