#include "frame/gil.hpp"

#include <unistd.h>

namespace kr {
namespace {

constexpr std::chrono::milliseconds kSignalCheckEvery{20};

// Only the main thread of the main interpreter runs signal handlers;
// elsewhere PyErr_CheckSignals does nothing, so taking the lock back for it
// would only cost time.
bool runs_signal_handlers() {
#if PY_VERSION_HEX < 0x030D0000
    return _PyOS_IsMainThread() != 0;
#else
    return PyInterpreterState_Get() == PyInterpreterState_Main() &&
           static_cast<long>(getpid()) == static_cast<long>(gettid());
#endif
}

}  // namespace

void park_thread_forever() noexcept {
    for (;;) pause();
}

GilRelease::GilRelease(bool release) {
    if (!release) return;
    // Released while finalisation already runs: this is the finalising
    // thread itself (no other one can hold the lock then), which CPython
    // never ends.
    finalizer_ = interpreter_finalizing();
    signals_ = runs_signal_handlers();
    next_check_ = std::chrono::steady_clock::now() + kSignalCheckEvery;
    state_ = PyEval_SaveThread();
}

void GilRelease::retake() {
    if (!finalizer_ && interpreter_finalizing()) park_thread_forever();
    PyEval_RestoreThread(state_);
}

GilRelease::~GilRelease() noexcept(false) {
    if (state_) retake();
}

bool GilRelease::interrupted() {
    if (!state_ || !signals_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check_) return false;
    retake();
    const bool raised = PyErr_CheckSignals() < 0;
    state_ = PyEval_SaveThread();
    next_check_ = std::chrono::steady_clock::now() + kSignalCheckEvery;
    return raised;
}

}  // namespace kr
