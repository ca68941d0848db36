// Exports of a File Geodatabase: every selected layer to a Shapefile, or to a
// PostgreSQL table, one task per layer.
#include "../core/binding/bodies.hpp"
#include "../core/binding/call.hpp"
#include "../core/gdal/database_turns.hpp"
#include "../core/gdal/file_output.hpp"
#include "../core/gdal/method_params.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/opens.hpp"
#include "../core/gdal/output_paths.hpp"
#include "../core/gdal/schema_scope.hpp"
#include "../core/gdal/shared_methods.hpp"
#include "../core/gdal/srs_registry.hpp"
#include "../core/gdal/task_reports.hpp"
#include "../core/gdal/text_checks.hpp"
#include "../core/gdal/translate_options.hpp"
#include "../core/gdal/translation.hpp"
#include "geodatabase.hpp"
#include "task_source.hpp"

namespace vexmora::gdb {
namespace {

const Name n_ESRI_Shapefile{"ESRI Shapefile"};
const Name n_shp_suffix{".shp"};

// The task's own read-only handle of the geodatabase (task_source.hpp).
Ref open_source(const Function& fn, PyObject* self, PyObject* layer_name, PyObject* known, const char* failure) {
    return open_task_source(fn, str_of(getattr(self, n_gdb_path)), layer_name, known, failure);
}

// --- gdb2shape -------------------------------------------------------------

// What a gdb2shape task works with, besides its layer.
struct ShapefileTask {
    PyObject* output_dir;
    PyObject* self;
    PyObject* coordinate_systems;  // coordinate_systems_of the caller's handle
};

Ref gdb2shape_worker(Function& fn, const ShapefileTask& task, Arg<"layer_name"> layer_name) {
    TaskReport report(fn, layer_name);
    return report.run([&] {
        Ref src = open_source(fn, task.self, layer_name, task.coordinate_systems, "Failed to open GDB in worker");
        Ref shp_path = output_path(task.output_dir, layer_name, n_shp_suffix);
        Ref options = file_copy_options(fn, n_ESRI_Shapefile, layer_selection(layer_name));
        translate_to_file(fn, shp_path, src, options, layer_name, shapefile_files, false);
        return Ref::borrow(Py_None);
    });
}

const FunctionSpec gdb2shape_worker_spec{
    .name = "worker",
    .params = layer_task_params,
    .return_annotation = nullptr,
    .doc = nullptr,
    .body = body<gdb2shape_worker>(layer_task_params),
};

Ref gdb2shape(Function& fn, Arg<"self"> self, Arg<"output_dir"> output_dir_arg, Arg<"tables"> tables) {
    CallReports reports;  // first: it collects the GDAL warnings of the whole call
    Ref output_dir = call(fn.global(names::Path), output_dir_arg);
    make_directory(output_dir);
    Ref src = call_method(self, names::open_gdb);
    Ref layers = call_method(self, names::list_layers, src, tables);
    Ref known = coordinate_systems_of(src);
    Ref worker = reports.task_function(
        fn, gdb2shape_worker_spec,
        ShapefileTask{.output_dir = output_dir, .self = self, .coordinate_systems = known});
    reports.run(self, layers, worker);
    return Ref::borrow(Py_None);
}

constexpr Param gdb2shape_params[] = {
    self_param,
    {.name = "output_dir", .annotation = "PathLike"},
    tables_param,
};

// --- gdb2pg ----------------------------------------------------------------

// What a gdb2pg task works with, besides its layer.
struct PostgresTask {
    PyObject* overwrite;
    PyObject* pg_conn;
    PyObject* schema;
    PyObject* self;
    PyObject* registry;            // make_srs_registry
    PyObject* coordinate_systems;  // coordinate_systems_of the caller's handle
};

Ref gdb2pg_worker(Function& fn, const PostgresTask& task, Arg<"layer_name"> layer_name) {
    TaskReport report(fn, layer_name);
    return report.run([&] {
        Ref src = open_source(fn, task.self, layer_name, task.coordinate_systems, "Worker failed to open GDB");
        register_srs(fn, task.registry, src, layer_name);
        const PgImportOptions options =
            pg_import_options(fn, layer_name, layer_selection(layer_name), task.schema, task.overwrite == Py_True);
        const TableCreationTurn turn(fn, task.pg_conn, layer_name, task.schema);
        vector_translate(fn, task.pg_conn, src, options, layer_name);
        return Ref::borrow(Py_None);
    });
}

const FunctionSpec gdb2pg_worker_spec{
    .name = "worker",
    .params = layer_task_params,
    .return_annotation = nullptr,
    .doc = nullptr,
    .body = body<gdb2pg_worker>(layer_task_params),
};

Ref gdb2pg(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema,
           Arg<"overwrite"> overwrite, Arg<"tables"> tables) {
    CallReports reports;  // first: it collects the GDAL warnings of the whole call
    Ref src = call_method(self, names::open_gdb);
    // The connection shows the target schema: GDAL looks a layer's table up
    // by its bare name in the schemas that the connection shows, and would
    // otherwise replace or append to a table of that name in another schema.
    Ref pg_conn = call_connection_string(self, connection, schema);
    refuse_nul(schema, "Schema");
    pg_conn = import_connection_string(connection, pg_conn, schema);
    // Opened so that a bad connection fails before any task runs, and for the
    // tasks' coordinate systems to be registered through; held until the call
    // returns.
    Ref dst = open_postgres_for_update(fn, pg_conn);
    refuse_import_outside_schema(fn, pg_conn, schema);
    Ref layers = call_method(self, names::list_layers, src, tables);
    Ref registry = make_srs_registry(pg_conn, dst);
    Ref known = coordinate_systems_of(src);
    Ref worker = reports.task_function(fn, gdb2pg_worker_spec,
                                       PostgresTask{.overwrite = overwrite,
                                                    .pg_conn = pg_conn,
                                                    .schema = schema,
                                                    .self = self,
                                                    .registry = registry,
                                                    .coordinate_systems = known});
    reports.run(self, layers, worker);
    return Ref::borrow(Py_None);
}

constexpr Param gdb2pg_params[] = {self_param, connection_param, schema_param, overwrite_param(false), tables_param};

}  // namespace

const FunctionSpec gdb2shape_spec{
    .name = "gdb2shape",
    .params = gdb2shape_params,
    .return_annotation = "None",
    .doc = "Description : Export FileGDB layers to ESRI Shapefile format.\n"
           "\n"
           "Each selected layer is written to <output_dir>/<layer>.shp (with its\n"
           "companion files) by one task; the output directory and its missing\n"
           "parents are created first.\n"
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
           "        a task; the first task failure is raised after every task ended,\n"
           "        and Shapefiles written by other tasks stay.\n",
    .body = body<gdb2shape>(gdb2shape_params),
};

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
