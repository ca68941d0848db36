// The files of a source being converted, which the cleanups of its own
// task must not remove.
#pragma once

#include "file_formats.hpp"

#include <span>

namespace vexmora {

// While alive, the cleanups made on this thread spare the files of the source
// dataset `ds`, opened from `path`: those that GDAL lists for it, and every
// file of the source's stem that belongs to a dataset of the format that GDAL
// opened it as (when that is one of `formats`), each with its
// ".xml" metadata. A conversion whose output stem covers its own source must
// not remove what it is reading.
class SourceFilesSpared {
public:
    // `formats`: the formats whose datasets GDAL may have opened the source as.
    SourceFilesSpared(const Function& fn, PyObject* ds, PyObject* path, std::span<const FormatTraits* const> formats);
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

// Whether a SourceFilesSpared alive on this thread covers the file at `path`.
bool spared_on_this_thread(PyObject* path);

}  // namespace vexmora
