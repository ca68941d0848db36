// Serialisation of writes into one File Geodatabase.
//
// GDAL's OpenFileGDB driver loses layers silently when several translations
// write into one geodatabase at once, so writes never overlap: a call that
// writes a geodatabase holds the path's call lock from the preparation of the
// destination to its last task (calls on one path, from any thread, module
// or process, run one after the other), and each task holds its call's write
// lock around its translation (the tasks of one call take turns, while their
// database connections are made in parallel). Only a call that holds the
// call lock writes, so the write lock has only the tasks of its call to
// exclude.
//
// Calls that only read the geodatabase hold the call lock shared: they never
// wait for each other, and see the geodatabase whole, as it was before a
// write or after it.
//
// The call lock is an flock(2) on the lock file ".<name>.vexmora-lock" in the
// directory that holds the geodatabase <name> (for a name too long for that,
// the name cut and a hash of it instead): beside it, as a write with no
// mode moves a new directory in at the geodatabase's path. The file is
// made when missing (opened read-only when it cannot be written) and stays.
// Where it can be neither made nor opened (a directory that the user cannot
// write into), the lock is taken on that directory itself.
#pragma once

#include "../core/binding/function.hpp"
#include "../core/binding/signal_waits.hpp"

#include <mutex>
#include <string>
#include <utility>

namespace vexmora::gdb {

// The call lock of the geodatabase at `path` (a path object), held for as
// long as this lives. Waits without the interpreter lock, answering signals
// (Ctrl-C). Nothing is locked where the directory meant to hold the
// geodatabase does not exist: nothing can be written there either.
enum class LockUse { read, write };

class CallLock {
public:
    explicit CallLock(PyObject* path, LockUse use = LockUse::write);
    ~CallLock();
    CallLock(CallLock&& other) noexcept
        : lock_file_(std::move(other.lock_file_)),
          fd_(std::exchange(other.fd_, -1)),
          marked_(other.marked_),
          found_marked_(other.found_marked_) {}
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;
    CallLock& operator=(CallLock&&) = delete;

    // Before a write changes the geodatabase in place: marks it, in the lock
    // file, as being written, until this lock is released. A write whose
    // process ends half way (killed) leaves the mark, and left_unfinished()
    // then tells later calls that the geodatabase may be missing layers or
    // hold partial ones. A geodatabase built beside the path and moved in
    // whole needs no mark. Nothing is marked where the lock file cannot be
    // written.
    void mark_write();
    // A whole geodatabase has been moved in at the path: an earlier write's
    // mark, which was about the one it replaced, goes.
    void lift_mark() noexcept;
    bool left_unfinished() const;

private:
    bool can_mark() const;

    std::string lock_file_;
    int fd_ = -1;
    bool marked_ = false;
    bool found_marked_ = false;
};

// The call lock of a call that reads the geodatabase at `path`, shared with
// other readers; refuses, with RuntimeError, a geodatabase that a write left
// unfinished.
CallLock read_lock(PyObject* path);

// A new write lock for the tasks of one call, as a capsule that task
// functions can capture; it goes with the last of them.
Ref new_write_lock();
std::timed_mutex& write_lock_of(PyObject* capsule);

}  // namespace vexmora::gdb
