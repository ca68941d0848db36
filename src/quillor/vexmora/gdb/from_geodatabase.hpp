// Source: the layers of the instance's File Geodatabase, one task per layer,
// each task with its own read-only handle (task_source.hpp).
#pragma once

#include "../core/transfer/transfer.hpp"
#include "write_lock.hpp"

#include <optional>

namespace vexmora::gdb {

struct GeodatabaseLayers {
    struct Captures {
        PyObject* self;
        PyObject* coordinate_systems;  // coordinate_systems_of the caller's handle
    };
    static constexpr ParamName item_name{"layer_name"};
    static constexpr bool opened_first = false;
    static constexpr bool items_are_names = true;

    PyObject* self;
    PyObject* tables;
    // Held shared from before the open to the call's end, so that the call
    // reads the geodatabase whole, before a write or after it.
    std::optional<CallLock> call_lock{};
    Ref src{};  // self._open_gdb(), held until the call returns
    Ref known{};

    void open(const Function& fn);
    // self._list_layers(src, tables), as a list; the layers' coordinate
    // systems read from the caller's handle for the tasks' opens.
    Ref items(const Function& fn);
    Ref landing_name(const Function&, PyObject* item);
    Captures captures() const { return {.self = self, .coordinate_systems = known}; }
    static OpenedLayer open_layer(const Function& fn, const TaskData& data, const Captures& c, PyObject* item);
};

}  // namespace vexmora::gdb
