// Removal of earlier files of an output stem before a dataset is written.
#pragma once

#include "file_store.hpp"

namespace vexmora::filestore {

// While alive, the cleanups made on this thread spare the files of the source
// dataset `ds`, opened from `path`: those that GDAL lists for it, and every
// file of the source's stem that belongs to a dataset of the format that GDAL
// opened it as (when that is the store's format or its twin's), each with its
// ".xml" metadata. A conversion whose output stem covers its own source must
// not remove what it is reading.
class SourceFilesSpared {
public:
    SourceFilesSpared(const Function& fn, PyObject* ds, PyObject* path);
    ~SourceFilesSpared();
    SourceFilesSpared(const SourceFilesSpared&) = delete;
    SourceFilesSpared& operator=(const SourceFilesSpared&) = delete;

    // Whether the existing file at `path` is one of the spared files.
    bool covers(PyObject* path) const;

    // Refuses with ValueError an output at `out` one of whose files, as
    // GDAL's writer makes them (`files.written`), is a spared file: writing
    // would empty the very source that is being read.
    void refuse_writing_over(PyObject* out, const DatasetFiles& files) const;

private:
    void spare(PyObject* path);
    bool named_as_belonging(PyObject* path) const;

    const Function& fn_;
    Ref identities_;  // set of (st_dev, st_ino)
    Ref directory_;   // (st_dev, st_ino) of the source's directory, or NULL
    Ref stem_;        // the source's stem followed by "."
    const DatasetFiles* belonging_;
    const SourceFilesSpared* previous_;
};

// `stem` as a glob pattern that matches only itself, followed by ".*".
Ref stem_pattern(PyObject* stem);

}  // namespace vexmora::filestore
