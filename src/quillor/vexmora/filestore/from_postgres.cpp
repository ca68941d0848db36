// pg2tab / pg2shp: the layers of a PostgreSQL schema into files of the
// store's format, one task per layer.
#include "../core/binding/call.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/opens.hpp"
#include "../core/gdal/output_paths.hpp"
#include "../core/gdal/schema_scope.hpp"
#include "../core/gdal/shared_methods.hpp"
#include "../core/gdal/task_reports.hpp"
#include "../core/gdal/translate_options.hpp"
#include "output_guard.hpp"
#include "sources.hpp"

namespace vexmora::filestore {

Ref export_body(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema,
                Arg<"tables"> tables, Arg<"overwrite"> overwrite) {
    CallReports reports;  // first: it collects the GDAL warnings of the whole call
    const FileStoreSpecs& specs = specs_of(fn);
    Ref pg_conn = call_connection_string(self, connection, schema, SchemaUse::selects_tables);
    Ref src = ogr_open(fn, pg_conn, "Failed to open PostgreSQL source");
    Ref store = getattr(self, specs.path_attribute);
    Ref output_dir = check(PyObject_IsTrue(call_method(store, names::is_dir))) ? std::move(store)
                                                                                : getattr(store, names::parent);
    make_directory(output_dir);
    Ref layers = own_schema_layers(connection, src, call_method(self, names::list_layers, src, tables), schema);
    if (specs.format.own.writer_folds_case) refuse_colliding_layers(layers);
    Ref worker = reports.task_function(
        fn, specs.export_worker,
        ExportTask{.output_dir = output_dir, .overwrite = overwrite, .pg_conn = pg_conn, .self = self});
    reports.run(self, layers, worker);
    return Ref::borrow(Py_None);
}

Ref export_worker_body(Function& fn, const ExportTask& task, Arg<"layer_name"> layer_name) {
    const FormatTraits& output = specs_of(fn).format.own;
    TaskReport report(fn, layer_name);
    return report.run([&] {
        Ref suffix = new_str(output.suffix);
        // Checked first: a name that leads outside the directory, or that GDAL
        // would read as an option, removes and writes nothing.
        Ref out = output_path(task.output_dir, layer_name, suffix);
        Ref driver = new_str(output.driver);
        Ref options = file_copy_options(fn, driver, layer_selection(layer_name));
        Ref src = ogr_open(fn, task.pg_conn, "Worker failed to open PostgreSQL source");
        if (output.writer_folds_case) refuse_dataset_of_another_case(out, output.files, output.driver);
        if (task.overwrite == Py_True) call_method(task.self, names::cleanup_sidecar, out);
        translate_to_file(fn, out, src, options, layer_name, output.files, output.writer_fails_silently);
        return Ref::borrow(Py_None);
    });
}

}  // namespace vexmora::filestore
