// The order and the memory of the writes of one call into a geodatabase.
//
// The tasks of a call read their tables in parallel, each into a staged copy
// of its own (table_staging.hpp), and write them into the geodatabase one at
// a time. Two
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
//   chosen not to, so that the earlier tables, which are written first, get
//   the room first. A table of at most half the budget that finds no room
//   waits for the earlier tables to give theirs back, reading their parts
//   meanwhile; a larger table that finds none, or one larger than the
//   budget, is staged on disk instead, without waiting for room, holding
//   only what its read holds at once.
//
// - the reads of tables in parts (chunked_reads.hpp): a task whose table is
//   read into memory offers its parts to every task of the call, and a task
//   that waits (for its turn to reserve, for its parts, for its turn to
//   write) reads parts meanwhile, those of the earliest work item first, as
//   does a task before it reads a table of its own whole: each table is then
//   read by many tasks at once, in the order in which the tables are
//   written, and the first write starts after a fraction of a table's read.
//
// Every wait is made without the interpreter lock and answers signals
// (Ctrl-C) on the thread that can receive them, and the stop of the task's
// call on any thread (signal_waits.hpp).
#pragma once

#include "../core/binding/function.hpp"

#include "chunked_reads.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vexmora::gdb {

// Staged bytes that the tasks of one call may hold at once. A module
// attribute `_staging_budget` (a number of bytes, read at each call; the
// module does not bind it) sets another, for tests of the route of large
// tables.
inline constexpr std::uint64_t staging_budget_bytes = std::uint64_t{384} << 20;

class WritePipeline {
public:
    WritePipeline(PyObject* items, std::uint64_t budget, bool parts);

private:
    friend class WritePlace;
    static constexpr std::size_t unplaced = static_cast<std::size_t>(-1);

    struct Part {
        std::shared_ptr<ChunkedRead> read;
        std::size_t k;
    };

    bool reserving_turn_of(std::size_t index) const;
    bool turn_of(std::size_t index) const;
    // With the mutex held: the earliest item before `before` that offers a
    // part to read, or unplaced; the next part to read of that item, taken;
    // the items before `index` whose table is not written yet.
    std::size_t offering_item(std::size_t before) const;
    std::optional<Part> next_part(std::size_t before);
    std::size_t unwritten_before(std::size_t index) const;
    // Reserves `bytes` for a task of item `index`.
    void hold(std::size_t index, std::uint64_t bytes);
    // Whether a table of `bytes` that finds no room waits for it: when it
    // takes at most half the budget (so that one such table can be read
    // while the one before it is written) and the earlier items, which
    // give their room back once written, hold what it lacks.
    bool room_comes_for(std::size_t index, std::uint64_t bytes) const;

    Ref items_;  // a tuple: the work list as the call made it
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> active_;                // per item: its tasks that started and have not written
    std::vector<int> unsettled_;             // per item: its tasks that have not reserved or chosen not to
    std::vector<std::shared_ptr<ChunkedRead>> offered_;  // per item: its table's read in parts, while offered
    std::vector<std::uint64_t> item_reserved_;           // per item: what its tasks hold of the budget
    std::uint64_t reserved_ = 0;
    const std::uint64_t budget_;
    const bool parts_;  // whether tables are read in parts (four worker threads or more)
};

// The pipeline of a call, as a capsule that task functions can capture.
// With one worker thread (VEXMORA_THREADS of `fn`'s module at most 1) its
// budget is 0 and nothing is staged: no table is read while another is
// written, so staging would only add the copy. Tables are read in parts
// with four worker threads or more. A `_staging_budget` that is not
// a number of bytes raises ValueError.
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

    // Whether the call stages its tables at all (it has a budget).
    bool stages() const noexcept { return pipeline_.budget_ != 0; }
    // Whether a table that it reads into memory may be read in parts.
    bool reads_in_parts() const noexcept { return pipeline_.parts_ && index_ != WritePipeline::unplaced; }
    // Reserves `bytes` of the budget, once the earlier items have reserved
    // and, for a table of at most half the budget, the earlier tables have
    // given back the room it lacks; false when the budget has no room for
    // them then. `src`, the task's own source, reads offered parts meanwhile.
    bool reserve(const Function& fn, PyObject* src, std::uint64_t bytes);
    // After reserve: reserves `bytes` if the budget has room for them now
    // (a task holds one reservation at a time).
    bool reserve_if_room(std::uint64_t bytes);
    // Returns once every started task of an earlier item has written its
    // table or ended, reading offered parts with `src` meanwhile.
    void wait_for_turn(const Function& fn, PyObject* src);
    // Reads the parts that earlier items offer with `src`, until none is
    // left to take.
    void read_earlier_parts(const Function& fn, PyObject* src);
    // Reads the table in parts, with every task of the call that takes
    // them, appending them in order as they come: the table in memory, or
    // null when it is to be read whole (a part failed, the call has too few
    // threads for parts, or the task has no place in the order).
    Ref read_in_parts(const Function& fn, PyObject* src, std::shared_ptr<ChunkedRead> read);
    // The table is written: later items may write.
    void pass_turn();
    // Gives the reservation back (what was staged has been freed).
    void release();

private:
    template <class Ready>
    void wait_until(Ready ready);
    // wait_until, reading with `src` the parts that items before `before()`
    // offer, while `ready` is false (both asked with the mutex held).
    template <class Limit, class Ready>
    void wait_reading_parts(const Function& fn, PyObject* src, Limit before, Ready ready);
    void read_part(const Function& fn, PyObject* src, WritePipeline::Part part);
    // Withdraws the offered read: no part of it is handed out any more, and
    // the parts read and not taken are freed. Whether a part failed.
    bool withdraw() noexcept;
    void settle();  // with the pipeline's mutex held

    WritePipeline& pipeline_;
    std::size_t index_ = WritePipeline::unplaced;
    std::shared_ptr<ChunkedRead> offered_;  // the table's read in parts, while offered
    bool active_ = false;
    bool settled_ = true;
    std::uint64_t reserved_ = 0;
};

}  // namespace vexmora::gdb
