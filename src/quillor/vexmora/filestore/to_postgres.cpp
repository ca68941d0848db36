// tab2pg / shp2pg: the first layer of every source file into a PostgreSQL
// schema, one task per file.
#include "../core/binding/call.hpp"
#include "../core/gdal/database_turns.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/schema_scope.hpp"
#include "../core/gdal/shared_methods.hpp"
#include "../core/gdal/srs_registry.hpp"
#include "../core/gdal/task_reports.hpp"
#include "../core/gdal/text_checks.hpp"
#include "../core/gdal/translate_options.hpp"
#include "../core/gdal/translation.hpp"
#include "sources.hpp"

namespace vexmora::filestore {

Ref import_body(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema,
                Arg<"overwrite"> overwrite, Arg<"tables"> tables) {
    CallReports reports;  // first: it collects the GDAL warnings of the whole call
    const FileStoreSpecs& specs = specs_of(fn);
    Ref pg_conn = call_connection_string(self, connection, schema);
    refuse_nul(schema, "Schema");
    // From here on pg_conn is the import's own string, and the schema check, the registry and
    // every task use this one.
    pg_conn = import_connection_string(connection, pg_conn, schema);
    refuse_import_outside_schema(fn, pg_conn, schema);
    Ref discover = getattr(self, specs.discovery_method);
    // Copied into a list because the files are walked twice, by the collision check and by the
    // run; a one-pass iterator would be used up after the first.
    Ref files = own(PySequence_List(call(discover, tables)));
    // Two files whose first layers are Roads and roads both give the key "roads", so the call
    // fails here with no table touched.
    refuse_colliding_sources(fn, files, Landing::table, schema);
    Ref registry = make_srs_registry(pg_conn, Py_None);
    Ref worker = reports.task_function(
        fn, specs.import_worker,
        ImportTask{.overwrite = overwrite, .pg_conn = pg_conn, .schema = schema, .registry = registry});
    reports.run(self, files, worker);
    return Ref::borrow(Py_None);
}

Ref import_worker_body(Function& fn, const ImportTask& task, Arg<"source_file"> source_file) {
    TaskReport report(fn, source_file);
    return report.run([&] {
        Ref src = open_source(fn, source_file);
        Ref layer_name = first_layer_name(src);
        register_srs(fn, task.registry, src, layer_name);
        const PgImportOptions options = pg_import_options(
            fn, layer_name, source_layer_selection(src, layer_name), task.schema, task.overwrite == Py_True);
        // A named local, so that the turn lasts until the lambda ends and covers the translation
        // below; an unnamed temporary would be gone before vector_translate began.
        const TableCreationTurn turn(fn, task.pg_conn, layer_name, task.schema);
        vector_translate(fn, task.pg_conn, src, options, layer_name);
        return Ref::borrow(Py_None);
    });
}

}  // namespace vexmora::filestore
