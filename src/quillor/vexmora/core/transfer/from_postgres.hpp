// Sources in PostgreSQL: the layers of a schema, or named tables of it
// placed in feature datasets. The one place where a schema is listed.
#pragma once

#include "transfer.hpp"

namespace vexmora {

// The connection string of a call and the calling thread's read-only
// connection, through which the schema is listed.
struct PostgresConnection {
    Ref pg_conn;
    Ref ds;  // held until the call returns
};

// self._pg_connection_string(connection, schema=schema), opened with
// ogr.Open; when `failure` is given, a None from GDAL raises RuntimeError
// with it.
PostgresConnection open_postgres(const Function& fn, PyObject* self, PyObject* connection, PyObject* schema,
                                 const char* failure = nullptr);

// The layer names of `schema` through the open connection, under the
// allow-list `tables` (None: every layer): self._list_layers, kept to the
// schema's own tables (schema_scope.hpp). A new list.
Ref schema_layers(const PostgresConnection& db, PyObject* self, PyObject* connection, PyObject* schema,
                  PyObject* tables);

// The layers of a schema, one task per layer.
struct SchemaLayers {
    struct Captures {
        PyObject* pg_conn;
    };
    static constexpr ParamName item_name{"layer_name"};
    static constexpr bool opened_first = true;
    static constexpr bool items_are_names = true;

    PyObject* self;
    PyObject* connection;
    PyObject* schema;
    PyObject* tables;
    const char* open_failure = nullptr;  // when the calling thread's open gives no dataset
    PostgresConnection db{};

    // Also refuses a schema that does not exist as written (schema_scope.hpp),
    // before any destination is prepared.
    void open(const Function& fn);
    Ref items(const Function&) { return schema_layers(db, self, connection, schema, tables); }
    Ref landing_name(const Function&, PyObject* item);
    Captures captures() const { return {.pg_conn = db.pg_conn}; }
    static OpenedLayer open_layer(const Function& fn, const TaskData& data, const Captures& c, PyObject* item);
};

// Named tables of a schema, each for a feature dataset: the items are
// (dataset, table) pairs, in mapping order.
struct FeatureDatasetTables {
    struct Captures {
        PyObject* pg_conn;
    };
    static constexpr ParamName item_name{"task"};
    static constexpr bool opened_first = true;
    static constexpr bool items_are_names = false;

    PyObject* self;
    PyObject* connection;
    PyObject* schema;
    PyObject* mapping;  // feature dataset -> its tables
    PostgresConnection db{};

    // Also refuses a schema that does not exist as written (schema_scope.hpp).
    void open(const Function& fn);
    Ref items(const Function& fn);
    Ref landing_name(const Function&, PyObject* item);
    Captures captures() const { return {.pg_conn = db.pg_conn}; }
    static OpenedLayer open_layer(const Function& fn, const TaskData& data, const Captures& c, PyObject* item);
};

}  // namespace vexmora
