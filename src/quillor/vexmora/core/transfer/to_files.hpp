// Destination: file datasets of one format in an output directory, named
// after their layers. The output guards, the refusal of an existing output
// or the choice of the earlier dataset to replace, and every output written
// and read back beside its place before it is put there (written_beside.hpp).
#pragma once

#include "transfer.hpp"

namespace vexmora {

struct FileOutputs {
    struct Captures {
        PyObject* output_dir;
        PyObject* overwrite;  // as FileOutputs::overwrite
        PyObject* self;
    };

    PyObject* self;
    Ref output_dir;  // a path object
    // True: the earlier files of each output stem (those that
    // self._cleanup_sidecar removes) are replaced by the new dataset. False:
    // an output one of whose files exists fails its task with
    // FileExistsError, and that dataset is left as it was. None (a method
    // without the choice, gdb2shape): an existing dataset of the format and
    // the name is replaced, as GDAL's writer replaces it.
    PyObject* overwrite;
    const FormatTraits& output;

    // Creates the output directory with its missing parents, before the
    // source is looked at, and finishes what writes into it whose process
    // was killed left there.
    void prepare(const Function& fn);
    static constexpr bool prepared_before_source = true;
    // The layer's file name, as the format's writer matches it.
    Landing landing(PyObject* name) const;
    static Ref clash_text(const LandingClash& clash, bool items_are_names);
    static const char* refusal(bool items_are_names) {
        return items_are_names ? "Layers whose names differ only in case, and whose output files the driver takes "
                                 "for one, would overwrite each other: %U; nothing was written"
                               : "Sources whose layers would overwrite each other: %U; nothing was written";
    }
    void settle(const Function&, PyObject*) {}
    void finish(const Function&, TasksEnded) {}
    // The output directory of a store whose path is `store`: the store path
    // when it is a directory, or when it does not exist and does not name a
    // dataset of `format` (no suffix of the format's main file, in any case):
    // a directory to be made. Otherwise (a file, or a dataset to be) its
    // parent.
    static Ref store_directory(PyObject* store, const FormatTraits& format);
    Captures captures() const { return {.output_dir = output_dir, .overwrite = overwrite, .self = self}; }
    static void write(const Function& fn, const TaskData& data, const Captures& c, PyObject* item, LayerOpener open);
};

}  // namespace vexmora
