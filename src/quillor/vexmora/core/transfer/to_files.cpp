#include "to_files.hpp"

#include "../gdal/names.hpp"
#include "../gdal/output_paths.hpp"
#include "../gdal/translate_options.hpp"
#include "output_guard.hpp"
#include "spared_sources.hpp"
#include "written_beside.hpp"

#include <array>
#include <optional>

namespace vexmora {

void FileOutputs::prepare(const Function&) {
    make_directory(output_dir);
    finish_stale_writes(output_dir);
}

Ref FileOutputs::store_directory(PyObject* store, const FormatTraits& format) {
    static const Name n_suffix{"suffix"};
    if (check(PyObject_IsTrue(call_method(store, names::is_dir)))) return Ref::borrow(store);
    if (!check(PyObject_IsTrue(call_method(store, names::exists)))) {
        Ref suffix = mapped(format_empty(getattr(store, n_suffix)), ascii_lower);
        if (!PyUnicode_EqualToUTF8(suffix, format.suffix)) return Ref::borrow(store);
    }
    return getattr(store, names::parent);
}

Landing FileOutputs::landing(PyObject* name) const {
    Ref key = output.writer_folds_case ? mapped(name, ascii_lower) : Ref::borrow(name);
    return {Ref::borrow(key.get()), std::move(key)};
}

Ref FileOutputs::clash_text(const LandingClash& clash, bool items_are_names) {
    if (items_are_names) return own(PyUnicode_FromFormat("%R and %R", clash.first_item, clash.item));
    Ref first = str_of(clash.first_item);
    Ref second = str_of(clash.item);
    if (PyUnicode_Compare(clash.first_name, clash.name) != 0) {
        return own(PyUnicode_FromFormat("%S and %S hold layers %R and %R, one file name to the output driver",
                                        first.get(), second.get(), clash.first_name, clash.name));
    }
    return own(PyUnicode_FromFormat("%S and %S both hold layer %R", first.get(), second.get(), clash.first_name));
}

void FileOutputs::write(const Function& fn, const TaskData& data, const Captures& c, PyObject*, LayerOpener open) {
    const FormatTraits& output = *data.output;
    OpenedLayer layer = open();
    Ref suffix = new_str(output.suffix);
    // Checked before anything is removed or written: a name that leads
    // outside the directory, or that GDAL would read as an option.
    Ref out = output_path(c.output_dir, layer.name, suffix);
    Ref driver = new_str(output.driver);
    Ref options = file_copy_options(fn, driver, layer.selection);
    // The output stem may cover the source itself (output directory equal to
    // the sources' one): its files are spared by the cleanup, and an output
    // that would write one of them is refused.
    std::optional<SourceFilesSpared> spared;
    if (layer.source_file != nullptr) {
        const std::array<const FormatTraits*, 2> formats{data.input, data.output};
        spared.emplace(fn, layer.dataset, layer.source_file, formats);
        spared->refuse_writing_over(out, output.files);
    }
    if (output.writer_folds_case) refuse_dataset_of_another_case(out, output.files, output.driver);
    if (c.overwrite == Py_False) refuse_existing_output(out, output.files, output.writer_folds_case);
    // Written and read back beside its place, then put in place of the
    // earlier dataset: what the cleanup of the stem would remove, or, for a
    // method without the choice, a dataset of the format of that name.
    WrittenBeside beside(out);
    translate_to_file(fn, beside.path(), out, layer.dataset, options, layer.name, output.read_back, output.driver);
    if (c.overwrite == Py_True) {
        beside.take_cleanup([&] { call_method(c.self, names::cleanup_sidecar, out); });
    } else if (c.overwrite == Py_None) {
        beside.take_files_of(output.files);
    }
    beside.put_in_place(c.overwrite != Py_False);
}

}  // namespace vexmora
