// Destination: the instance's File Geodatabase, layers written into it one
// at a time.
//
// With no access mode the geodatabase is replaced by a fresh one and the
// tasks add their layers to it in update mode (a translation into an
// existing geodatabase without a mode is refused by GDAL). With a mode, an
// existing geodatabase is written into as it is, and one is created only when
// nothing (or an empty directory) is at the path. Anything else at the path
// is neither removed nor written into. Writes never overlap (write_lock.hpp);
// the tables are read in parallel, into memory or a scratch copy on disk,
// and written one at a time in the order of the work list
// (write_pipeline.hpp, table_staging.hpp). Kept
// beside the store, not in the core's transfer layer: the staging and the
// write lock are the geodatabase's own.
#pragma once

#include "../core/transfer/transfer.hpp"
#include "write_lock.hpp"

#include <optional>

namespace vexmora::gdb {

struct GeodatabaseOutput {
    struct Captures {
        PyObject* mode;
        PyObject* self;
        PyObject* write_lock;  // new_write_lock
        PyObject* pipeline;    // new_write_pipeline
    };

    PyObject* self;
    PyObject* mode;
    // Member order: the creating handle closes before the call lock goes.
    std::optional<CallLock> call_lock{};
    Ref write_lock{};
    Ref pipeline{};
    Ref dst{};  // the creating handle

    // Takes the call lock. The geodatabase is not touched yet: a call refused
    // for its tables (or a mapping that cannot be read) leaves it as it was.
    void prepare(const Function& fn);
    static constexpr bool prepared_before_source = false;
    Landing landing(PyObject* name) const;
    static Ref clash_text(const LandingClash& clash, bool items_are_names);
    static const char* refusal(bool) {
        return "Tables that would be written into one geodatabase layer: %U; no layer was written";
    }
    // Removes and creates the geodatabase as the mode has it, and makes the
    // pipeline of the work list.
    void settle(const Function& fn, PyObject* items);
    Captures captures() const {
        return {.mode = mode, .self = self, .write_lock = write_lock, .pipeline = pipeline};
    }
    static void write(const Function& fn, const TaskData& data, const Captures& c, PyObject* item, LayerOpener open);
};

}  // namespace vexmora::gdb
