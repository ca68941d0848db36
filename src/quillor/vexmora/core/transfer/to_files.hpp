// Destination: file datasets of one format in an output directory, named
// after their layers. The output guards, the cleanup of earlier files of
// the stem, and the read-back of writers that can fail silently.
#pragma once

#include "transfer.hpp"

namespace vexmora {

struct FileOutputs {
    struct Captures {
        PyObject* output_dir;
        PyObject* overwrite;  // True: earlier files of the stem removed first (self._cleanup_sidecar)
        PyObject* self;
    };

    PyObject* self;
    Ref output_dir;  // a path object
    PyObject* overwrite;
    const FormatTraits& output;

    // Creates the output directory with its missing parents, before the
    // source is looked at.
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
    Captures captures() const { return {.output_dir = output_dir, .overwrite = overwrite, .self = self}; }
    static void write(const Function& fn, const TaskData& data, const Captures& c, PyObject* item, LayerOpener open);
};

}  // namespace vexmora
