// Source: the files of a file store, one task per file, each copying the
// first layer of its file.
#pragma once

#include "transfer.hpp"

namespace vexmora {

struct FileSources {
    struct Captures {};
    static constexpr ParamName item_name{"source_file"};
    static constexpr bool opened_first = false;
    static constexpr bool items_are_names = false;

    PyObject* self;
    PyObject* discovery;  // the store's discovery method, by name ("_iter_tabfiles")
    PyObject* tables;     // its allow-list of file stems

    void open(const Function&) {}
    // self.<discovery>(tables), as a list.
    Ref items(const Function& fn);
    // The first layer's name of a source, opened on the calling thread; null
    // when the source does not open (its own task reports it).
    Ref landing_name(const Function& fn, PyObject* item);
    Captures captures() const { return {}; }
    static OpenedLayer open_layer(const Function& fn, const TaskData& data, const Captures&, PyObject* item);
};

}  // namespace vexmora
