// tab2shp / shp2tab: every source file into a dataset of the twin's format,
// one task per file.
#include "../core/gdal_calls.hpp"
#include "../core/task_reports.hpp"
#include "cleanup.hpp"
#include "sources.hpp"

namespace vexmora::filestore {

// a: self, output_dir, tables, overwrite
Ref convert_body(Function& fn, PyObject* const* a) {
    CallReports reports;  // first: it collects the GDAL warnings of the whole call
    const FileStoreSpecs& specs = specs_of(fn);
    PyObject* self = a[0];
    Ref output_dir = call(fn.global(names::Path), a[1]);
    make_directory(output_dir);
    Ref discover = getattr(self, specs.discovery_method);
    Ref files = own(PySequence_List(call(discover, a[2])));
    refuse_colliding_sources(fn, files,
                             specs.format.other_writer_folds_case ? Landing::case_blind_file : Landing::file);
    Ref worker_name = new_str(specs.format.convert_worker);
    Ref worker = reports.task_function(fn, specs.convert_worker, worker_name,
                                       own(PyTuple_Pack(3, output_dir.get(), a[3], self)));
    reports.run(self, files, worker);
    return Ref::borrow(Py_None);
}

// captured: output_dir, overwrite, self, reports
Ref convert_worker_body(Function& fn, PyObject* const* a) {
    const FileFormat& format = specs_of(fn).format;
    const TaskReport report(fn, a[0]);
    Ref src = open_source(fn, a[0]);
    Ref layer_name = first_layer_name(src);
    Ref suffix = new_str(format.other_suffix);
    Ref out = output_path(fn.captured(0), layer_name, suffix);
    // The output stem may cover the source itself (output directory equal to
    // the sources' one): its files are spared by the cleanup, and writing
    // over the very file being read is refused.
    const SourceFilesSpared spared(fn, src);
    if (spared.covers(out)) {
        PyErr_Format(PyExc_ValueError, "Output %S is the source being converted", str_of(out).get());
        throw_python_error();
    }
    if (fn.captured(1) == Py_True) call_method(fn.captured(2), names::cleanup_sidecar, out);
    Ref driver = new_str(format.other_driver);
    Ref options = file_copy_options(fn, driver, layer_name);
    vector_translate(fn, str_of(out), src, options, layer_name);
    if (format.other_writer_fails_silently) confirm_readable(fn, out);
    return Ref::borrow(Py_None);
}

}  // namespace vexmora::filestore
