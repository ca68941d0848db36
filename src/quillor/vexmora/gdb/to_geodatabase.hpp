// Destination: the instance's File Geodatabase, layers written into it one
// at a time.
//
// With no access mode the geodatabase is replaced by a fresh one and the
// tasks add their layers to it in update mode (a translation into an
// existing geodatabase without a mode is refused by GDAL). With a mode, an
// existing geodatabase is written into as it is, and one is created only when
// nothing (or an empty directory) is at the path. Anything else at the path
// is neither removed nor written into. A geodatabase that the call makes is
// built beside the path and moved in when the tasks have ended, unless the
// call was stopped (fresh_build.hpp); one written into in place is marked
// as being written (write_lock.hpp), and each of its writes is one of
// GDAL's (emulated) dataset transactions, rolled back when it fails. A layer
// whose write fails is not left half written (added_tables.hpp). Writes
// never overlap (write_lock.hpp); the tables are read in parallel, into
// memory or a scratch copy on disk, and written one at a time in the order
// of the work list (write_pipeline.hpp, table_staging.hpp). Kept
// beside the store, not in the core's transfer layer: the staging and the
// write lock are the geodatabase's own.
#pragma once

#include "../core/transfer/transfer.hpp"
#include "fresh_build.hpp"
#include "write_lock.hpp"

#include <optional>

namespace vexmora::gdb {

struct GeodatabaseOutput {
    struct Captures {
        PyObject* mode;
        PyObject* self;
        PyObject* write_lock;  // new_write_lock
        PyObject* pipeline;    // new_write_pipeline
        PyObject* target;      // the geodatabase the tasks write into, as text
        PyObject* in_place;    // True when that is the one at the path, written in place
    };

    PyObject* self;
    PyObject* mode;
    // Member order: the creating handle closes before the call lock goes.
    std::optional<CallLock> call_lock{};
    Ref write_lock{};
    Ref pipeline{};
    Ref target{};
    bool in_place = false;
    bool replacing = false;      // the build replaces a geodatabase at the path
    Ref path_text{};             // the path that the build is for, as text
    std::optional<FreshBuild> build{};
    Ref dst{};  // the creating handle, closed before the build is moved in or removed

    // Takes the call lock. The geodatabase is not touched yet: a call refused
    // for its tables (or a mapping that cannot be read) leaves it as it was.
    void prepare(const Function& fn);
    static constexpr bool prepared_before_source = false;
    Landing landing(PyObject* name) const;
    static Ref clash_text(const LandingClash& clash, bool items_are_names);
    static const char* refusal(bool) {
        return "Tables that would be written into one geodatabase layer: %U; no layer was written";
    }
    // Creates the geodatabase beside the path, or marks the one written in
    // place, as the mode has it, and makes the pipeline of the work list.
    void settle(const Function& fn, PyObject* items);
    // Moves a geodatabase that the call built in at the path, unless the
    // call was stopped: then it is removed, and the path left as it was.
    void finish(const Function& fn, TasksEnded ended);
    // After a stop: what the call left at the path, for the interrupt's
    // note (the layers it names as copied went into a build that is gone),
    // or null when the call wrote in place.
    Ref stop_note() const;
    Captures captures() const {
        return {.mode = mode,
                .self = self,
                .write_lock = write_lock,
                .pipeline = pipeline,
                .target = target,
                .in_place = in_place ? Py_True : Py_False};
    }
    static void write(const Function& fn, const TaskData& data, const Captures& c, PyObject* item, LayerOpener open);
};

}  // namespace vexmora::gdb
