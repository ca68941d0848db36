// The file-store class of one format: its function specs, built once from
// the format description, and the bodies they share.
#pragma once

#include "../core/binding/bodies.hpp"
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

    // The parameter tables whose names the format gives (module.cpp).
    std::array<Param, 3> init_params;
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

// The definition of the module of a format, made ready for the interpreter
// to create and execute the module: what its PyInit function returns.
PyObject* build_module(const FileFormat& format) noexcept;

// What the task functions work with, besides their item.
struct ImportTask {
    PyObject* overwrite;
    PyObject* pg_conn;
    PyObject* schema;
    PyObject* registry;  // make_srs_registry
};
struct ExportTask {
    PyObject* output_dir;
    PyObject* overwrite;
    PyObject* pg_conn;
    PyObject* self;
};
struct ConvertTask {
    PyObject* output_dir;
    PyObject* overwrite;
    PyObject* self;
};

// Bodies, one file each by job. The parameters that the format names take
// role names here: store_path (the format's path attribute, "tab_path") and
// source_file (its source argument, "tab_file").
Ref init_body(Function& fn, Arg<"self"> self, Arg<"store_path"> store_path, Arg<"mode"> mode);
Ref discovery_body(Function& fn, Arg<"self"> self, Arg<"tables"> tables);
Ref cleanup_body(Function& fn, Arg<"path"> path);
Ref import_body(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema,
                Arg<"overwrite"> overwrite, Arg<"tables"> tables);
Ref import_worker_body(Function& fn, const ImportTask& task, Arg<"source_file"> source_file);
Ref export_body(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema,
                Arg<"tables"> tables, Arg<"overwrite"> overwrite);
Ref export_worker_body(Function& fn, const ExportTask& task, Arg<"layer_name"> layer_name);
Ref convert_body(Function& fn, Arg<"self"> self, Arg<"output_dir"> output_dir, Arg<"tables"> tables,
                 Arg<"overwrite"> overwrite);
Ref convert_worker_body(Function& fn, const ConvertTask& task, Arg<"source_file"> source_file);

}  // namespace vexmora::filestore
