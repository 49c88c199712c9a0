// The run of one batch call over a universe of rows.
//
//   1. with the lock: rows already known to leave the fused path (kestrun
//      would refuse them, or would take its generic path) are computed by
//      kestrun itself, in row order, so that a bad row raises before any
//      block is allocated;
//   2. with the lock: the result blocks are allocated whole;
//   3. without the lock, once for the universe: the fused rows are spread
//      over the thread pool;
//   4. with the lock: rows whose fused run declined (a floating-point
//      condition NumPy would have reported, a window only NumPy settles)
//      are computed by kestrun, in row order, with its warnings.
#pragma once

#include <Python.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "binding/ref.hpp"
#include "kernels/thread_pool.hpp"
#include "many/blocks.hpp"
#include "many/frame.hpp"
#include "many/row_kernels.hpp"

namespace kr::many {

// The result series of one function: one block each, and the dict keys when
// the per-row result is a dict.
struct Outputs {
    std::vector<Block> blocks;
    const char* const* keys = nullptr;  // null: one plain array per row

    void allocate(Form form, const std::vector<std::int64_t>& lens, std::initializer_list<int> typenums,
                  int unit) {
        blocks.resize(typenums.size());
        std::size_t k = 0;
        for (int t : typenums) blocks[k++].allocate(form, t, lens, unit);
    }

    void copy_in(std::int64_t i, PyObject* result, const char* fname) const {
        if (!keys) {
            blocks[0].copy_in(i, result, fname);
            return;
        }
        if (!PyDict_Check(result)) {
            PyErr_Format(PyExc_TypeError, "row %lld: kestrun.%s returned %.200s, not a dict",
                         static_cast<long long>(i), fname, Py_TYPE(result)->tp_name);
            fail();
        }
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            PyObject* v = PyDict_GetItemString(result, keys[k]);
            if (!v) {
                PyErr_Format(PyExc_KeyError, "row %lld: kestrun.%s returned no '%s'", static_cast<long long>(i),
                             fname, keys[k]);
                fail();
            }
            blocks[k].copy_in(i, v, fname);
        }
    }

    Ref dict_of(bool whole, std::int64_t i) const {
        Ref d = check(PyDict_New());
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            Ref v = whole ? blocks[k].whole() : blocks[k].entry(i);
            check_status(PyDict_SetItemString(d.get(), keys[k], v.get()));
        }
        return d;
    }

    Ref assemble(Form form, std::int64_t m, const std::vector<Ref>& from_kestrun) const {
        if (form == Form::two_d) return keys ? dict_of(true, 0) : blocks[0].whole();
        Ref list = check(PyList_New(Py_ssize_t(m)));
        for (std::int64_t i = 0; i < m; ++i) {
            Ref e;
            if (from_kestrun[std::size_t(i)]) e = Ref::borrow(from_kestrun[std::size_t(i)].get());
            else e = keys ? dict_of(false, i) : blocks[0].entry(i);
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), e.release());
        }
        return list;
    }
};

struct Plan {
    Fn fn;
    Form form;
    std::int64_t rows;
    std::vector<unsigned char> via_kestrun;  // decided before the parallel pass
    std::vector<std::int64_t> lens;          // bars of each row's result
    double ns_per_bar;                       // rough cost, to size the team
    std::int64_t work_bars;                  // bars the fused rows read
    int limit;                               // participants allowed
};

// The lock released for the parallel pass. A thread that takes the lock
// back while the interpreter is finalizing is ended by the interpreter with
// a forced unwind; here that would leave a destructor and abort the whole
// process. The thread is parked instead: the process is exiting, and nothing
// on this thread may run again.
class UniverseUnlocked {
public:
    UniverseUnlocked()
        : signals_(runs_signal_handlers()),
          next_check_(std::chrono::steady_clock::now() + kSignalCheckEvery),
          state_(PyEval_SaveThread()) {}
    UniverseUnlocked(const UniverseUnlocked&) = delete;
    UniverseUnlocked& operator=(const UniverseUnlocked&) = delete;
    ~UniverseUnlocked() { relock(state_); }

    // Between chunks of the pass: on the thread that runs the signal
    // handlers, at most every few tens of milliseconds, takes the lock back
    // to run them. True when one raised; its exception is then set, and the
    // lock is released again until the guard ends.
    bool interrupted() {
        if (!signals_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_check_) return false;
        relock(state_);
        const bool raised = PyErr_CheckSignals() < 0;
        state_ = PyEval_SaveThread();
        next_check_ = std::chrono::steady_clock::now() + kSignalCheckEvery;
        return raised;
    }

private:
    static constexpr std::chrono::milliseconds kSignalCheckEvery{20};

    // Only the main thread of the main interpreter runs signal handlers;
    // elsewhere PyErr_CheckSignals does nothing, and taking the lock back
    // for it would only cost time.
    static bool runs_signal_handlers() {
#if PY_VERSION_HEX < 0x030D0000
        return _PyOS_IsMainThread() != 0;
#else
        return PyInterpreterState_Get() == PyInterpreterState_Main() &&
               static_cast<long>(getpid()) == static_cast<long>(gettid());
#endif
    }

    static void relock(PyThreadState* state) {
        // Taking the lock throws nothing else: only the forced unwind
        // (abi::__forced_unwind, which is no object to bind to) lands here.
        try {
            PyEval_RestoreThread(state);
        } catch (...) {
            for (;;) pause();
        }
    }
    bool signals_;
    std::chrono::steady_clock::time_point next_check_;
    PyThreadState* state_;
};

template <class Compute>
struct PassContext {
    Compute* compute;
    const std::vector<unsigned char>* skip;
    std::vector<unsigned char>* declined;
    std::vector<Scratch>* scratch;
};

template <class Compute>
void pass_chunk(void* ctx, std::int64_t begin, std::int64_t end, int slot) {
    auto* c = static_cast<PassContext<Compute>*>(ctx);
    Scratch& s = (*c->scratch)[std::size_t(slot)];
    for (std::int64_t i = begin; i < end; ++i) {
        if ((*c->skip)[std::size_t(i)]) continue;
        bool ok = false;
        try {
            ok = (*c->compute)(i, s);
        } catch (...) {
            ok = false;  // out of memory here: kestrun gets the row and reports it
        }
        if (!ok) (*c->declined)[std::size_t(i)] = 1;
    }
}

// `call_row(i)` calls kestrun for row i (through call_for_row) and returns
// its result; `compute(i, scratch)` runs the fused row into the blocks.
template <class CallRow, class Compute>
Ref run_universe(Plan& plan, Outputs& out, std::initializer_list<int> typenums, int unit, CallRow&& call_row,
                 Compute&& compute) {
    const std::int64_t m = plan.rows;
    std::vector<Ref> from_kestrun(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i)
        if (plan.via_kestrun[std::size_t(i)]) from_kestrun[std::size_t(i)] = call_row(i);

    out.allocate(plan.form, plan.lens, typenums, unit);
    if (plan.form == Form::two_d)
        for (std::int64_t i = 0; i < m; ++i)
            if (from_kestrun[std::size_t(i)]) out.copy_in(i, from_kestrun[std::size_t(i)].get(), kestrun_name(plan.fn));

    std::vector<unsigned char> declined(std::size_t(m), 0);
    std::int64_t fused_rows = 0;
    for (std::int64_t i = 0; i < m; ++i) fused_rows += !plan.via_kestrun[std::size_t(i)];
    if (fused_rows > 0) {
        const int team = participants_for(double(plan.work_bars) * plan.ns_per_bar, plan.limit);
        std::vector<Scratch> scratch(static_cast<std::size_t>(team));
        const std::int64_t avg = plan.work_bars / fused_rows;
        const std::int64_t chunk = avg >= 4096 ? 1 : 4096 / (avg + 1) + 1;
        using C = std::remove_reference_t<Compute>;
        PassContext<C> ctx{&compute, &plan.via_kestrun, &declined, &scratch};
        bool finished;
        {
            UniverseUnlocked unlocked;
            auto stop = [](void* g) { return static_cast<UniverseUnlocked*>(g)->interrupted(); };
            finished = parallel_rows_until(m, chunk, team, &pass_chunk<C>, &ctx, stop, &unlocked);
        }
        // Interrupted: no chunk runs any more; the blocks go with `out`.
        if (!finished) fail();
    }

    for (std::int64_t i = 0; i < m; ++i) {
        if (!declined[std::size_t(i)]) continue;
        Ref r = call_row(i);
        if (plan.form == Form::two_d) out.copy_in(i, r.get(), kestrun_name(plan.fn));
        else from_kestrun[std::size_t(i)] = std::move(r);
    }
    return out.assemble(plan.form, m, from_kestrun);
}

}  // namespace kr::many
