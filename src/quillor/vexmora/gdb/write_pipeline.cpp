/*
 * Orders the writes of one call's tasks and shares out the memory they stage, with counters per
 * work item behind one mutex and one condition variable. A WritePlace registers its task on
 * construction, then reserves room, reads its table whole or in parts, waits for its turn, and
 * passes the turn on and releases the room. A change that could let another task go on is followed
 * by a wake-up of every waiter, which tests its own condition again. Python objects are read,
 * appended and freed outside the mutex, which guards only the bookkeeping.
 */
#include "write_pipeline.hpp"

#include "../core/binding/call.hpp"
#include "../core/binding/capsule.hpp"
#include "../core/binding/signal_waits.hpp"
#include "../core/gdal/names.hpp"

#include <chrono>
#include <climits>

namespace vexmora::gdb {
namespace {

constexpr const char* capsule_name = "quillor.vexmora.gdb.WritePipeline";
const Name staging_budget_name{"_staging_budget"};

// The call's worker threads as VEXMORA_THREADS of `fn`'s module gives them;
// a value that is not a number counts as many (the runner reports it).
long worker_threads(const Function& fn) {
    Ref threads = fn.global(names::VEXMORA_THREADS);
    if (!PyLong_Check(threads.get())) return LONG_MAX;
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(threads, &overflow);
    if (n == -1 && PyErr_Occurred()) throw_python_error();
    // A number too large for long is clamped towards its sign, so a huge negative count still ends
    // up as at most one thread and turns staging off.
    return overflow > 0 ? LONG_MAX : overflow < 0 ? LONG_MIN : n;
}

// Reading a table in parts costs a third more than reading it whole (the
// parts are copied into one dataset): it pays only where threads would wait
// otherwise. Measured on 8 tables of 100,000 features, against whole reads:
// 0.94 of the time at 8 threads, 1.03 at 4, 1.07 at 2.
constexpr long fewest_threads_for_parts = 4;

// The module's `_staging_budget` when it is set (an internal setting that
// the module does not bind: tests set it to send small tables down the
// route of large ones), else the default.
std::uint64_t staging_budget(const Function& fn) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(fn.globals, staging_budget_name, &value) < 0) throw_python_error();
    if (value == nullptr) return staging_budget_bytes;
    const Ref owned = Ref::steal(value);
    // bool is a subclass of int in Python, so without the second test True would pass as a budget
    // of one byte.
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        const unsigned long long bytes = PyLong_AsUnsignedLongLong(value);
        // The value -1 alone is ambiguous, as it is also the largest unsigned number; only with an
        // exception set does it mean failure. The OverflowError of a negative or oversized number
        // is cleared and gives way to the ValueError below.
        if (!(bytes == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return bytes;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_ValueError, "%U must be a number of bytes, not %R", staging_budget_name.get(), value);
    throw_python_error();
}

}  // namespace

// The initialisers rely on the order in which the members are declared: active_ takes its size
// from items_, and the other vectors take theirs from active_.
WritePipeline::WritePipeline(PyObject* items, std::uint64_t budget, bool parts)
    : items_(own(PySequence_Tuple(items))),
      active_(static_cast<std::size_t>(PyTuple_GET_SIZE(items_.get())), 0),
      unsettled_(active_.size(), 0),
      offered_(active_.size()),
      item_reserved_(active_.size(), 0),
      budget_(budget),
      parts_(parts) {}

// The limit is clamped to the list, so callers may pass unplaced to mean every item.
std::size_t WritePipeline::offering_item(std::size_t before) const {
    const std::size_t end = std::min(before, offered_.size());
    for (std::size_t i = 0; i < end; ++i) {
        const ChunkedRead* read = offered_[i].get();
        if (read != nullptr && !read->failed_ && !read->withdrawn_ && read->next_ < read->parts()) return i;
    }
    return unplaced;
}

std::optional<WritePipeline::Part> WritePipeline::next_part(std::size_t before) {
    const std::size_t i = offering_item(before);
    if (i == unplaced) return std::nullopt;
    // Advancing next_ under the mutex hands each part out once. The Part shares ownership of the
    // read, which thus outlives a withdrawal by its owner.
    return Part{offered_[i], offered_[i]->next_++};
}

void WritePipeline::hold(std::size_t index, std::uint64_t bytes) {
    reserved_ += bytes;
    // Bytes of a task without a place count in the total only, so no other task expects them back
    // from an earlier item.
    if (index != unplaced) item_reserved_[index] += bytes;
}

// With a budget of 384, 300 reserved and 100 wanted, 84 are free. If earlier items hold 200 of the
// 300, 284 could become free and the task waits; if they hold 10, only 94 could, and it does not.
// The subtractions cannot wrap, because reserved_ never exceeds budget_.
bool WritePipeline::room_comes_for(std::size_t index, std::uint64_t bytes) const {
    if (index == unplaced || bytes > budget_ / 2 || bytes <= budget_ - reserved_) return false;
    std::uint64_t before = 0;
    for (std::size_t k = 0; k < index; ++k) before += item_reserved_[k];
    return bytes <= budget_ - (reserved_ - before);
}

std::size_t WritePipeline::unwritten_before(std::size_t index) const {
    if (index == unplaced) return 0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < index; ++k) n += active_[k] != 0;
    return n;
}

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
    const long threads = worker_threads(fn);
    // With one thread the budget is 0 without `_staging_budget` being looked up.
    return make_capsule<WritePipeline>(capsule_name, items, threads <= 1 ? 0 : staging_budget(fn),
                                       threads >= fewest_threads_for_parts);
}

WritePipeline& write_pipeline_of(PyObject* capsule) {
    return capsule_object<WritePipeline>(capsule, capsule_name);
}

WritePlace::WritePlace(WritePipeline& pipeline, PyObject* item) : pipeline_(pipeline) {
    PyObject* items = pipeline_.items_.get();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
        // Items are matched by identity, so an object listed twice gives both its tasks the first
        // index; the counters are numbers rather than flags for that reason. The tuple never
        // changes, so the search needs no mutex.
        if (PyTuple_GET_ITEM(items, i) == item) {
            index_ = static_cast<std::size_t>(i);
            break;
        }
    }
    // Here active_ stays false and settled_ true, which keeps pass_turn and settle from indexing
    // the counters with unplaced.
    if (index_ == WritePipeline::unplaced) return;
    const std::lock_guard held(pipeline_.mutex_);
    ++pipeline_.active_[index_];
    ++pipeline_.unsettled_[index_];
    active_ = true;
    settled_ = false;
}

// Each step does nothing the second time, so a task that has already passed its turn or released
// its room is not counted twice. Staged parts are dropped before their room is given back.
WritePlace::~WritePlace() {
    withdraw();
    pass_turn();
    release();
}

bool WritePlace::withdraw() noexcept {
    if (!offered_) return false;
    bool failed = false;
    std::vector<Ref> held;  // freed once the mutex is released
    {
        const std::lock_guard locked(pipeline_.mutex_);
        offered_->withdrawn_ = true;
        failed = offered_->failed_;
        // Once moved out, results_ must not be indexed again; read_part tests withdrawn_ before it
        // stores a part that finishes late.
        held = std::move(offered_->results_);
        pipeline_.offered_[index_].reset();
    }
    offered_.reset();
    pipeline_.changed_.notify_all();
    return failed;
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
        // A task that ends before it reserves must settle here too, or later items would wait for
        // its reservation for ever.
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
            if (index_ != WritePipeline::unplaced) pipeline_.item_reserved_[index_] -= reserved_;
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
    // The wait runs in slices so that signals are answered between them. `ready` runs without the
    // interpreter lock and so must not call into Python. The mutex is released before the
    // interpreter lock is taken back, so no thread holds the first while waiting for the second.
    wait_answering_signals([&] {
        return without_interpreter_lock([&] {
            std::unique_lock held(pipeline_.mutex_);
            return pipeline_.changed_.wait_for(held, wait_slice, ready);
        });
    });
}

template <class Limit, class Ready>
void WritePlace::wait_reading_parts(const Function& fn, PyObject* src, Limit before, Ready ready) {
    for (;;) {
        std::optional<WritePipeline::Part> part;
        {
            const std::lock_guard held(pipeline_.mutex_);
            if (ready()) return;
            part = pipeline_.next_part(before());
        }
        if (part) {
            read_part(fn, src, std::move(*part));
            continue;
        }
        // Another task may take the offered part before this one wakes up, so the loop tests
        // everything again.
        wait_until([&] { return ready() || pipeline_.offering_item(before()) != WritePipeline::unplaced; });
    }
}

void WritePlace::read_part(const Function& fn, PyObject* src, WritePipeline::Part part) {
    ChunkedRead& read = *part.read;
    Ref result;
    Ref dropped;
    try {
        result = read.read(fn, src, part.k);
    } catch (const PythonError&) {
        {
            // The failure is recorded before the exception goes on in the reading task, which may
            // not be the owner; otherwise the owner would wait for this part without end.
            const std::lock_guard held(pipeline_.mutex_);
            ++read.finished_;
            read.failed_ = true;
        }
        pipeline_.changed_.notify_all();
        throw;
    }
    {
        const std::lock_guard held(pipeline_.mutex_);
        ++read.finished_;
        if (!result) read.failed_ = true;
        if (result && !read.withdrawn_ && !read.failed_) {
            read.results_[part.k] = std::move(result);
        } else {
            // A result that nobody will take is kept in `dropped`, to be freed after the mutex is
            // released.
            dropped = std::move(result);
        }
    }
    pipeline_.changed_.notify_all();
}

bool WritePlace::reserve(const Function& fn, PyObject* src, std::uint64_t bytes) {
    wait_reading_parts(fn, src, [&] { return index_; },
                       [&] { return pipeline_.reserving_turn_of(index_) && !pipeline_.room_comes_for(index_, bytes); });
    bool reserved = false;
    {
        const std::lock_guard held(pipeline_.mutex_);
        // Settling and reserving under one hold of the mutex keeps a later item from taking the
        // room in between.
        settle();
        // The test for 0 matters for a table of 0 bytes, which would otherwise fit a budget of
        // nothing.
        if (pipeline_.budget_ != 0 && bytes <= pipeline_.budget_ - pipeline_.reserved_) {
            pipeline_.hold(index_, bytes);
            reserved_ = bytes;
            reserved = true;
        }
    }
    pipeline_.changed_.notify_all();
    return reserved;
}

void WritePlace::read_earlier_parts(const Function& fn, PyObject* src) {
    // This never sleeps: when the condition is false, a part is there to take under the same hold
    // of the mutex.
    wait_reading_parts(fn, src, [&] { return index_; },
                       [&] { return pipeline_.offering_item(index_) == WritePipeline::unplaced; });
}

Ref WritePlace::read_in_parts(const Function& fn, PyObject* src, std::shared_ptr<ChunkedRead> read) {
    if (!reads_in_parts()) return Ref();
    {
        const std::lock_guard held(pipeline_.mutex_);
        pipeline_.offered_[index_] = read;
        offered_ = read;
    }
    pipeline_.changed_.notify_all();
    // The parts are appended in order as they come; meanwhile the task reads
    // its own parts and those of earlier items, the earliest first.
    Ref merged;
    for (std::size_t k = 0; k < read->parts(); ++k) {
        // The limit is one past the task's own index, so that its own parts are included.
        wait_reading_parts(fn, src, [&] { return index_ + 1; },
                           [&] { return read->failed_ || read->results_[k]; });
        Ref part;
        {
            const std::lock_guard held(pipeline_.mutex_);
            if (read->failed_) break;
            part = std::move(read->results_[k]);
        }
        if (k == 0) {
            merged = std::move(part);
            continue;
        }
        try {
            read->append(fn, merged, std::move(part));
        } catch (const PythonError& error) {
            // An ordinary error in appending falls back to reading the table whole; one outside
            // Exception, such as KeyboardInterrupt, goes on to the caller.
            if (!error.matches(PyExc_Exception)) throw;
            merged = Ref();
            break;
        }
    }
    // withdraw comes first so that it runs in either case. It also reports a failed part, which
    // keeps a table merged only up to that part from being returned.
    if (withdraw() || !merged) return Ref();
    ChunkedRead::rewind(merged);
    return merged;
}

bool WritePlace::reserve_if_room(std::uint64_t bytes) {
    const std::lock_guard held(pipeline_.mutex_);
    if (reserved_ != 0 || bytes > pipeline_.budget_ - pipeline_.reserved_) return false;
    pipeline_.hold(index_, bytes);
    reserved_ = bytes;
    return true;
}

void WritePlace::wait_for_turn(const Function& fn, PyObject* src) {
    {
        const std::lock_guard held(pipeline_.mutex_);
        // A task that never called reserve settles here, so that later items can reserve while it
        // waits to write.
        settle();
    }
    pipeline_.changed_.notify_all();
    // Parts of later items too, while the turn is more than one write away:
    // a part still being read when the turn comes would hold up every later
    // write.
    wait_reading_parts(
        fn, src,
        [&] { return pipeline_.unwritten_before(index_) > 1 ? WritePipeline::unplaced : std::size_t{0}; },
        [&] { return pipeline_.turn_of(index_); });
}

}  // namespace vexmora::gdb
