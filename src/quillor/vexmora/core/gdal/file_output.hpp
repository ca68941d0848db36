// Outputs that are file datasets: the files of one dataset by format, and a
// translation into one that leaves no unreadable dataset behind.
#pragma once

#include "../binding/function.hpp"
#include "read_back.hpp"

#include <span>

namespace vexmora {

// The files of one dataset of a file format: its stem followed by each
// suffix.
struct DatasetFiles {
    // What GDAL's writer of the format makes for a dataset, the main file
    // first.
    std::span<const char* const> written;
    // Every file that belongs to a dataset of the format, the ones that other
    // tools keep beside it (indexes, projection, code page) included; GDAL
    // does not list all of them among a dataset's files. Matched without
    // regard to ASCII case, as GDAL's readers find them.
    std::span<const char* const> belonging;
};

extern const DatasetFiles shapefile_files;
extern const DatasetFiles mapinfo_files;

// Whether something is at `path` (a path object), a dangling link included.
bool present(PyObject* path);

// parent / (stem + suffix) for the file at `path`.
Ref sibling_file(PyObject* path, const char* suffix);

// vector_translate into the file dataset at `path`, then confirm_complete
// against the source's layer (read_back.hpp; `writer` the format's driver). When the translation fails and
// the dataset does not read back, or when the read-back fails, the files of
// `files.written` that the translation made are removed, so that no damaged
// or incomplete dataset is left where a later reader would take it for an
// output; files that were there before are left as they are. The error is
// raised as it came.
void translate_to_file(const Function& fn, PyObject* path, PyObject* source, PyObject* options, PyObject* layer_name,
                       const DatasetFiles& files, const ReadBackRule& rule, const char* writer);

}  // namespace vexmora
