// tab2pg / shp2pg: the first layer of every source file into a PostgreSQL
// schema, one task per file.
#include "../core/binding/call.hpp"
#include "../core/gdal/database_turns.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/schema_scope.hpp"
#include "../core/gdal/srs_registry.hpp"
#include "../core/gdal/task_reports.hpp"
#include "../core/gdal/text_checks.hpp"
#include "../core/gdal/translate_options.hpp"
#include "../core/gdal/translation.hpp"
#include "sources.hpp"

namespace vexmora::filestore {
namespace {
const KeywordNames kw_schema{names::schema};
}  // namespace

// a: self, connection, schema, overwrite, tables
Ref import_body(Function& fn, PyObject* const* a) {
    CallReports reports;  // first: it collects the GDAL warnings of the whole call
    const FileStoreSpecs& specs = specs_of(fn);
    PyObject* self = a[0];
    Ref pg_conn = call_kw(getattr(self, names::pg_connection_string), 1, std::array<PyObject*, 2>{a[1], a[2]},
                          kw_schema);
    refuse_nul(a[2], "Schema");
    pg_conn = import_connection_string(a[1], pg_conn, a[2]);
    refuse_import_outside_schema(fn, pg_conn, a[2]);
    Ref discover = getattr(self, specs.discovery_method);
    Ref files = own(PySequence_List(call(discover, a[4])));
    refuse_colliding_sources(fn, files, Landing::table, a[2]);
    Ref worker_name = new_str(specs.format.import_worker);
    Ref registry = make_srs_registry(pg_conn, Py_None);
    Ref worker = reports.task_function(fn, specs.import_worker, worker_name,
                                       own(PyTuple_Pack(4, a[3], pg_conn.get(), a[2], registry.get())));
    reports.run(self, files, worker);
    return Ref::borrow(Py_None);
}

// captured: overwrite, pg_conn, schema, registry, reports
Ref import_worker_body(Function& fn, PyObject* const* a) {
    TaskReport report(fn, a[0]);
    return report.run([&] {
        Ref src = open_source(fn, a[0]);
        Ref layer_name = first_layer_name(src);
        register_srs(fn, fn.captured(3), src, layer_name);
        Ref options = pg_import_options(fn, layer_name, source_layer_selection(src, layer_name), fn.captured(2),
                                        fn.captured(0) == Py_True);
        const TableCreationTurn turn(fn, fn.captured(1), layer_name, fn.captured(2));
        vector_translate(fn, fn.captured(1), src, options, layer_name);
        return Ref::borrow(Py_None);
    });
}

}  // namespace vexmora::filestore
