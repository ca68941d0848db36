/*
 * Serves a File Geodatabase as the source of a transfer. One handle, opened under a shared lock,
 * lists the layers and yields their coordinate systems; each task then opens a handle of its own
 * with those systems at hand.
 */
#include "from_geodatabase.hpp"

#include "../core/binding/call.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/translate_options.hpp"
#include "geodatabase.hpp"
#include "task_source.hpp"

namespace vexmora::gdb {

void GeodatabaseLayers::open(const Function& fn) {
    // Taken before the open; as call_lock is declared before src, destruction drops the handle
    // first and the lock last.
    call_lock.emplace(read_lock(call(fn.global(names::Path), getattr(self, n_gdb_path))));
    src = call_method(self, names::open_gdb);
}

Ref GeodatabaseLayers::items(const Function&) {
    Ref layers = own(PySequence_List(call_method(self, names::list_layers, src, tables)));
    known = coordinate_systems_of(src);
    return layers;
}

Ref GeodatabaseLayers::landing_name(const Function&, PyObject* item) {
    return PyUnicode_Check(item) ? Ref::borrow(item) : Ref();
}

OpenedLayer GeodatabaseLayers::open_layer(const Function& fn, const TaskData& data, const Captures& c,
                                          PyObject* item) {
    Ref ds = open_task_source(fn, str_of(getattr(c.self, n_gdb_path)), item, c.coordinate_systems, data.open_failure);
    return {.dataset = std::move(ds), .name = Ref::borrow(item), .selection = layer_selection(item)};
}

}  // namespace vexmora::gdb
