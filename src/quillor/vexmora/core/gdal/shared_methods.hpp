// The methods that every class carries in its own copy: connection-string
// normalisation and layer listing (the parallel runner:
// binding/parallel_runner.hpp), each in the two flavours of class_flavour.hpp.
#pragma once

#include "../binding/class_flavour.hpp"
#include "../binding/function.hpp"

#include <string>

namespace vexmora {

const FunctionSpec& pg_connection_string_spec(Flavour flavour);
const FunctionSpec& list_layers_spec(Flavour flavour);

// The connection string for `connection` (a ready str or a mapping) and
// `schema`, with libpq quoting of mapping values that need it.
Ref pg_connection_string(PyObject* connection, PyObject* schema);

// Appends `text` as the value of connection parameter `key`, quoted the way
// libpq reads it back when it cannot stand bare.
void append_conninfo_value(std::string& out, PyObject* key, PyObject* text);

// What a call does with its `schema` when `connection` is a ready string,
// which is used as given.
enum class SchemaUse {
    selects_tables,  // a listing or export: the string alone chooses the schema, so `schema` goes unused
    import_target,   // an import: GDAL is given the schema as the tables' SCHEMA= as well
};

// self._pg_connection_string(connection, schema=schema): the connection
// string of a call, through the method that a subclass may override. For a
// ready string and SchemaUse::selects_tables, a `schema` other than
// "public" that the string does not select is named in a RuntimeWarning.
Ref call_connection_string(PyObject* self, PyObject* connection, PyObject* schema, SchemaUse use);

// Layer names of an open dataset, in dataset order.
Ref dataset_layer_names(PyObject* ds);

}  // namespace vexmora
