// Exports of a File Geodatabase: every selected layer to a Shapefile, or to a
// PostgreSQL table, one task per layer.
#include "../core/binding/bodies.hpp"
#include "../core/gdal/method_params.hpp"
#include "../core/gdal/names.hpp"
#include "../core/transfer/to_files.hpp"
#include "../core/transfer/to_postgres.hpp"
#include "from_geodatabase.hpp"
#include "geodatabase.hpp"

namespace vexmora::gdb {
namespace {

// --- gdb2shape -------------------------------------------------------------

const TaskData gdb2shape_task{.open_failure = "Failed to open GDB in worker", .output = &shapefile_traits};
// The two type arguments name the source and the destination of the transfer, and they have to
// match the objects that gdb2shape hands to run_transfer. The task data is defined above it
// because objects in one source file are initialised in order of definition.
const auto gdb2shape_worker =
    transfer_task_spec<GeodatabaseLayers, FileOutputs, layer_task_params>(layer_task_params, nullptr, gdb2shape_task);

// Describes the transfer and leaves the work to run_transfer. The Path is made while the arguments
// are built, so an output_dir that Path rejects raises before run_transfer is entered. The format
// is named twice, here and in gdb2shape_task, and both have to be the same traits. `overwrite` is
// None because this export offers no such choice: a finished Shapefile replaces an earlier one of
// its name.
Ref gdb2shape(Function& fn, Arg<"self"> self, Arg<"output_dir"> output_dir, Arg<"tables"> tables) {
    return run_transfer(fn, self, GeodatabaseLayers{.self = self, .tables = tables},
                        FileOutputs{.self = self,
                                    .output_dir = call(fn.global(names::Path), output_dir),
                                    .overwrite = Py_None,
                                    .output = shapefile_traits},
                        gdb2shape_worker);
}

// Kept in the order of gdb2shape's arguments, which is also the order for callers who pass them by
// position.
constexpr Param gdb2shape_params[] = {
    self_param,
    {.name = "output_dir", .annotation = "PathLike"},
    tables_param,
};

// --- gdb2pg ----------------------------------------------------------------

const TaskData gdb2pg_task{.open_failure = "Worker failed to open GDB"};
// Differs from the Shapefile worker in its destination type and in its task data, which sets no
// `output` traits, since the layers become tables and not files.
const auto gdb2pg_worker =
    transfer_task_spec<GeodatabaseLayers, PostgresTables, layer_task_params>(layer_task_params, nullptr, gdb2pg_task);

// Nothing is opened or checked here: connection, schema and overwrite travel as given inside
// PostgresTables, so errors about them come out of run_transfer. The source is described just as
// in gdb2shape, which gives `tables` the same meaning in both exports.
Ref gdb2pg(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema,
           Arg<"overwrite"> overwrite, Arg<"tables"> tables) {
    return run_transfer(
        fn, self, GeodatabaseLayers{.self = self, .tables = tables},
        PostgresTables{.self = self, .connection = connection, .schema = schema, .overwrite = overwrite},
        gdb2pg_worker);
}

// The false is the default for overwrite, so existing tables are replaced only when the caller
// asks for it. The docstring below states this default too and has to change with it.
constexpr Param gdb2pg_params[] = {self_param, connection_param, schema_param, overwrite_param(false), tables_param};

}  // namespace

// The replacement rule is per layer, not per call. If the second of three layers fails, its
// earlier Shapefile stays, the first and third are still put in place, and the error is raised
// once all three tasks have ended.
const FunctionSpec gdb2shape_spec{
    .name = "gdb2shape",
    .params = gdb2shape_params,
    .return_annotation = "None",
    .doc = "Description : Export FileGDB layers to ESRI Shapefile format.\n"
           "\n"
           "Each selected layer is written to <output_dir>/<layer>.shp (with its\n"
           "companion files) by one task: beside it first, read back and its\n"
           "features counted against the layer's, then put in place of a\n"
           "Shapefile of that name; the output directory and its missing parents\n"
           "are created first.\n"
           "\n"
           "Args:\n"
           "    output_dir (PathLike): Directory that receives the Shapefiles.\n"
           "    tables (Optional[Iterable[str]]): Layer names to export; None or an\n"
           "        empty collection exports every layer.\n"
           "\n"
           "Returns:\n"
           "    None\n"
           "\n"
           "Raises:\n"
           "    OSError: output_dir cannot be created.\n"
           "    RuntimeError: the geodatabase cannot be opened, or GDAL's error from\n"
           "        a task, or a Shapefile that reads back fewer features than its\n"
           "        layer (\"Output ... was not written completely: N of M features\n"
           "        read back\"); the first task failure is raised after every task\n"
           "        ended. A failed task leaves an earlier Shapefile of its name as\n"
           "        it was and nothing of its own; Shapefiles written by other tasks\n"
           "        stay.\n",
    .body = body<gdb2shape>(gdb2shape_params),
};

// A failed call is not rolled back as a whole: tables finished by other tasks remain, so repeating
// it with overwrite left at false meets tables that already exist.
const FunctionSpec gdb2pg_spec{
    .name = "gdb2pg",
    .params = gdb2pg_params,
    .return_annotation = "None",
    .doc = "Description : Import layers from FileGDB into PostgreSQL/PostGIS.\n"
           "\n"
           "Each selected layer becomes one table of the target schema, its\n"
           "geometries promoted to multi types, copied by one task.\n"
           "\n"
           "Args:\n"
           "    connection (Union[str, Dict[str, Any]]): GDAL connection string or\n"
           "        mapping (see _pg_connection_string).\n"
           "    schema (str): Target schema. Defaults to \"public\".\n"
           "    overwrite (bool): Replace existing tables (OVERWRITE=YES) or not\n"
           "        (OVERWRITE=NO, the default).\n"
           "    tables (Optional[Iterable[str]]): Layer names to import; None or an\n"
           "        empty collection imports every layer.\n"
           "\n"
           "Returns:\n"
           "    None\n"
           "\n"
           "Raises:\n"
           "    KeyError: A required key is missing from a connection mapping.\n"
           "    RuntimeError: the geodatabase or the database cannot be opened, or\n"
           "        GDAL's error from a task; the first task failure is raised after\n"
           "        every task ended, and tables written by other tasks stay.\n",
    .body = body<gdb2pg>(gdb2pg_params),
};

}  // namespace vexmora::gdb
