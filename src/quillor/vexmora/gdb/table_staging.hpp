// Where a table is written into the geodatabase from: read while other
// tables are written, so that the call's threads pay at any table size.
//
// A table whose estimated staged size the call's memory budget has room for
// is read into memory (staging.hpp). Any other table is read into a scratch
// File Geodatabase of its own, on disk beside the destination, in parallel
// with the other tasks (each scratch geodatabase has one writer, so nothing
// is lost), and written from there at its turn. Such a read holds one
// fetch of GDAL's cursor at a time, and holds that against the budget: the
// memory that the call holds stays within the budget whatever the size of
// its tables. A
// translation from the scratch copy writes what a translation from
// PostgreSQL writes (field definitions, FIDs and FID column, values,
// geometries, coordinate system, spatial index): the scratch layer keeps
// 64-bit integers, dates and times as the source gives them, and the
// destination's write converts them as a direct translation does. Where no
// scratch copy can be made, or the budget has no room for the fetch (a
// table of a few long rows), the table is translated directly, as is a
// table without an estimate (a view).
//
// With one worker thread nothing is staged: the table is translated
// directly, as there is no other table to read meanwhile.
#pragma once

#include "../core/transfer/transfer.hpp"
#include "staging.hpp"
#include "write_pipeline.hpp"

namespace vexmora::gdb {

class StagedTable {
public:
    // Stages the table of `layer` as the place's budget allows; `destination`
    // is the geodatabase's path object, beside which a scratch copy is made.
    StagedTable(const Function& fn, WritePlace& place, const OpenedLayer& layer, PyObject* destination);
    ~StagedTable();
    StagedTable(const StagedTable&) = delete;
    StagedTable& operator=(const StagedTable&) = delete;

    // The dataset to translate from: the staged copy, or the source itself.
    PyObject* source() const noexcept { return source_.get(); }
    // Frees what was staged: the memory, or the scratch copy on disk.
    void free();

private:
    Ref read_into_memory(WritePlace& place, const OpenedLayer& layer, const StagedSize& size);
    void stage_on_disk(const OpenedLayer& layer);
    void free_quietly() noexcept;

    const Function& fn_;
    Ref source_;
    Ref scratch_dir_;  // the scratch copy's directory, or null
    bool in_memory_ = false;
};

}  // namespace vexmora::gdb
