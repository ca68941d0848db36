/*
 * Each thread keeps a chain of running tasks, linked through outer_ with current_stop at its head;
 * the static functions read or mark that head alone.
 */
#include "task_stop.hpp"

#include "capsule.hpp"

namespace vexmora {
namespace {

constexpr const char* flag_name = "quillor.vexmora.stop_flag";

thread_local TaskStop* current_stop = nullptr;

}  // namespace

Ref new_stop_flag() { return make_capsule<std::atomic<bool>>(flag_name, false); }

std::atomic<bool>& stop_flag_of(PyObject* capsule) { return capsule_object<std::atomic<bool>>(capsule, flag_name); }

TaskStop::TaskStop(PyObject* flag_capsule) noexcept : flag_capsule_(flag_capsule), outer_(current_stop) {
    current_stop = this;
}

// Correct only if instances on a thread end in reverse order of construction.
TaskStop::~TaskStop() { current_stop = outer_; }

PyObject* TaskStop::current_flag() noexcept { return current_stop == nullptr ? nullptr : current_stop->flag_capsule_; }

bool TaskStop::pending() noexcept {
    // Delivery is tested first, so a flag still set no longer counts once the stop was raised.
    return current_stop != nullptr && !current_stop->delivered_ &&
           stop_flag_of(current_stop->flag_capsule_).load(std::memory_order_relaxed);
}

void TaskStop::mark_delivered() noexcept {
    if (current_stop != nullptr) current_stop->delivered_ = true;
}

void TaskStop::raise_stop() {
    // Marked before the throw, so waits during unwinding find pending() false.
    mark_delivered();
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw_python_error();
}

}  // namespace vexmora
