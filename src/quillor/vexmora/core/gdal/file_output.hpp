// Outputs that are file datasets: the files of one dataset by format, and a
// translation into one, read back.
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
// against the source's layer (read_back.hpp; `writer` the format's driver),
// whose errors name the dataset `shown` (where it is to go). What a failed
// translation left at `path` is the caller's to remove.
void translate_to_file(const Function& fn, PyObject* path, PyObject* shown, PyObject* source, PyObject* options,
                       PyObject* layer_name, const ReadBackRule& rule, const char* writer);

}  // namespace vexmora
