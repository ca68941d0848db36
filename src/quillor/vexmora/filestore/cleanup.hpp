// Removal of earlier files of an output stem before a dataset is written.
#pragma once

#include "file_store.hpp"

namespace vexmora::filestore {

// While alive, the cleanups made on this thread spare the files of `ds` (an
// open source dataset, by GDAL's GetFileList, and the ".xml" metadata of
// each): a conversion whose output stem covers its own source must not
// remove what it is reading.
class SourceFilesSpared {
public:
    SourceFilesSpared(const Function& fn, PyObject* ds);
    ~SourceFilesSpared();
    SourceFilesSpared(const SourceFilesSpared&) = delete;
    SourceFilesSpared& operator=(const SourceFilesSpared&) = delete;

    // Whether `path` is one of the spared files (false when it does not exist).
    bool covers(PyObject* path) const;

private:
    Ref identities_;  // set of (st_dev, st_ino)
    PyObject* previous_;
};

}  // namespace vexmora::filestore
