// Reading one PostgreSQL table into memory in parts, by the call's tasks
// together, so that a table is read in a fraction of the time that one
// task takes, and the geodatabase's writes, one at a time, do not wait for
// whole reads (write_pipeline.hpp shares out the parts).
//
// The parts are ranges of the table's FID column. Each is read by whichever
// task takes it, with that task's own source, into a Memory dataset of its
// own; the table's own task appends them in order, as they come, into the
// first, which then holds the table as a read of the whole table into memory
// would: the same layer definition, FIDs, values and geometries. A part
// whose read fails or makes GDAL report anything leaves the table to be read
// whole, as without parts, and that read reports what is wrong.
#pragma once

#include "../core/binding/function.hpp"
#include "../core/transfer/transfer.hpp"
#include "staging.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace vexmora::gdb {

class ChunkedRead {
public:
    ChunkedRead(Ref layer_name, Ref selection, std::vector<Ref> filters)
        : layer_name_(std::move(layer_name)), selection_(std::move(selection)), filters_(std::move(filters)),
          results_(filters_.size()) {}

    std::size_t parts() const noexcept { return filters_.size(); }

    // Reads part `k` with `src` (a task's own source of the same database):
    // the Memory dataset, or null when the table is to be read whole.
    Ref read(const Function& fn, PyObject* src, std::size_t k) const;

    // Appends `part` into `merged` (the first part, with the parts before
    // this one appended), then frees it: the table in memory once every
    // part is in it. Raises what the append raises.
    void append(const Function& fn, PyObject* merged, Ref part) const;
    // The merged table made ready to be read from its first feature by
    // another translation.
    static void rewind(PyObject* merged);

private:
    friend class WritePipeline;
    friend class WritePlace;

    const Ref layer_name_;
    const Ref selection_;
    const std::vector<Ref> filters_;  // per part, the `where` text of its rows

    // Kept by the pipeline, under its mutex; results_ with the interpreter
    // lock held too.
    std::size_t next_ = 0;      // the next part to hand out
    std::size_t finished_ = 0;  // parts read or failed
    bool failed_ = false;       // a part is to be read whole instead
    bool withdrawn_ = false;    // its task no longer waits for parts
    std::vector<Ref> results_;
};

// The read of `layer` (of `size`, as staged_size estimated it) in parts, or
// null when the table is read whole: too few rows for two parts of 40 of
// GDAL's cursor fetches each (cursor_rows), no integer FID column, or no
// relation of its own that the estimate found.
std::shared_ptr<ChunkedRead> plan_chunked_read(const Function& fn, const OpenedLayer& layer,
                                               const StagedSize& size);

}  // namespace vexmora::gdb
