// A call's request that its tasks stop, and the task's side of it on the
// thread that runs the task.
//
// A call that is interrupted sets its stop flag from the calling thread. A
// task installs the flag of its call for its thread (TaskStop) while it
// runs; what the task waits on then asks pending() between slices of the
// wait, and a translation's progress callback asks the flag itself. The
// stop is raised in a task once (raise_stop or a callback that reported
// it, mark_delivered): what the task then does on its way out (rollbacks,
// closes, removing what it had begun) waits as it would without a stop,
// so that it finishes.
#pragma once

#include "ref.hpp"

#include <atomic>

namespace vexmora {

// A capsule holding one call's stop flag, unset.
Ref new_stop_flag();
// The flag of a capsule made by new_stop_flag: read from any thread.
std::atomic<bool>& stop_flag_of(PyObject* capsule);

// The stop of the call whose task runs on this thread, installed for as long
// as this lives (the outer one restored after it).
class TaskStop {
public:
    explicit TaskStop(PyObject* flag_capsule) noexcept;
    ~TaskStop();
    TaskStop(const TaskStop&) = delete;
    TaskStop& operator=(const TaskStop&) = delete;

    // Whether the stop was raised in this task.
    bool delivered() const noexcept { return delivered_; }

    // The flag capsule of this thread's task (borrowed), or null when no
    // task runs on this thread.
    static PyObject* current_flag() noexcept;
    // Whether this thread's task is asked to stop and has not been told yet.
    static bool pending() noexcept;
    // The stop has been told to this thread's task (a progress callback
    // that ended a translation).
    static void mark_delivered() noexcept;
    // Raises KeyboardInterrupt in this thread's task, marking it delivered.
    [[noreturn]] static void raise_stop();

private:
    PyObject* flag_capsule_;  // held by the task function that runs the task
    bool delivered_ = false;
    TaskStop* outer_;
};

}  // namespace vexmora
