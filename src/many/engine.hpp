// The run of one batch call over a universe of rows. Its rule: row i of the
// result is what kestrun.<fn>(row i, ...) returns at that moment, with the
// floating-point reports of that call, as in a loop of kestrun calls.
//
//   1. with the lock: the result blocks are allocated whole;
//   2. without the lock, once for the universe, only while kestrun's
//      namespace is as imported: the rows kestrun would compute with the
//      same kernels (its fused path) are spread over the thread pool, up to
//      the first row kestrun refuses (the loop stops there);
//   3. with the lock, in row order: every other row is computed by kestrun
//      itself (rows kestrun refuses or takes its generic path for, rows
//      whose fused run declined because of a floating-point condition
//      NumPy would report or a window only NumPy settles, and every row
//      once the namespace is not as imported), with its reports. Python code
//      may run in those calls; when it leaves the namespace changed, the
//      rows after it go through kestrun too.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "frame/gil.hpp"
#include "frame/ref.hpp"
#include "kernels/thread_pool.hpp"
#include "many/blocks.hpp"
#include "many/frame.hpp"
#include "many/row_kernels.hpp"

namespace kr::many {

// The result series of one function: one block each, and the dict keys when
// the per-row result is a dict.
struct Outputs {
    std::vector<Block> blocks;
    const ResultKey* keys = nullptr;  // the table's result keys; null: one plain array per row
    std::vector<FreshPages> fresh;    // blocks that are new mappings, not touched yet

    void allocate(Form form, const std::vector<std::int64_t>& lens, std::int64_t row_len,
                  const std::vector<int>& typenums, int unit) {
        blocks.resize(typenums.size());
        std::size_t k = 0;
        for (int t : typenums) blocks[k++].allocate(form, t, lens, row_len, unit, &fresh);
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
            PyObject* v = PyDict_GetItemString(result, keys[k].name);
            if (!v) {
                PyErr_Format(PyExc_KeyError, "row %lld: kestrun.%s returned no '%s'", static_cast<long long>(i),
                             fname, keys[k].name);
                fail();
            }
            blocks[k].copy_in(i, v, fname);
        }
    }

    Ref dict_of(bool whole, std::int64_t i) const {
        Ref d = check(PyDict_New());
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            Ref v = whole ? blocks[k].whole() : blocks[k].entry(i);
            check_status(PyDict_SetItemString(d.get(), keys[k].name, v.get()));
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
    std::vector<unsigned char> refused;      // rows kestrun refuses whatever else holds
    std::vector<std::int64_t> lens;          // bars of each row's result
    std::int64_t row_len = 0;                // bars of every row's result, 2-D form
    double ns_per_bar;                       // rough cost, to size the team
    std::int64_t work_bars;                  // bars the fused rows read
    int limit;                               // participants allowed
};

template <class Compute>
struct PassContext {
    Compute* compute;
    const std::vector<unsigned char>* skip;
    std::vector<unsigned char>* declined;
    std::vector<Scratch>* scratch;
};

// Fused row i by itself; a row that declines is left to kestrun. Pool
// workers and the calling thread run here without the lock and call no
// Python, so no forced unwind can pass (frame/boundary.hpp).
template <class Compute>
void compute_row(Compute& compute, std::int64_t i, Scratch& s, std::vector<unsigned char>& declined) {
    bool ok = false;
    try {
        ok = compute(i, s);
    } catch (const std::exception&) {
        ok = false;  // out of memory here: kestrun gets the row and reports it
    }
    if (!ok) declined[std::size_t(i)] = 1;
}

template <class Compute>
void pass_chunk(void* ctx, std::int64_t begin, std::int64_t end, int slot) {
    auto* c = static_cast<PassContext<Compute>*>(ctx);
    Scratch& s = (*c->scratch)[std::size_t(slot)];
    for (std::int64_t i = begin; i < end; ++i)
        if (!(*c->skip)[std::size_t(i)]) compute_row(*c->compute, i, s, *c->declined);
}

// Rows computed in lock-step groups (kernels/lanes.hpp): the fused rows,
// longest first so that a group's rows have similar lengths, cut into groups
// of at most `max_rows`, and as many groups as keep every participant busy.
// A group costs about as much per vector of `quantum` rows as a full one,
// filled or not: the rows are dealt out in whole vectors, as evenly as the
// group count allows, so that no participant runs half-empty vectors.
struct LaneGroups {
    std::vector<std::int64_t> rows;   // fused rows in group order
    std::vector<std::int64_t> start;  // group g is rows[start[g] .. start[g + 1])
};

inline LaneGroups lane_groups(const Plan& plan, std::int64_t fused_end, int max_rows, int quantum, int team) {
    LaneGroups g;
    for (std::int64_t i = 0; i < fused_end; ++i)
        if (!plan.via_kestrun[std::size_t(i)]) g.rows.push_back(i);
    const std::vector<std::int64_t>& lens = plan.lens;
    std::stable_sort(g.rows.begin(), g.rows.end(),
                     [&](std::int64_t a, std::int64_t b) { return lens[std::size_t(a)] > lens[std::size_t(b)]; });
    const std::int64_t fused = std::int64_t(g.rows.size());
    if (quantum < 1 || max_rows % quantum != 0) quantum = 1;
    const std::int64_t vectors = (fused + quantum - 1) / quantum;
    const std::int64_t per_group = max_rows / quantum;
    const std::int64_t per_round = std::int64_t(team) * per_group;
    std::int64_t groups = std::int64_t(team) * ((vectors + per_round - 1) / per_round);
    if (groups > vectors) groups = vectors;
    // Group k holds vectors/groups vectors, one more for the first
    // vectors % groups of them; the last group ends at the last row.
    std::int64_t b = 0;
    for (std::int64_t k = 0; k < groups && b < fused; ++k) {
        g.start.push_back(b);
        b += quantum * (vectors / groups + (k < vectors % groups ? 1 : 0));
    }
    g.start.push_back(fused);
    return g;
}

template <class Compute, class Group>
struct GroupContext {
    Compute* compute;
    Group* group;
    const LaneGroups* groups;
    std::vector<unsigned char>* declined;
    std::vector<Scratch>* scratch;
};

// Groups [begin, end): each in lock-step; a row its group leaves alone is
// computed by itself, and a row that declines by itself is left to kestrun.
template <class Compute, class Group>
void group_chunk(void* ctx, std::int64_t begin, std::int64_t end, int slot) {
    auto* c = static_cast<GroupContext<Compute, Group>*>(ctx);
    Scratch& s = (*c->scratch)[std::size_t(slot)];
    for (std::int64_t g = begin; g < end; ++g) {
        const std::int64_t b = c->groups->start[std::size_t(g)];
        const int count = int(c->groups->start[std::size_t(g) + 1] - b);
        const std::int64_t* rows = c->groups->rows.data() + b;
        // A row stays to be computed by itself unless its group clears its
        // mark (every group kernel sets each of its rows' marks).
        unsigned char alone[kMaxLaneRows];
        std::fill_n(alone, kMaxLaneRows, static_cast<unsigned char>(1));
        // A group kernel that runs out of memory (halftrend's pairs hold
        // buffers of their own) leaves every row of its group to be computed
        // by itself, which writes all of that row's results again.
        try {
            (*c->group)(rows, count, alone);
        } catch (const std::exception&) {
            std::fill_n(alone, kMaxLaneRows, static_cast<unsigned char>(1));
        }
        for (int k = 0; k < count; ++k)
            if (alone[k]) compute_row(*c->compute, rows[k], s, *c->declined);
    }
}

// Long rows of one length in lock-step groups, also split in time: each
// group runs its bars segment by segment (a segment continues from the
// state its group's previous one left), and any participant may take the
// next segment of any group whose previous segment is done. A group is
// then no longer tied to one thread for its whole run: a participant that
// runs slower (a virtual core of a shared machine at times runs at half
// speed while the others are busy) takes fewer segments, and the load
// evens out at the grain of a segment instead of a group.
struct TimeSplit {
    std::int64_t min_bars = 0;      // rows at least this long are split (0: never)
    std::int64_t segments = 1;      // about this many segments per row,
    std::int64_t bars_unit = 1;     // of a multiple of this many bars,
    std::int64_t min_segment = 1;   // and at least this many; the last one takes the rest

    std::int64_t segment_bars(std::int64_t len) const {
        const std::int64_t bars = len / segments / bars_unit * bars_unit;
        return bars > min_segment ? bars : min_segment;
    }
};

// The schedule of the segments: group g's state is next segment * 2, plus 1
// while a participant runs one. A participant takes, of the groups not
// running, the one with the most rows times segments still to run (the
// longest chain first), so that the groups finish together.
struct SegmentSchedule {
    std::int64_t segments = 0;  // per group
    std::int64_t bars = 0;
    std::int64_t len = 0;       // every row's length
    std::unique_ptr<std::atomic<std::int64_t>[]> state;
    std::vector<std::array<unsigned char, kMaxLaneRows>> alone;

    // A group and the segment of it the caller now runs. Called once per
    // segment of the whole run, so a segment is always left to take: when
    // every one left belongs to a running group, waits for one of them.
    std::pair<std::int64_t, std::int64_t> take(const LaneGroups& groups) {
        const std::int64_t count = std::int64_t(groups.start.size()) - 1;
        for (int spins = 0;; ++spins) {
            std::int64_t best = -1, best_state = 0, best_work = 0;
            for (std::int64_t g = 0; g < count; ++g) {
                const std::int64_t s = state[std::size_t(g)].load(std::memory_order_relaxed);
                if ((s & 1) || (s >> 1) >= segments) continue;
                const std::int64_t work =
                    (segments - (s >> 1)) * (groups.start[std::size_t(g) + 1] - groups.start[std::size_t(g)]);
                if (work > best_work) best = g, best_state = s, best_work = work;
            }
            if (best >= 0 && state[std::size_t(best)].compare_exchange_strong(
                                 best_state, best_state | 1, std::memory_order_acquire, std::memory_order_relaxed))
                return {best, best_state >> 1};
            if (best < 0) {
                if (spins % 64 == 63) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
                else __builtin_ia32_pause();
#endif
            }
        }
    }

    void done(std::int64_t g, std::int64_t segment) {
        state[std::size_t(g)].store((segment + 1) * 2, std::memory_order_release);
    }
};

template <class Compute, class Segment>
struct SegmentContext {
    Compute* compute;
    Segment* segment;
    const LaneGroups* groups;
    SegmentSchedule* schedule;
    std::vector<unsigned char>* declined;
    std::vector<Scratch>* scratch;
};

// One segment of some group per index (which group is the schedule's
// choice); after a group's last segment, its rows that a segment left alone
// are computed by themselves, as group_chunk does.
template <class Compute, class Segment>
void segment_chunk(void* ctx, std::int64_t begin, std::int64_t end, int slot) {
    auto* c = static_cast<SegmentContext<Compute, Segment>*>(ctx);
    SegmentSchedule& sch = *c->schedule;
    Scratch& s = (*c->scratch)[std::size_t(slot)];
    for (std::int64_t task = begin; task < end; ++task) {
        const auto [g, segment] = sch.take(*c->groups);
        const std::int64_t b = c->groups->start[std::size_t(g)];
        const int count = int(c->groups->start[std::size_t(g) + 1] - b);
        const std::int64_t* rows = c->groups->rows.data() + b;
        const std::int64_t t0 = segment * sch.bars;
        const std::int64_t t1 = segment + 1 == sch.segments ? sch.len : t0 + sch.bars;
        unsigned char alone[kMaxLaneRows];
        std::fill_n(alone, kMaxLaneRows, static_cast<unsigned char>(1));
        try {
            (*c->segment)(rows, count, t0, t1, alone);
        } catch (const std::exception&) {
            std::fill_n(alone, kMaxLaneRows, static_cast<unsigned char>(1));
        }
        auto& left = sch.alone[std::size_t(g)];
        for (int k = 0; k < count; ++k) left[std::size_t(k)] |= alone[k];
        const bool last = segment + 1 == sch.segments;
        sch.done(g, segment);
        if (!last) continue;
        for (int k = 0; k < count; ++k)
            if (left[std::size_t(k)]) compute_row(*c->compute, rows[k], s, *c->declined);
    }
}

// `call_row(i, f)` calls kestrun's function `f` for row i (through
// call_for_row) and returns its result; `compute(i, scratch)` runs the fused
// row into the blocks. With `group_rows` > 0 the fused rows run in lock-step
// groups of at most that many, dealt out in vectors of `group_quantum` rows,
// through `group(rows, count, alone)`, which sets alone[k] for each row it
// leaves to `compute`. With `split.min_bars` > 0, more than one
// participant, every fused row of one length of at least that, and more
// groups (as wide as one participant would run them) than participants,
// those groups run in segments (TimeSplit::segment_bars) instead, through
// `segment(rows, count, t0, t1, alone)`: bars [t0, t1) of the group's rows,
// continuing from what the group's segment before left (t0 = 0: from the
// rows' start), setting alone[k] for each row it leaves to `compute` (a row
// any segment leaves is computed by itself, whole, after the last one).
template <class CallRow, class Compute, class Group, class Segment>
Ref run_universe(Plan& plan, Outputs& out, const std::vector<int>& typenums, int unit, CallRow&& call_row,
                 Compute&& compute, int group_rows, int group_quantum, Group&& group, const TimeSplit& split,
                 Segment&& segment) {
    const std::int64_t m = plan.rows;
    std::vector<Ref> from_kestrun(static_cast<std::size_t>(m));
    bool as_imported = namespace_as_imported(plan.fn);
    // Rows from the first refused one on never run in the loop.
    std::int64_t fused_end = as_imported ? m : 0;
    for (std::int64_t i = 0; i < fused_end; ++i)
        if (plan.refused[std::size_t(i)]) fused_end = i;

    out.allocate(plan.form, plan.lens, plan.row_len, typenums, unit);

    std::vector<unsigned char> declined(std::size_t(m), 0);
    std::int64_t fused_rows = 0;
    for (std::int64_t i = 0; i < fused_end; ++i) fused_rows += !plan.via_kestrun[std::size_t(i)];
    if (fused_rows > 0) {
        const int team = participants_for(double(plan.work_bars) * plan.ns_per_bar, plan.limit);
        std::vector<Scratch> scratch(static_cast<std::size_t>(team));
        using C = std::remove_reference_t<Compute>;
        using G = std::remove_reference_t<Group>;
        using S = std::remove_reference_t<Segment>;
        LaneGroups groups;
        SegmentSchedule schedule;
        if (group_rows > 0) {
            groups = lane_groups(plan, fused_end, group_rows, group_quantum, team);
            // Rows sorted longest first: one length when the first and the
            // last have it.
            const std::int64_t len = plan.lens[std::size_t(groups.rows.front())];
            const std::int64_t bars = split.min_bars > 0 ? split.segment_bars(len) : 0;
            if (split.min_bars > 0 && team > 1 && len >= split.min_bars && bars > 0 && len / bars >= 2 &&
                plan.lens[std::size_t(groups.rows.back())] == len) {
                // The groups one participant would run, as wide as they go:
                // split when there are more of them than participants, so
                // that a participant finds a group to continue.
                LaneGroups wide = lane_groups(plan, fused_end, group_rows, group_quantum, 1);
                const std::int64_t count = std::int64_t(wide.start.size()) - 1;
                if (count > team) {
                    groups = std::move(wide);
                    schedule.bars = bars;
                    schedule.len = len;
                    schedule.segments = len / bars;
                    schedule.state.reset(new std::atomic<std::int64_t>[std::size_t(count)]);
                    for (std::int64_t g = 0; g < count; ++g) schedule.state[std::size_t(g)].store(0);
                    schedule.alone.assign(std::size_t(count), {});
                }
            }
        }
        bool finished;
        {
            // The shared lock guard: it never takes the lock back once
            // finalisation has begun (frame/gil.hpp).
            GilRelease unlocked;
            auto stop = [](void* g) { return static_cast<GilRelease*>(g)->interrupted(); };
            // New mappings are faulted first, a huge page per chunk
            // (frame/block_memory.hpp), rather than by the rows' writers.
            if (team > 1 && !out.fresh.empty()) {
                auto touch = [](void* pages, std::int64_t begin, std::int64_t end, int) {
                    touch_fresh_chunks(*static_cast<const std::vector<FreshPages>*>(pages), begin, end);
                };
                parallel_rows(fresh_chunks(out.fresh), 1, team, touch, &out.fresh);
            }
            if (schedule.segments > 0) {
                SegmentContext<C, S> ctx{&compute, &segment, &groups, &schedule, &declined, &scratch};
                finished = parallel_rows_until((std::int64_t(groups.start.size()) - 1) * schedule.segments, 1,
                                               team, &segment_chunk<C, S>, &ctx, stop, &unlocked);
            } else if (group_rows > 0) {
                GroupContext<C, G> ctx{&compute, &group, &groups, &declined, &scratch};
                finished = parallel_rows_until(std::int64_t(groups.start.size()) - 1, 1, team,
                                               &group_chunk<C, G>, &ctx, stop, &unlocked);
            } else {
                const std::int64_t avg = plan.work_bars / fused_rows;
                const std::int64_t chunk = avg >= 4096 ? 1 : 4096 / (avg + 1) + 1;
                PassContext<C> ctx{&compute, &plan.via_kestrun, &declined, &scratch};
                finished = parallel_rows_until(fused_end, chunk, team, &pass_chunk<C>, &ctx, stop, &unlocked);
            }
        }
        // Interrupted: no chunk runs any more; the blocks go with `out`.
        if (!finished) fail();
    }

    for (std::int64_t i = 0; i < m; ++i) {
        const std::size_t r = std::size_t(i);
        if (as_imported && i < fused_end && !plan.via_kestrun[r] && !declined[r]) continue;
        Ref result;
        if (as_imported) {
            result = call_row(i, kestrun_function(plan.fn));
            // The call may have run Python code (a subclass's operator, an
            // np.errstate callback, a warning filter) that rebound a name.
            as_imported = namespace_as_imported(plan.fn);
        } else {
            Ref function = current_kestrun_function(plan.fn);
            result = call_row(i, function.get());
        }
        if (plan.form == Form::two_d) out.copy_in(i, result.get(), kestrun_name(plan.fn));
        else from_kestrun[r] = std::move(result);
    }
    return out.assemble(plan.form, m, from_kestrun);
}

// Lock-step groups, never split in time.
template <class CallRow, class Compute, class Group>
Ref run_universe(Plan& plan, Outputs& out, const std::vector<int>& typenums, int unit, CallRow&& call_row,
                 Compute&& compute, int group_rows, int group_quantum, Group&& group) {
    auto no_segments = [](const std::int64_t*, int, std::int64_t, std::int64_t, unsigned char*) {};
    return run_universe(plan, out, typenums, unit, call_row, compute, group_rows, group_quantum, group, TimeSplit{},
                        no_segments);
}

// One fused row at a time.
template <class CallRow, class Compute>
Ref run_universe(Plan& plan, Outputs& out, const std::vector<int>& typenums, int unit, CallRow&& call_row,
                 Compute&& compute) {
    auto no_groups = [](const std::int64_t*, int, unsigned char*) {};
    return run_universe(plan, out, typenums, unit, call_row, compute, 0, 1, no_groups);
}

}  // namespace kr::many
