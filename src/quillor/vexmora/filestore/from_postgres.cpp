// pg2tab / pg2shp: the layers of a PostgreSQL schema into files of the
// store's format, one task per layer.
#include "../core/binding/call.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/opens.hpp"
#include "../core/gdal/output_paths.hpp"
#include "../core/gdal/schema_scope.hpp"
#include "../core/gdal/task_reports.hpp"
#include "../core/gdal/translate_options.hpp"
#include "output_guard.hpp"
#include "sources.hpp"

namespace vexmora::filestore {
namespace {
const KeywordNames kw_schema{names::schema};
}  // namespace

// a: self, connection, schema, tables, overwrite
Ref export_body(Function& fn, PyObject* const* a) {
    CallReports reports;  // first: it collects the GDAL warnings of the whole call
    const FileStoreSpecs& specs = specs_of(fn);
    PyObject* self = a[0];
    Ref pg_conn = call_kw(getattr(self, names::pg_connection_string), 1, std::array<PyObject*, 2>{a[1], a[2]},
                          kw_schema);
    Ref src = ogr_open(fn, pg_conn, "Failed to open PostgreSQL source");
    Ref store = getattr(self, specs.path_attribute);
    Ref output_dir = check(PyObject_IsTrue(call_method(store, names::is_dir))) ? std::move(store)
                                                                                : getattr(store, names::parent);
    make_directory(output_dir);
    Ref layers = own_schema_layers(a[1], src, call_method(self, names::list_layers, src, a[3]), a[2]);
    if (specs.format.writer_folds_case) refuse_colliding_layers(layers);
    Ref worker_name = new_str(specs.format.export_worker);
    Ref worker = reports.task_function(fn, specs.export_worker, worker_name,
                                       own(PyTuple_Pack(4, output_dir.get(), a[4], pg_conn.get(), self)));
    reports.run(self, layers, worker);
    return Ref::borrow(Py_None);
}

// captured: output_dir, overwrite, pg_conn, self, reports
Ref export_worker_body(Function& fn, PyObject* const* a) {
    const FileFormat& format = specs_of(fn).format;
    PyObject* layer_name = a[0];
    TaskReport report(fn, layer_name);
    return report.run([&] {
        Ref suffix = new_str(format.suffix);
        // Checked first: a name that leads outside the directory, or that GDAL
        // would read as an option, removes and writes nothing.
        Ref out = output_path(fn.captured(0), layer_name, suffix);
        Ref driver = new_str(format.driver);
        Ref options = file_copy_options(fn, driver, layer_selection(layer_name));
        Ref src = ogr_open(fn, fn.captured(2), "Worker failed to open PostgreSQL source");
        if (format.writer_folds_case) refuse_dataset_of_another_case(out, *format.files, format.driver);
        if (fn.captured(1) == Py_True) call_method(fn.captured(3), names::cleanup_sidecar, out);
        translate_to_file(fn, out, src, options, layer_name, *format.files, format.writer_fails_silently);
        return Ref::borrow(Py_None);
    });
}

}  // namespace vexmora::filestore
