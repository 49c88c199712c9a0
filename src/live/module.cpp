// kestrun_live: one type per causal function, named like the function. An
// object holds the state of `symbols` series; update() takes the next block
// of bars for every symbol and returns their outputs, bit for bit those of
// the batch functions on the whole series.
#define KR_NUMPY_API_OWNER
#include "frame/numpy_api.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/arguments.hpp"
#include "frame/boundary.hpp"
#include "frame/buffer.hpp"
#include "live/core.hpp"

namespace kr::live {
namespace {

// Raw owning pointer, because tp_alloc hands out zeroed memory and runs no C++ constructor. wrap()
// fills `core` and live_dealloc deletes it.
struct LiveObject {
    PyObject_HEAD
    Core* core;
};

// Indexed by Fn. A row that is not live keeps its null entry, so a scan of the table has to test
// for null.
PyTypeObject* g_types[kFnCount] = {};
PyObject* g_restore = nullptr;  // the module's restore(), for __reduce__

Core& core_of(PyObject* self) { return *reinterpret_cast<LiveObject*>(self)->core; }

// The shared error boundary (frame/boundary.hpp states its catch policy);
// the live functions add no traceback entry of their own.
template <class F>
PyObject* boundary(F&& body) {
    return error_boundary(body, [](int) {});
}

// Maps a type back to its row by scanning g_types: the types share live_new, which has only the
// type to tell them apart. count_ means no match.
Fn fn_of_type(PyTypeObject* type) {
    for (int f = 0; f < kFnCount; ++f)
        if (g_types[f] && PyType_IsSubtype(type, g_types[f])) return Fn(f);
    return Fn::count_;
}

// Takes ownership of `core`. If the allocation fails, the unique_ptr still holds it and frees it
// on return; release() waits until there is an object whose live_dealloc will delete it.
PyObject* wrap(PyTypeObject* type, std::unique_ptr<Core> core) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<LiveObject*>(self)->core = core.release();
    return self;
}

// ---- construction ---------------------------------------------------------------

// The constructor: the row's scalar parameters (kestrun's conversions and
// defaults) and the keyword-only `symbols`.
PyObject* live_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> Ref {
        const Fn fn = fn_of_type(type);
        const Spec& s = spec_of(fn);
        const Parameters& sig = constructor_parameters(fn);
        // The binder takes a fast call's arguments.
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
        // Positional values first, then keyword values in the order of `kwnames`: a call f(3,
        // symbols=5) gives flat = {3, 5} and kwnames = ("symbols",). The pointers are borrowed
        // from `args` and `kwargs`.
        std::vector<PyObject*> flat(std::size_t(nargs + nkw));
        for (Py_ssize_t i = 0; i < nargs; ++i) flat[std::size_t(i)] = PyTuple_GET_ITEM(args, i);
        Ref kwnames;
        if (nkw) {
            kwnames = check(PyTuple_New(nkw));
            PyObject *key, *value;
            Py_ssize_t pos = 0, k = 0;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                // PyDict_Next lends the key and PyTuple_SET_ITEM steals a reference, so the tuple
                // needs one of its own.
                PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
                flat[std::size_t(nargs + k++)] = value;
            }
        }
        Converted c;
        bind_arguments(sig, flat.data(), nargs, kwnames.get(), c);
        double params[kMaxScalars] = {};
        // make_core takes its parameters as doubles; get_params casts the integer ones back by the
        // same `kind`.
        for (int q = 0; q < s.nparams; ++q) params[q] = s.params[q].kind == 'i' ? double(c.i[q]) : c.d[q];
        long long symbols = 1;
        // `symbols` has the slot right after the scalars; null means it was not passed, and the
        // count stays 1.
        if (PyObject* symbols_obj = c.obj[s.nparams]) {
            // bool is a subclass of int, so PyLong_Check alone would take True as one symbol.
            if (!PyLong_Check(symbols_obj) || PyBool_Check(symbols_obj)) {
                PyErr_Format(PyExc_TypeError, "%s() argument 'symbols' must be int, not %.200s", s.name,
                             Py_TYPE(symbols_obj)->tp_name);
                fail();
            }
            int overflow = 0;
            // An int too large for long long gives -1 with `overflow` set and no exception. It
            // passes the next line and is refused by the range test, with the same ValueError as 0
            // or -3.
            symbols = PyLong_AsLongLongAndOverflow(symbols_obj, &overflow);
            if (symbols == -1 && PyErr_Occurred()) fail();
            if (overflow || symbols < 1 || symbols > (1LL << 40)) {
                PyErr_Format(PyExc_ValueError, "%s() argument 'symbols' must be a positive int, not %R", s.name,
                             symbols_obj);
                fail();
            }
        }
        return Ref::steal(wrap(type, make_core(fn, symbols, params)));
    });
}

// The order matters: an instance of a heap type holds a reference to its type, and tp_free is read
// from that type, so the type is released last. It is saved up front because `self` is gone by
// then.
void live_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<LiveObject*>(self)->core;
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- update -----------------------------------------------------------------------

// Marks the object busy for the update; a second thread's update is refused.
class Busy {
public:
    // The exchange tests and sets the flag in one step, so of two threads arriving together one
    // wins. fail() leaves the constructor by an exception, so the destructor does not run for the
    // refused update and the winner's flag stays set. The flag records no thread: a nested update
    // of the same object is refused too.
    explicit Busy(Core& c) : c_(c) {
        bool expected = false;
        if (!c_.busy.compare_exchange_strong(expected, true)) {
            PyErr_Format(PyExc_RuntimeError,
                         "kestrun_live.%s.update(): this object is being updated by another thread; one object "
                         "takes one update at a time",
                         c.spec().name);
            fail();
        }
    }
    ~Busy() { c_.busy.store(false); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    Core& c_;
};

// A shape for an error message, such as "(5,)" or "(5, 3)". Two 19-digit extents take 43 bytes
// with the terminator, so 64 are enough.
struct ShapeText {
    char text[64];
    explicit ShapeText(const Py_buffer& b) {
        if (b.ndim == 1) std::snprintf(text, sizeof text, "(%lld,)", static_cast<long long>(b.shape[0]));
        else std::snprintf(text, sizeof text, "(%lld, %lld)", static_cast<long long>(b.shape[0]),
                           static_cast<long long>(b.shape[1]));
    }
};

// The keyword-only `threads` of update(), read as kestrun_many reads its
// own: None (or absent) for every usable CPU, a larger count for all of
// them. 0 stands for every usable CPU, which are counted only when a block is
// worth more than one thread (counting them costs a system call).
int thread_limit(const char* fname, PyObject* threads) {
    if (!threads || threads == Py_None) return 0;
    // An object with __index__ is accepted, NumPy integers included; a float is refused here.
    if (!PyIndex_Check(threads)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'threads' must be a positive int or None, not %R", fname, threads);
        fail();
    }
    Ref value = check(PyNumber_Index(threads));
    int overflow = 0;
    const long long t = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (t == -1 && PyErr_Occurred()) fail();
    // A count beyond long long is just a large count. A negative overflow falls through to the
    // ValueError below, as 0 and -1 do.
    if (overflow > 0) return 0;
    // Counts above 1048576 become 0, which also keeps the cast to int in range: 8 stays 8, 2000000
    // gives 0.
    if (overflow == 0 && t >= 1) return t > (1 << 20) ? 0 : int(t);
    PyErr_Format(PyExc_ValueError, "%s() argument 'threads' must be a positive int or None, not %R", fname, threads);
    fail();
}

// The update's arrays: bound by the row's array parameters, each an
// ndarray of one or two dimensions of the row's element type with the
// object's symbol count first, all of the same shape.
void read_inputs(const Core& core, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Inputs& in) {
    const Spec& s = core.spec();
    const Parameters& sig = update_parameters(s.fn);
    Converted c;
    bind_arguments(sig, args, nargs, kwnames, c);
    const std::int64_t m = core.symbols();
    const char* type_name = fmt::type_info(s.elem).name;
    for (int a = 0; a < s.narrays; ++a) {
        PyObject* obj = c.obj[a];
        if (!PyArray_Check(obj)) {
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be numpy.ndarray, not %.200s", sig.fname,
                         s.arrays[a], Py_TYPE(obj)->tp_name);
            fail();
        }
        const int ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj));
        std::string why;
        // Filled in the caller's Inputs, not in a local, so that the buffers are still held while
        // core.run() works on them.
        Buffer& b = in.buffers[a];
        // A 0-D or 3-D array is refused without asking for its buffer.
        const Refusal r = ndim == 1 || ndim == 2 ? b.request(obj, s.elem, ndim, false, &why) : Refusal::ndim;
        if (r == Refusal::export_failed) fail();
        if (r == Refusal::ndim) why = "expected 1 or 2 dimensions, got " + std::to_string(ndim);
        if (r != Refusal::none) {
            Ref text = Ref::steal(PyUnicode_DecodeUTF8(why.data(), Py_ssize_t(why.size()), "replace"));
            PyErr_Format(PyExc_ValueError,
                         "%s() argument '%s': %S; it must be an array of %s shaped (%lld,) or (%lld, k)", sig.fname,
                         s.arrays[a], text ? text.get() : Py_None, type_name, static_cast<long long>(m),
                         static_cast<long long>(m));
            fail();
        }
        const Py_buffer& v = b.get();
        // Rows are symbols: an object with symbols=5 takes (5,) or (5, 3) and refuses (3, 5).
        if (v.shape[0] != m) {
            PyErr_Format(PyExc_ValueError,
                         "%s() argument '%s' has %lld rows; this object holds %lld symbols (shape (%lld,) or (%lld, k))",
                         sig.fname, s.arrays[a], static_cast<long long>(v.shape[0]), static_cast<long long>(m),
                         static_cast<long long>(m), static_cast<long long>(m));
            fail();
        }
        if (a > 0) {
            const Py_buffer& f = in.buffers[0].get();
            // Comparing each later array with the first makes them all alike. Both have passed the
            // row check, so only the number of dimensions and k are left. (5,) and (5, 1) count as
            // different, though both hold one bar.
            const bool same = f.ndim == v.ndim && (v.ndim == 1 || f.shape[1] == v.shape[1]);
            if (!same) {
                PyErr_Format(PyExc_ValueError, "%s() arguments '%s' and '%s' have different shapes (%s and %s)",
                             sig.fname, s.arrays[0], s.arrays[a], ShapeText(f).text, ShapeText(v).text);
                fail();
            }
        }
    }
    in.threads = thread_limit(sig.fname, c.obj[s.narrays]);
    in.m = m;
    // Kept apart from k, because (5,) and (5, 1) both give k = 1.
    in.two_d = in.buffers[0].get().ndim == 2;
    in.k = in.two_d ? in.buffers[0].get().shape[1] : 1;
}

PyObject* live_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        Core& core = core_of(self);
        // Taken before the arguments are read, because reading them can run Python code (the
        // __index__ of `threads`) that calls update() again. Locals are destroyed in reverse
        // order, so the Inputs go before the flag is cleared.
        Busy busy(core);
        Inputs in;
        read_inputs(core, args, nargs, kwnames, in);
        Ref out = core.run(in);
        // Reached only when run() returns normally; an exception from it skips the commit.
        core.commit(in.k);
        return out;
    });
}

PyObject* live_state(PyObject* self, PyObject*) {
    return boundary([&] { return core_of(self).to_bytes(); });
}

// Pickle and copy use the returned pair (restore, (state,)) to rebuild the object by calling
// restore(state). "O" adds references of its own, so the local `state` may drop its one.
PyObject* live_reduce(PyObject* self, PyObject*) {
    return boundary([&] {
        Ref state = core_of(self).to_bytes();
        return check(Py_BuildValue("O(O)", g_restore, state.get()));
    });
}

PyObject* get_symbols(PyObject* self, void*) { return PyLong_FromLongLong(core_of(self).symbols()); }
PyObject* get_bars(PyObject* self, void*) { return PyLong_FromLongLong(core_of(self).bars()); }
PyObject* get_params(PyObject* self, void*) {
    return boundary([&] {
        const Core& c = core_of(self);
        const Spec& s = c.spec();
        Ref d = check(PyDict_New());
        for (int q = 0; q < s.nparams; ++q) {
            // The Core gives parameters as doubles; the cast makes an integer one read as 2, not
            // 2.0.
            Ref v = check(s.params[q].kind == 'i' ? PyLong_FromLongLong(static_cast<long long>(c.param(q)))
                                                  : PyFloat_FromDouble(c.param(q)));
            check_status(PyDict_SetItemString(d.get(), s.params[q].name, v.get()));
        }
        return d;
    });
}
PyObject* get_state_bytes(PyObject* self, void*) {
    return PyLong_FromSize_t(core_of(self).state_bytes());
}

PyObject* live_repr(PyObject* self) {
    return boundary([&] {
        const Core& c = core_of(self);
        const Spec& s = c.spec();
        // get_params has its own boundary and reports failure as null with the Python error set;
        // fail() carries that error to this boundary.
        Ref params = Ref::steal(get_params(self, nullptr));
        if (!params) fail();
        return check(PyUnicode_FromFormat("kestrun_live.%s(symbols=%lld, bars=%lld, params=%R)", s.name,
                                          static_cast<long long>(c.symbols()), static_cast<long long>(c.bars()),
                                          params.get()));
    });
}

template <auto F>
constexpr PyCFunction as_cfunction() {
    // The step through void (*)(void) is the usual way to cast between function types without a
    // compiler warning. The method flags tell the interpreter the real parameter list.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(F));
}

// Shared by the types, which keep pointing into this table after make_module returns, so it has to
// be static.
PyMethodDef kMethods[] = {
    {"update", as_cfunction<live_update>(), METH_FASTCALL | METH_KEYWORDS,
     "update(*arrays, threads=None)\n--\n\nThe next bars of every symbol: the function's array arguments shaped "
     "(symbols,) for one bar or (symbols, k) for k bars; returns their outputs, shaped as kestrun_many shapes them "
     "for that block. Large blocks run on up to `threads` threads (None: every usable CPU), as kestrun_many's do."},
    {"state", live_state, METH_NOARGS, "state()\n--\n\nThe whole state as bytes (see kestrun_live.restore)."},
    {"__reduce__", live_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only.
PyGetSetDef kGetSet[] = {
    {"symbols", get_symbols, nullptr, "Number of series held.", nullptr},
    {"bars", get_bars, nullptr, "Bars seen per series.", nullptr},
    {"params", get_params, nullptr, "The scalar parameters, as a dict.", nullptr},
    {"state_bytes", get_state_bytes, nullptr, "Bytes of state per series.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* restore(PyObject*, PyObject* state) {
    return boundary([&] {
        std::unique_ptr<Core> core = Core::from_bytes(state);
        // The restored Core knows its function, which picks the type. The lookup comes before
        // std::move empties `core`.
        PyTypeObject* type = g_types[int(core->spec().fn)];
        return Ref::steal(wrap(type, std::move(core)));
    });
}

PyMethodDef kModuleMethods[] = {
    {"restore", restore, METH_O,
     "restore(state)\n--\n\nThe live object whose state() gave `state` (bytes), continuing with identical bits."},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 tells Python that the module keeps its state in globals, such as g_types and
// g_restore, and does not support sub-interpreters.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "kestrun_live",
    "kestrun's causal functions bar by bar over many symbols: each object holds the state of its series and "
    "update() returns the next outputs, bit for bit those of the batch functions on the whole series.",
    -1,
    kModuleMethods,
    nullptr, nullptr, nullptr, nullptr,
};

// "halftrend(amplitude=2, channel_deviation=2.0, *, symbols=1)" and a line.
std::string doc_of(const Spec& s) {
    std::string d = std::string(s.name) + "(";
    for (int q = 0; q < s.nparams; ++q) {
        const LiveParam& p = s.params[q];
        d += p.name;
        if (p.has_default) {
            char v[64];
            if (p.kind == 'i') std::snprintf(v, sizeof v, "=%lld", static_cast<long long>(p.default_value));
            else std::snprintf(v, sizeof v, "=%.17g", p.default_value);
            std::string t = v;
            // %.17g prints 2.0 as "2", which would read as an int, so ".0" is added. The set ".en"
            // leaves "0.5", "1e+20", "inf" and "nan" as they are.
            if (p.kind == 'd' && t.find_first_of(".en") == std::string::npos) t += ".0";
            d += t;
        }
        d += ", ";
    }
    // The "--" line ends the signature: Python cuts that part off the docstring and offers it as
    // __text_signature__, provided the text starts with the type's own name.
    d += "*, symbols=1)\n--\n\nkestrun." + std::string(s.name) + " bar by bar for `symbols` series: update() takes the next bars of ";
    for (int a = 0; a < s.narrays; ++a) d += std::string(a ? ", " : "") + s.arrays[a];
    d += " shaped (symbols,) or (symbols, k) and returns their outputs.";
    return d;
}

// The lane kernels: the widest instruction set this processor runs, unless
// KESTRUN_MANY_SIMD names one ("none": every symbol alone), as kestrun_many
// reads it. A name this processor cannot run, or no such name, fails the
// import.
bool choose_lanes() {
    const char* want = std::getenv("KESTRUN_MANY_SIMD");
    if (!want || !*want) {
        lane_table = &lanes::table(lanes::widest());
        return true;
    }
    if (std::strcmp(want, "none") == 0) {
        lane_table = nullptr;
        return true;
    }
    lanes::Isa isa;
    // An unknown name and a known one that this processor lacks get different messages, so parse()
    // comes before supported().
    if (!lanes::parse(want, &isa)) {
        PyErr_Format(PyExc_ImportError, "KESTRUN_MANY_SIMD=%s: expected one of none, sse2, avx2, avx512", want);
        return false;
    }
    if (!lanes::supported(isa)) {
        PyErr_Format(PyExc_ImportError, "KESTRUN_MANY_SIMD=%s: this processor does not run %s", want, want);
        return false;
    }
    lane_table = &lanes::table(isa);
    return true;
}

PyObject* make_module() {
    if (!choose_lanes() || !load_numpy_refs() || !load_parameters()) return nullptr;
    Ref module = Ref::steal(PyModule_Create(&kModule));
    if (!module) return nullptr;
    g_restore = PyObject_GetAttrString(module.get(), "restore");
    if (!g_restore) return nullptr;
    // Static because the type specs take plain char pointers into these strings, which must stay
    // valid after this call.
    static std::string names[kFnCount], docs[kFnCount];
    for (int f = 0; f < kFnCount; ++f) {
        const Spec& s = spec_of(Fn(f));
        if (!s.live) continue;
        names[f] = std::string("kestrun_live.") + s.name;
        docs[f] = doc_of(s);
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(live_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(live_dealloc)},
            {Py_tp_methods, kMethods},
            {Py_tp_getset, kGetSet},
            {Py_tp_repr, reinterpret_cast<void*>(live_repr)},
            {Py_tp_doc, const_cast<char*>(docs[f].c_str())},
            {0, nullptr},
        };
        PyType_Spec spec = {names[f].c_str(), sizeof(LiveObject), 0, Py_TPFLAGS_DEFAULT, slots};
        PyObject* type = PyType_FromSpec(&spec);
        if (!type) return nullptr;
        g_types[f] = reinterpret_cast<PyTypeObject*>(type);
        // PyModule_AddObject steals a reference, but only on success. The added one is for the
        // module and the first stays with g_types; on failure the added one is dropped by hand.
        Py_INCREF(type);
        if (PyModule_AddObject(module.get(), s.name, type) < 0) {
            Py_DECREF(type);
            return nullptr;
        }
    }
    return module.release();
}

}  // namespace
}  // namespace kr::live

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kestrun_live() {
    // Fills NumPy's C API table, so it must come before the first PyArray_ call.
    if (_import_array() < 0) return nullptr;
    // The shared boundary: a failure of start-up (out of memory, a C++
    // exception) becomes the import's exception.
    return kr::error_boundary([] { return kr::check(kr::live::make_module()); }, [](int) {});
}
