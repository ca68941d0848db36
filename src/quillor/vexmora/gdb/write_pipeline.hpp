// The order and the memory of the writes of one call into a geodatabase.
//
// The tasks of a call read their tables in parallel, each into memory of its
// own (staging), and write them into the geodatabase one at a time. Two
// things are shared by the tasks of the call:
//
// - the order of the writes: a task writes only once every task of an
//   earlier work item that has started has written its table or ended
//   (failed, on any path). Tasks that have not started are never waited
//   for, so a runner that starts the items in any order, or fewer at once,
//   cannot deadlock. With the package's own runner (items started in list
//   order) the layers are written in the order of the work list, as a
//   sequential run writes them.
// - a memory budget for what is staged: a task reserves its table's
//   estimated staged size before reading it and gives it back once the table
//   is written. Room is given in the order of the work items: a task
//   reserves once every started task of an earlier item has reserved or
//   chosen not to, so that what the earlier tables hold, and what makes a
//   table wait for room, is given back by tasks that write without waiting
//   for it. A table larger than the budget is written directly under the
//   write lock instead, as without staging.
//
// Every wait is made without the interpreter lock and answers signals
// (Ctrl-C) on the thread that can receive them, and the stop of the task's
// call on any thread (signal_waits.hpp).
#pragma once

#include "../core/binding/function.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vexmora::gdb {

// Staged bytes that the tasks of one call may hold at once.
inline constexpr std::uint64_t staging_budget_bytes = std::uint64_t{384} << 20;

class WritePipeline {
public:
    WritePipeline(PyObject* items, std::uint64_t budget);

private:
    friend class WritePlace;
    static constexpr std::size_t unplaced = static_cast<std::size_t>(-1);

    // Whether tasks that write without waiting for `index` hold bytes: those
    // of earlier items, and those of tasks without a place (which never
    // wait for their turn).
    bool earlier_holders(std::size_t index) const;
    bool reserving_turn_of(std::size_t index) const;
    bool turn_of(std::size_t index) const;

    Ref items_;  // a tuple: the work list as the call made it
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> active_;                // per item: its tasks that started and have not written
    std::vector<int> unsettled_;             // per item: its tasks that have not reserved or chosen not to
    std::vector<std::uint64_t> reserved_at_;  // per item: bytes its tasks hold
    std::uint64_t reserved_unplaced_ = 0;    // bytes held by tasks of items not in the work list
    std::uint64_t reserved_ = 0;
    const std::uint64_t budget_;
};

// The pipeline of a call, as a capsule that task functions can capture.
// With one worker thread (VEXMORA_THREADS of `fn`'s module at most 1) its
// budget is 0: no table is read while another is written, so staging would
// only add the copy.
Ref new_write_pipeline(const Function& fn, PyObject* items);
WritePipeline& write_pipeline_of(PyObject* capsule);

// One task's place in its call's pipeline, from its start to its end: the
// destructor gives back what the task holds, on every path. A task whose
// item is not in the work list (by identity) has no place in the order.
class WritePlace {
public:
    WritePlace(WritePipeline& pipeline, PyObject* item);
    ~WritePlace();
    WritePlace(const WritePlace&) = delete;
    WritePlace& operator=(const WritePlace&) = delete;

    // Reserves `bytes` of the budget, once the earlier items have reserved,
    // waiting for room while they hold some; false when the table is to be
    // written directly.
    bool reserve(std::uint64_t bytes);
    // Returns once every started task of an earlier item has written its
    // table or ended.
    void wait_for_turn();
    // The table is written: later items may write.
    void pass_turn();
    // Gives the reservation back (what was staged has been freed).
    void release();

private:
    template <class Ready>
    void wait_until(Ready ready);
    void settle();  // with the pipeline's mutex held

    WritePipeline& pipeline_;
    std::size_t index_ = WritePipeline::unplaced;
    bool active_ = false;
    bool settled_ = true;
    std::uint64_t reserved_ = 0;
};

}  // namespace vexmora::gdb
