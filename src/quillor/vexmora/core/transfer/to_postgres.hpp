// Destination: tables of a PostgreSQL schema. Everything about writing into
// PostgreSQL: the connection made on the calling thread, the table a layer
// lands in, and a task's write with the turns it takes, its coordinate
// system registered first, in the schema's scope.
#pragma once

#include "transfer.hpp"

namespace vexmora {

struct PostgresTables {
    struct Captures {
        PyObject* overwrite;
        PyObject* pg_conn;
        PyObject* schema;
        PyObject* registry;  // make_srs_registry
    };

    PyObject* self;
    PyObject* connection;
    PyObject* schema;
    PyObject* overwrite;  // True or False
    Ref pg_conn{};
    Ref dst{};  // the calling thread's update connection, held until the call returns
    Ref registry{};

    // The connection string, showing the target schema, and one update
    // connection made through it: a bad connection or a refused login raises
    // GDAL's error here, before any source is listed or any task runs. A
    // schema that GDAL would name outside itself, or one that does not
    // exist, is refused here too.
    void prepare(const Function& fn);
    static constexpr bool prepared_before_source = false;
    // The table GDAL's PostgreSQL driver makes of a layer name.
    Landing landing(PyObject* name) const;
    static Ref clash_text(const LandingClash& clash, bool items_are_names);
    static const char* refusal(bool items_are_names) {
        return items_are_names ? "Layers whose tables would overwrite each other: %U; nothing was written"
                               : "Sources whose layers would overwrite each other: %U; nothing was written";
    }
    void settle(const Function&, PyObject*) {}
    void finish(const Function&, TasksEnded) {}
    Captures captures() const {
        return {.overwrite = overwrite, .pg_conn = pg_conn, .schema = schema, .registry = registry};
    }
    static void write(const Function& fn, const TaskData& data, const Captures& c, PyObject* item, LayerOpener open);
};

}  // namespace vexmora
