// Removal of earlier files of an output stem before a dataset is written.
#pragma once

#include "file_store.hpp"

namespace vexmora::filestore {

// While alive, the cleanups made on this thread spare the files of the source
// dataset `ds`, opened from `path`: those that GDAL lists for it, and those of
// the source's stem that belong to a dataset of the format that GDAL opened
// it as (when that is the store's format or its twin's), each with its ".xml"
// metadata. A conversion whose output stem covers its own source must not
// remove what it is reading.
class SourceFilesSpared {
public:
    SourceFilesSpared(const Function& fn, PyObject* ds, PyObject* path);
    ~SourceFilesSpared();
    SourceFilesSpared(const SourceFilesSpared&) = delete;
    SourceFilesSpared& operator=(const SourceFilesSpared&) = delete;

    // Refuses with ValueError an output at `out` one of whose files, as
    // GDAL's writer makes them (`files.written`), is a spared file: writing
    // would empty the very source that is being read.
    void refuse_writing_over(PyObject* out, const DatasetFiles& files) const;

private:
    void spare(PyObject* path);

    const Function& fn_;
    Ref identities_;  // set of (st_dev, st_ino)
    PyObject* previous_;
};

// `stem` as a glob pattern that matches only itself, followed by ".*".
Ref stem_pattern(PyObject* stem);

}  // namespace vexmora::filestore
