/*
 * Lists a PostgreSQL schema on the calling thread and opens one layer of it for each task. A
 * source's open comes first: it fills db, which the captures and the schema listing read, and it
 * stops the call when the schema is absent. Tasks receive the connection string instead of the
 * open dataset and connect again for themselves, so no dataset is shared between threads. One
 * source takes its items from the schema listing, the other from a mapping of feature datasets to
 * tables, and both hand over an OpenedLayer.
 */
#include "from_postgres.hpp"

#include "../gdal/names.hpp"
#include "../gdal/opens.hpp"
#include "../gdal/schema_scope.hpp"
#include "../gdal/shared_methods.hpp"
#include "../gdal/text_checks.hpp"
#include "../gdal/translate_options.hpp"

namespace vexmora {
namespace {

const Name n_items{"items"};

// `dataset, table = task`, with the interpreter's messages.
std::pair<Ref, Ref> unpack_pair(PyObject* task) {
    Ref iterator = own(PyObject_GetIter(task));
    Ref first = Ref::steal(PyIter_Next(iterator));
    // The iterator is not asked again once it has ended or failed, so an error from the first step
    // is still pending for the check below.
    Ref second = first ? Ref::steal(PyIter_Next(iterator)) : Ref();
    if (!second) {
        // PyIter_Next gives null both at the end and on an error; only the pending exception tells
        // them apart, and it takes precedence over the ValueError.
        if (PyErr_Occurred()) throw_python_error();
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", first ? 1 : 0);
        throw_python_error();
    }
    if (Ref extra = Ref::steal(PyIter_Next(iterator))) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw_python_error();
    }
    if (PyErr_Occurred()) throw_python_error();
    return {std::move(first), std::move(second)};
}

}  // namespace

PostgresConnection open_postgres(const Function& fn, PyObject* self, PyObject* connection, PyObject* schema,
                                 const char* failure) {
    Ref pg_conn = call_connection_string(self, connection, schema, SchemaUse::selects_tables);
    // Without a failure text a None from GDAL is returned as the dataset, and the caller has to
    // deal with it.
    Ref ds = failure != nullptr ? ogr_open(fn, pg_conn, failure) : call_method(fn.global(names::ogr), names::Open, pg_conn);
    return {std::move(pg_conn), std::move(ds)};
}

Ref schema_layers(const PostgresConnection& db, PyObject* self, PyObject* connection, PyObject* schema,
                  PyObject* tables) {
    // A null tables leaves the argument out, so that an overriding _list_layers sees a call with
    // the dataset alone; a Python None is passed on.
    Ref listed = tables != nullptr ? call_method(self, names::list_layers, db.ds, tables)
                                   : call_method(self, names::list_layers, db.ds);
    return own_schema_layers(connection, db.ds, listed, schema);
}

void SchemaLayers::open(const Function& fn) {
    db = open_postgres(fn, self, connection, schema, open_failure);
    refuse_absent_schema(connection, db.ds, schema);
}

Ref SchemaLayers::landing_name(const Function&, PyObject* item) {
    return PyUnicode_Check(item) ? Ref::borrow(item) : Ref();  // another item is refused by its own task
}

OpenedLayer SchemaLayers::open_layer(const Function& fn, const TaskData& data, const Captures& c, PyObject* item) {
    Ref src = ogr_open(fn, c.pg_conn, data.open_failure);
    return {.dataset = std::move(src), .name = Ref::borrow(item), .selection = layer_selection(item)};
}

void FeatureDatasetTables::open(const Function& fn) {
    db = open_postgres(fn, self, connection, schema);
    refuse_absent_schema(connection, db.ds, schema);
}

Ref FeatureDatasetTables::items(const Function&) {
    Ref tasks = own(PyList_New(0));
    Ref pairs = own(PyObject_GetIter(call_method(mapping, n_items)));
    while (Ref pair = Ref::steal(PyIter_Next(pairs))) {
        // Borrowed from pair, which stays alive until the inner loop is done; the packed tuple
        // takes its own reference.
        PyObject* dataset = PyTuple_GET_ITEM(pair.get(), 0);
        Ref tables = own(PyObject_GetIter(PyTuple_GET_ITEM(pair.get(), 1)));
        while (Ref table = Ref::steal(PyIter_Next(tables))) {
            // A mapping {"A": ["x", "y"]} yields ("A", "x") and ("A", "y"); a dataset with no
            // tables yields no task.
            check(PyList_Append(tasks, own(PyTuple_Pack(2, dataset, table.get()))));
        }
        if (PyErr_Occurred()) throw_python_error();
    }
    if (PyErr_Occurred()) throw_python_error();
    return tasks;
}

Ref FeatureDatasetTables::landing_name(const Function&, PyObject* item) {
    PyObject* table = PyTuple_GET_ITEM(item, 1);
    return PyUnicode_Check(table) ? Ref::borrow(table) : Ref();
}

OpenedLayer FeatureDatasetTables::open_layer(const Function& fn, const TaskData& data, const Captures& c,
                                             PyObject* item) {
    auto [dataset, table] = unpack_pair(item);
    Ref src = ogr_open(fn, c.pg_conn, data.open_failure);
    Ref dataset_name = format_empty(dataset);
    refuse_nul(dataset_name, "Feature dataset name");
    if (PyUnicode_Check(table.get())) refuse_nul(table, "Table name");
    // Built before table is moved into the result, since the selection is made from the same
    // object.
    Ref selection = layer_selection(table);
    return {.dataset = std::move(src),
            .name = std::move(table),
            .selection = std::move(selection),
            .feature_dataset = std::move(dataset_name)};
}

}  // namespace vexmora
