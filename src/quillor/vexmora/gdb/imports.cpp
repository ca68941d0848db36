// Writes into a File Geodatabase (to_geodatabase.hpp): the layers of a
// PostgreSQL schema (pg2gdb), or named tables into feature datasets
// (pg2gdbf), one task per layer.
#include "../core/binding/bodies.hpp"
#include "../core/gdal/method_params.hpp"
#include "../core/transfer/from_postgres.hpp"
#include "geodatabase.hpp"
#include "to_geodatabase.hpp"

namespace vexmora::gdb {
namespace {

// --- pg2gdb ----------------------------------------------------------------

const TaskData pg2gdb_task{.open_failure = "Worker failed to open PG source"};
// The task spec of pg2gdb, instantiated for the same source and output types that pg2gdb hands to
// run_transfer: change one and the other must follow. The parameter array goes in twice, as a
// template argument and as a value. pg2gdb_task stands above it because objects of one file at
// namespace scope are initialised in the order of their definitions.
const auto pg2gdb_worker =
    transfer_task_spec<SchemaLayers, GeodatabaseOutput, layer_task_params>(layer_task_params, nullptr, pg2gdb_task);

// SchemaLayers stands for the tables to read and GeodatabaseOutput for where they land, while
// run_transfer drives the two with one task per layer. This function only pairs them, so a change
// to how layers are picked or written belongs in those types.
Ref pg2gdb(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema, Arg<"tables"> tables,
           Arg<"mode"> mode) {
    return run_transfer(fn, self,
                        SchemaLayers{.self = self, .connection = connection, .schema = schema, .tables = tables},
                        GeodatabaseOutput{.self = self, .mode = mode}, pg2gdb_worker);
}

// --- pg2gdbf ---------------------------------------------------------------

constexpr Param task_worker_params[] = {{.name = "task"}};
// Differs from pg2gdb_task in its text, which tells the two exports apart when a source fails to
// open.
const TaskData pg2gdbf_task{.open_failure = "Worker PG open failed"};
// The counterpart of pg2gdb_worker for FeatureDatasetTables; its task takes the single parameter
// "task" in place of layer_task_params.
const auto pg2gdbf_worker = transfer_task_spec<FeatureDatasetTables, GeodatabaseOutput, task_worker_params>(
    task_worker_params, nullptr, pg2gdbf_task);

// A mapping {"roads": ["a", "b"], "water": ["c"]} makes three tasks: a and b are written with
// FEATURE_DATASET=roads, then c with FEATURE_DATASET=water.
Ref pg2gdbf(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"feature_mapping"> feature_mapping,
            Arg<"schema"> schema, Arg<"mode"> mode) {
    // Designated initialisers must follow the order in which the members are declared, so schema
    // stands before mapping here, although feature_mapping comes before schema in the Python
    // signature. The output is the same type as in pg2gdb, built from self and mode alone, so a
    // mode means the same in both exports.
    return run_transfer(
        fn, self,
        FeatureDatasetTables{.self = self, .connection = connection, .schema = schema, .mapping = feature_mapping},
        GeodatabaseOutput{.self = self, .mode = mode}, pg2gdbf_worker);
}

// mode: keyword-only, None or a GDAL access mode.
constexpr Param mode_param =
    keyword("mode", "Union[None, Literal['update', 'append', 'overwrite']]", Default::none_value());

// Must list the parameters in the order of pg2gdb's Arg list, since body<pg2gdb> is built from
// this array. mode stands last because it is keyword-only.
constexpr Param pg2gdb_params[] = {self_param, connection_param, schema_param, tables_param, mode_param};

// exact_dict is what holds feature_mapping to a plain dict. The annotation's Iterable[str] is only
// text here: a value that cannot be iterated is not found by this conversion.
constexpr Param pg2gdbf_params[] = {
    self_param,
    connection_param,
    {.name = "feature_mapping", .annotation = "Dict[str, Iterable[str]]", .conversion = Conversion::exact_dict},
    schema_param,
    mode_param,
};

}  // namespace

// Stands outside the unnamed namespace because module.cpp lists it by address. A const object at
// namespace scope is local to its file by default; the extern declaration in geodatabase.hpp gives
// this one external linkage.
const FunctionSpec pg2gdb_spec{
    .name = "pg2gdb",
    .params = pg2gdb_params,
    .return_annotation = "None",
    .doc = "Description : Export PostgreSQL/PostGIS layers into a FileGDB.\n"
           "\n"
           "Each selected layer of the schema is copied into the geodatabase by one\n"
           "task. The tables are read in parallel and written one at a time, in the\n"
           "order of the listing; writes into one geodatabase never overlap, across\n"
           "calls and processes too (a lock file .<name>.vexmora-lock beside it).\n"
           "\n"
           "Args:\n"
           "    connection (Union[str, Dict[str, Any]]): GDAL connection string or\n"
           "        mapping (see _pg_connection_string).\n"
           "    schema (str): Schema to export. Defaults to \"public\".\n"
           "    tables (Optional[Iterable[str]]): Layer names to export; None or an\n"
           "        empty collection exports every layer.\n"
           "    mode (Union[None, Literal['update', 'append', 'overwrite']]): None\n"
           "        (default) replaces an existing geodatabase with a new one, built\n"
           "        beside it and moved in when the tasks have ended (a call stopped\n"
           "        by KeyboardInterrupt leaves the path as it was); a mode writes into\n"
           "        an existing geodatabase with that access mode, each layer in one\n"
           "        transaction, and creates one only when nothing (or an empty\n"
           "        directory) is at the path.\n"
           "\n"
           "Returns:\n"
           "    None\n"
           "\n"
           "Raises:\n"
           "    KeyError: A required key is missing from a connection mapping.\n"
           "    FileExistsError: Something other than a File Geodatabase is at the\n"
           "        path; nothing is removed or written.\n"
           "    RuntimeError: The database cannot be opened (before the geodatabase\n"
           "        is touched), or GDAL's error from a task; the first task failure\n"
           "        is raised after every task ended; the layers that other tasks\n"
           "        wrote stay, and a failed layer is not left half written.\n",
    .body = body<pg2gdb>(pg2gdb_params),
};

// pg2gdbf_params is given to both .params and the body. The two must stay the same array, or the
// published signature and the way the arguments are read would part.
const FunctionSpec pg2gdbf_spec{
    .name = "pg2gdbf",
    .params = pg2gdbf_params,
    .return_annotation = "None",
    .doc = "Description : Export PostgreSQL tables into FileGDB feature datasets.\n"
           "\n"
           "Every table named in feature_mapping is copied by one task into the\n"
           "feature dataset that its key names (FEATURE_DATASET=<key>). The tables\n"
           "are read in parallel and written one at a time, in mapping order.\n"
           "\n"
           "Args:\n"
           "    connection (Union[str, Dict[str, Any]]): GDAL connection string or\n"
           "        mapping (see _pg_connection_string).\n"
           "    feature_mapping (Dict[str, Iterable[str]]): Feature-dataset name to\n"
           "        the table names that belong in it; a plain dict.\n"
           "    schema (str): Schema of the tables. Defaults to \"public\".\n"
           "    mode (Union[None, Literal['update', 'append', 'overwrite']]): As for\n"
           "        pg2gdb.\n"
           "\n"
           "Returns:\n"
           "    None\n"
           "\n"
           "Raises:\n"
           "    TypeError: feature_mapping is not a dict, or a value of it cannot be\n"
           "        iterated.\n"
           "    FileExistsError: Something other than a File Geodatabase is at the\n"
           "        path; nothing is removed or written.\n"
           "    ValueError: With a connection mapping, no schema is named exactly\n"
           "        schema; nothing is removed or written.\n"
           "    RuntimeError: The database cannot be opened (before the geodatabase\n"
           "        is touched), or GDAL's error from a task; the first task failure\n"
           "        is raised after every task ended; the layers that other tasks\n"
           "        wrote stay, and a failed layer is not left half written.\n",
    .body = body<pg2gdbf>(pg2gdbf_params),
};

}  // namespace vexmora::gdb
