// The members of GeoFileDatabase, each a function spec defined in the file
// of its job.
#pragma once

#include "../core/binding/call.hpp"
#include "../core/binding/function.hpp"

namespace vexmora::gdb {

// The instance attribute holding the geodatabase's path.
inline const Name n_gdb_path{"gdb_path"};

extern const FunctionSpec init_spec;               // __init__
extern const FunctionSpec open_gdb_spec;           // _open_gdb
extern const FunctionSpec gdb2pg_spec;             // gdb2pg
extern const FunctionSpec pg2gdb_spec;             // pg2gdb
extern const FunctionSpec pg2gdbf_spec;            // pg2gdbf
extern const FunctionSpec gdb2shape_spec;          // gdb2shape
extern const FunctionSpec get_layers_from_db_spec; // get_layers_from_db

}  // namespace vexmora::gdb
