// The file-store class of one format: its function specs, built once from
// the format description, and the bodies they share.
#pragma once

#include "../core/binding/bodies.hpp"
#include "../core/binding/call.hpp"
#include "../core/binding/function.hpp"
#include "../core/transfer/from_files.hpp"
#include "../core/transfer/from_postgres.hpp"
#include "../core/transfer/to_files.hpp"
#include "../core/transfer/to_postgres.hpp"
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
    // What the tasks of each copy are fixed with, and their specs.
    const TaskData import_task;
    const TaskData export_task;
    const TaskData convert_task;
    TransferTaskSpec<FileSources, PostgresTables> import_worker;
    TransferTaskSpec<SchemaLayers, FileOutputs> export_worker;
    TransferTaskSpec<FileSources, FileOutputs> convert_worker;
};

inline const FileStoreSpecs& specs_of(const Function& fn) {
    return *static_cast<const FileStoreSpecs*>(fn.spec->data);
}

// The definition of the module of a format, made ready for the interpreter
// to create and execute the module: what its PyInit function returns.
PyObject* build_module(const FileFormat& format) noexcept;

// Bodies, one file each by job (the copies: transfers.cpp). The parameters that the format names take
// role names here: store_path (the format's path attribute, "tab_path") and
// source_file (its source argument, "tab_file").
Ref init_body(Function& fn, Arg<"self"> self, Arg<"store_path"> store_path, Arg<"mode"> mode);
Ref discovery_body(Function& fn, Arg<"self"> self, Arg<"tables"> tables);
Ref cleanup_body(Function& fn, Arg<"path"> path);
Ref import_body(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema,
                Arg<"overwrite"> overwrite, Arg<"tables"> tables);
Ref export_body(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema,
                Arg<"tables"> tables, Arg<"overwrite"> overwrite);
Ref convert_body(Function& fn, Arg<"self"> self, Arg<"output_dir"> output_dir, Arg<"tables"> tables,
                 Arg<"overwrite"> overwrite);

}  // namespace vexmora::filestore
