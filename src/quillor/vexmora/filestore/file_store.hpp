// The file-store class of one format: its function specs, built once from
// the format description, and the bodies they share.
#pragma once

#include "../core/binding/call.hpp"
#include "../core/binding/function.hpp"
#include "docstrings.hpp"
#include "file_format.hpp"

#include <array>

namespace vexmora::filestore {

// Every spec of the class and of its task functions, with `data` pointing
// back here so that a body knows its format and its task specs.
struct FileStoreSpecs {
    explicit FileStoreSpecs(const FileFormat& format);

    const FileFormat& format;
    const FileStoreDocs docs;
    // The format's attribute names, interned once: a lookup with a fresh
    // string each call would miss the interpreter's attribute cache and
    // leave one string in it per call.
    const Name path_attribute;
    const Name discovery_method;

    std::array<Param, 3> init_params;
    std::array<Param, 1> cleanup_params;
    std::array<Param, 2> discovery_params;
    std::array<Param, 5> import_params;
    std::array<Param, 5> export_params;
    std::array<Param, 4> convert_params;
    std::array<Param, 1> source_worker_params;

    FunctionSpec set_threads;
    FunctionSpec init;
    FunctionSpec cleanup;
    FunctionSpec discovery;
    FunctionSpec import_to_pg;
    FunctionSpec export_from_pg;
    FunctionSpec convert;
    FunctionSpec import_worker;
    FunctionSpec export_worker;
    FunctionSpec convert_worker;
};

inline const FileStoreSpecs& specs_of(const Function& fn) {
    return *static_cast<const FileStoreSpecs*>(fn.spec->data);
}

// The module of a format; what its PyInit function returns.
PyObject* build_module(const FileFormat& format) noexcept;

// Bodies, one file each by job.
Ref init_body(Function& fn, PyObject* const* args);
Ref discovery_body(Function& fn, PyObject* const* args);
Ref cleanup_body(Function& fn, PyObject* const* args);
Ref import_body(Function& fn, PyObject* const* args);
Ref import_worker_body(Function& fn, PyObject* const* args);
Ref export_body(Function& fn, PyObject* const* args);
Ref export_worker_body(Function& fn, PyObject* const* args);
Ref convert_body(Function& fn, PyObject* const* args);
Ref convert_worker_body(Function& fn, PyObject* const* args);

}  // namespace vexmora::filestore
