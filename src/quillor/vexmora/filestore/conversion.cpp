// tab2shp / shp2tab: every source file into a dataset of the twin's format,
// one task per file.
#include "../core/binding/call.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/output_paths.hpp"
#include "../core/gdal/task_reports.hpp"
#include "../core/gdal/translate_options.hpp"
#include "cleanup.hpp"
#include "output_guard.hpp"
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
    TaskReport report(fn, a[0]);
    return report.run([&] {
        Ref src = open_source(fn, a[0]);
        Ref layer_name = first_layer_name(src);
        Ref suffix = new_str(format.other_suffix);
        Ref out = output_path(fn.captured(0), layer_name, suffix);
        Ref driver = new_str(format.other_driver);
        Ref options = file_copy_options(fn, driver, source_layer_selection(src, layer_name));
        // The output stem may cover the source itself (output directory equal to
        // the sources' one): its files are spared by the cleanup, and an output
        // that would write one of them is refused.
        const SourceFilesSpared spared(fn, src, a[0]);
        spared.refuse_writing_over(out, *format.other_files);
        if (format.other_writer_folds_case) refuse_dataset_of_another_case(out, *format.other_files, format.other_driver);
        if (fn.captured(1) == Py_True) call_method(fn.captured(2), names::cleanup_sidecar, out);
        translate_to_file(fn, out, src, options, layer_name, *format.other_files, format.other_writer_fails_silently);
        return Ref::borrow(Py_None);
    });
}

}  // namespace vexmora::filestore
