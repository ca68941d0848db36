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

Ref convert_body(Function& fn, Arg<"self"> self, Arg<"output_dir"> output_dir_arg, Arg<"tables"> tables,
                 Arg<"overwrite"> overwrite) {
    CallReports reports;  // first: it collects the GDAL warnings of the whole call
    const FileStoreSpecs& specs = specs_of(fn);
    Ref output_dir = call(fn.global(names::Path), output_dir_arg);
    make_directory(output_dir);
    Ref discover = getattr(self, specs.discovery_method);
    Ref files = own(PySequence_List(call(discover, tables)));
    refuse_colliding_sources(fn, files, specs.format.other.writer_folds_case ? Landing::case_blind_file : Landing::file);
    Ref worker = reports.task_function(
        fn, specs.convert_worker, ConvertTask{.output_dir = output_dir, .overwrite = overwrite, .self = self});
    reports.run(self, files, worker);
    return Ref::borrow(Py_None);
}

Ref convert_worker_body(Function& fn, const ConvertTask& task, Arg<"source_file"> source_file) {
    const FormatTraits& output = specs_of(fn).format.other;
    TaskReport report(fn, source_file);
    return report.run([&] {
        Ref src = open_source(fn, source_file);
        Ref layer_name = first_layer_name(src);
        Ref suffix = new_str(output.suffix);
        Ref out = output_path(task.output_dir, layer_name, suffix);
        Ref driver = new_str(output.driver);
        Ref options = file_copy_options(fn, driver, source_layer_selection(src, layer_name));
        // The output stem may cover the source itself (output directory equal to
        // the sources' one): its files are spared by the cleanup, and an output
        // that would write one of them is refused.
        const SourceFilesSpared spared(fn, src, source_file);
        spared.refuse_writing_over(out, output.files);
        if (output.writer_folds_case) refuse_dataset_of_another_case(out, output.files, output.driver);
        if (task.overwrite == Py_True) call_method(task.self, names::cleanup_sidecar, out);
        translate_to_file(fn, out, src, options, layer_name, output.files, output.writer_fails_silently);
        return Ref::borrow(Py_None);
    });
}

}  // namespace vexmora::filestore
