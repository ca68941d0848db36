// Serialisation of writes into one File Geodatabase.
//
// GDAL's OpenFileGDB driver loses layers silently when several translations
// write into one geodatabase at once, so writes never overlap: a call that
// writes a geodatabase holds the path's call lock from the preparation of the
// destination to its last task (calls on one path, from any instance or
// thread, run one after the other), and each task holds the path's write
// lock around its translation (the tasks of one call take turns, while their
// database connections are made in parallel).
#pragma once

#include "../core/function.hpp"

#include <memory>
#include <mutex>

namespace vexmora::gdb {

struct GeodatabaseLocks {
    std::timed_mutex call;
    std::timed_mutex write;
};

// The locks of the geodatabase at `path` (a path object), by its resolved
// path, as a capsule that task functions can capture.
Ref geodatabase_locks(PyObject* path);
GeodatabaseLocks& locks_of(PyObject* capsule);

// Holds a lock, waiting for it without the interpreter lock and answering
// signals (Ctrl-C) while it waits.
class HeldLock {
public:
    explicit HeldLock(std::timed_mutex& mutex);
    ~HeldLock() { mutex_.unlock(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    std::timed_mutex& mutex_;
};

}  // namespace vexmora::gdb
