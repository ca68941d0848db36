// Work done without the interpreter lock, and waits that answer signals
// while they wait: a Ctrl-C raises KeyboardInterrupt from the wait within
// one slice of it, as the interpreter's own blocking calls do, instead of
// waiting on. On the main thread that is the signal itself; on a task's
// thread, which receives no signals, it is the stop of the task's call
// (task_stop.hpp), raised once in the task.
#pragma once

#include "ref.hpp"
#include "task_stop.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>

namespace vexmora {

// The longest stretch that a wait spends without answering signals.
inline constexpr std::chrono::milliseconds wait_slice{100};

// work(), run without the interpreter lock so that other threads go on
// meanwhile. `work` must touch no Python object and throw nothing.
template <class Work>
auto without_interpreter_lock(Work&& work) noexcept {
    PyThreadState* state = PyEval_SaveThread();
    if constexpr (std::is_void_v<decltype(work())>) {
        work();
        PyEval_RestoreThread(state);
    } else {
        auto result = work();
        PyEval_RestoreThread(state);
        return result;
    }
}

// Calls attempt() until it returns true, answering signals and the task's
// stop between attempts. Each attempt bounds its own wait (a slice of
// wait_slice, say); it runs with the interpreter lock held, and may throw.
template <class Attempt>
void wait_answering_signals(Attempt&& attempt) {
    while (!attempt()) {
        if (PyErr_CheckSignals() < 0) throw_python_error();
        if (TaskStop::pending()) TaskStop::raise_stop();
    }
}

// Calls attempt() until it returns true, pausing between attempts without
// the interpreter lock, first for `first`, then twice as long each time up
// to `most`, and answering signals after each pause.
template <class Attempt>
void poll_answering_signals(Attempt&& attempt, std::chrono::milliseconds first, std::chrono::milliseconds most) {
    std::chrono::milliseconds pause = first;
    wait_answering_signals([&] {
        if (attempt()) return true;
        without_interpreter_lock([&] { std::this_thread::sleep_for(pause); });
        pause = std::min(pause * 2, most);
        return false;
    });
}

// Holds a mutex for as long as it lives; waits for it without the
// interpreter lock, answering signals.
class HeldLock {
public:
    explicit HeldLock(std::timed_mutex& mutex) : mutex_(mutex) {
        if (mutex_.try_lock()) return;
        wait_answering_signals(
            [&] { return without_interpreter_lock([&] { return mutex_.try_lock_for(wait_slice); }); });
    }
    ~HeldLock() { mutex_.unlock(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    std::timed_mutex& mutex_;
};

// The interrupt behind `error` (a new reference): the error itself when it
// is not an Exception (KeyboardInterrupt); else a KeyboardInterrupt in the
// chain of exceptions it was raised while handling, as when the interrupt
// cut threading's Condition.wait short and its exit then failed ("release
// unlocked lock"); null when there is none.
inline Ref interrupt_behind(PyObject* error) noexcept {
    if (!PyErr_GivenExceptionMatches(error, PyExc_Exception)) return Ref::borrow(error);
    Ref current = Ref::steal(PyException_GetContext(error));
    for (int depth = 0; current && depth < 8; ++depth) {
        if (PyErr_GivenExceptionMatches(current.get(), PyExc_KeyboardInterrupt)) return current;
        current = Ref::steal(PyException_GetContext(current.get()));
    }
    return Ref();
}

}  // namespace vexmora
