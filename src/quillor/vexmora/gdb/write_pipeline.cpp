#include "write_pipeline.hpp"

#include "../core/binding/call.hpp"
#include "../core/binding/capsule.hpp"
#include "../core/binding/signal_waits.hpp"
#include "../core/gdal/names.hpp"

#include <chrono>

namespace vexmora::gdb {
namespace {

constexpr const char* capsule_name = "quillor.vexmora.gdb.WritePipeline";
const Name staging_budget_name{"_staging_budget"};

bool one_worker_thread(const Function& fn) {
    Ref threads = fn.global(names::VEXMORA_THREADS);
    if (!PyLong_Check(threads.get())) return false;
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(threads, &overflow);
    if (n == -1 && PyErr_Occurred()) throw_python_error();
    return overflow == 0 && n <= 1;
}

// The module's `_staging_budget` when it is set (an internal setting that
// the module does not bind: tests set it to send small tables down the
// route of large ones), else the default.
std::uint64_t staging_budget(const Function& fn) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(fn.globals, staging_budget_name, &value) < 0) throw_python_error();
    if (value == nullptr) return staging_budget_bytes;
    const Ref owned = Ref::steal(value);
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        const unsigned long long bytes = PyLong_AsUnsignedLongLong(value);
        if (!(bytes == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return bytes;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_ValueError, "%U must be a number of bytes, not %R", staging_budget_name.get(), value);
    throw_python_error();
}

}  // namespace

WritePipeline::WritePipeline(PyObject* items, std::uint64_t budget)
    : items_(own(PySequence_Tuple(items))),
      active_(static_cast<std::size_t>(PyTuple_GET_SIZE(items_.get())), 0),
      unsettled_(active_.size(), 0),
      budget_(budget) {}

bool WritePipeline::reserving_turn_of(std::size_t index) const {
    if (index == unplaced) return true;
    for (std::size_t k = 0; k < index; ++k) {
        if (unsettled_[k] != 0) return false;
    }
    return true;
}

bool WritePipeline::turn_of(std::size_t index) const {
    if (index == unplaced) return true;
    for (std::size_t k = 0; k < index; ++k) {
        if (active_[k] != 0) return false;
    }
    return true;
}

Ref new_write_pipeline(const Function& fn, PyObject* items) {
    return make_capsule<WritePipeline>(capsule_name, items, one_worker_thread(fn) ? 0 : staging_budget(fn));
}

WritePipeline& write_pipeline_of(PyObject* capsule) {
    return capsule_object<WritePipeline>(capsule, capsule_name);
}

WritePlace::WritePlace(WritePipeline& pipeline, PyObject* item) : pipeline_(pipeline) {
    PyObject* items = pipeline_.items_.get();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
        if (PyTuple_GET_ITEM(items, i) == item) {
            index_ = static_cast<std::size_t>(i);
            break;
        }
    }
    if (index_ == WritePipeline::unplaced) return;
    const std::lock_guard held(pipeline_.mutex_);
    ++pipeline_.active_[index_];
    ++pipeline_.unsettled_[index_];
    active_ = true;
    settled_ = false;
}

WritePlace::~WritePlace() {
    pass_turn();
    release();
}

void WritePlace::settle() {
    if (settled_) return;
    --pipeline_.unsettled_[index_];
    settled_ = true;
}

void WritePlace::pass_turn() {
    if (!active_) return;
    {
        const std::lock_guard held(pipeline_.mutex_);
        settle();
        --pipeline_.active_[index_];
        active_ = false;
    }
    pipeline_.changed_.notify_all();
}

void WritePlace::release() {
    {
        const std::lock_guard held(pipeline_.mutex_);
        if (reserved_ != 0) {
            pipeline_.reserved_ -= reserved_;
            reserved_ = 0;
        }
    }
    pipeline_.changed_.notify_all();
}

template <class Ready>
void WritePlace::wait_until(Ready ready) {
    {
        const std::lock_guard held(pipeline_.mutex_);
        if (ready()) return;
    }
    wait_answering_signals([&] {
        return without_interpreter_lock([&] {
            std::unique_lock held(pipeline_.mutex_);
            return pipeline_.changed_.wait_for(held, wait_slice, ready);
        });
    });
}

bool WritePlace::reserve(std::uint64_t bytes) {
    bool reserved = false;
    wait_until([&] {
        if (!pipeline_.reserving_turn_of(index_)) return false;
        settle();
        if (pipeline_.budget_ != 0 && bytes <= pipeline_.budget_ - pipeline_.reserved_) {
            pipeline_.reserved_ += bytes;
            reserved_ = bytes;
            reserved = true;
        }
        return true;
    });
    pipeline_.changed_.notify_all();
    return reserved;
}

bool WritePlace::reserve_if_room(std::uint64_t bytes) {
    const std::lock_guard held(pipeline_.mutex_);
    if (reserved_ != 0 || bytes > pipeline_.budget_ - pipeline_.reserved_) return false;
    pipeline_.reserved_ += bytes;
    reserved_ = bytes;
    return true;
}

void WritePlace::wait_for_turn() {
    {
        const std::lock_guard held(pipeline_.mutex_);
        settle();
    }
    pipeline_.changed_.notify_all();
    wait_until([&] { return pipeline_.turn_of(index_); });
}

}  // namespace vexmora::gdb
