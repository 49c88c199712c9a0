// Releasing the interpreter lock around native loops, and taking it back in a
// way that interpreter finalisation cannot turn into a crash.
//
// From the moment Py_FinalizeEx marks the runtime as finalising, CPython up
// to 3.13 ends any other thread that tries to take the lock back
// (PyEval_RestoreThread calls pthread_exit, 3.14 hangs the thread instead).
// With glibc, pthread_exit unwinds the thread's stack as a "forced unwind":
// the unwinder runs every C++ destructor on the way and aborts the process
// ("terminate called without an active exception") when it meets a noexcept
// frame, or ("FATAL: exception not rethrown") when a catch (...) swallows it.
// So this file
//   - never takes the lock back once finalisation has begun: the thread parks
//     for good instead, keeping its stack (pool workers may still read it);
//   - takes it back in a destructor declared noexcept(false), for the short
//     window where finalisation begins while the thread is already waiting
//     for the lock: the forced unwind then leaves through the function's
//     error boundary, which rethrows it;
//   - lets the destructors of our references and views skip the interpreter
//     while such an unwind runs (python_usable_here), since the dying thread
//     does not hold the lock.
// NumPy's own loops (plain C) are ended the same way, without cleanup.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>

namespace kr {

// True once the runtime has begun finalising.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread may touch Python objects in a destructor: always,
// except while finalisation is ending a thread that does not hold the lock.
inline bool python_usable_here() noexcept {
    return !interpreter_finalizing() || PyGILState_Check();
}

// Blocks the calling thread until the process ends.
[[noreturn]] void park_thread_forever() noexcept;

// Loops shorter than this (in units of roughly a nanosecond of work) keep the
// lock. Measured with six threads over many short series (tema3, range_filter):
// releasing loses below about 10 microseconds of work per call, where the
// hand-offs of the lock cost more than the overlap gains, and wins above it
// (at 3000 bars 0.25x against 0.32x of the serial loop for tema3, at 10000
// 0.76x against 0.45x, at 30000 1.26x against 0.47x).
inline constexpr double kReleaseMinWork = 1.0e4;

// Releases the interpreter lock for the lifetime of the guard.
class GilRelease {
public:
    GilRelease() : GilRelease(true) {}
    // Keeps the lock (and does nothing) when `release` is false.
    explicit GilRelease(bool release);
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease() noexcept(false);

    // Between blocks of a long loop: on the thread that runs the signal
    // handlers, and at most every few tens of milliseconds, takes the lock
    // back to run them. True when one raised; its exception is then set and
    // the loop must stop (the lock is released again until the guard ends).
    bool interrupted();

private:
    void retake();

    PyThreadState* state_ = nullptr;  // null while the lock is kept
    bool finalizer_ = false;  // released while finalisation was already running
    bool signals_ = false;    // this thread runs the signal handlers
    std::chrono::steady_clock::time_point next_check_;
};

// Runs body(begin, end) over [0, n) in blocks of `block`, with the lock
// released when `work` is worth it and signals checked between blocks.
// body returns false to stop early. Returns 1 when every block ran, 0 when
// the body stopped, -1 when a signal handler raised (the exception is set).
template <class F>
int run_blocks(std::int64_t n, std::int64_t block, double work, F&& body) {
    if (block < 1) block = 1;
    GilRelease unlocked(work >= kReleaseMinWork);
    for (std::int64_t b0 = 0; b0 < n; b0 += block) {
        const std::int64_t b1 = n - b0 > block ? b0 + block : n;
        if (!body(b0, b1)) return 0;
        if (b1 < n && unlocked.interrupted()) return -1;
    }
    return 1;
}

}  // namespace kr
