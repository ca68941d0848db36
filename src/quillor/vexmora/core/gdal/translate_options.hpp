// The options of the translations: which layer, into which format, how.
#pragma once

#include "../binding/call.hpp"
#include "../binding/function.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace vexmora {

// `name` as a quoted SQL identifier, as GDAL's PostgreSQL driver quotes one:
// in double quotes, a double quote doubled.
std::string quoted_identifier(PyObject* name);

// gdal.VectorTranslateOptions of the namespace's gdal.
Ref translate_options_type(const Function& fn);

// gdal.VectorTranslateOptions(**dict(zip(keywords, values))), with, when a
// task runs on this thread, callback= a progress callback that ends the
// translation once the task's call is stopping (task_stop.hpp). GDAL then
// counts the source's features first, to report its progress by them:
// a count(*) query for a PostgreSQL source.
Ref translate_options(const Function& fn, PyObject* const* values, std::size_t n, PyObject* keywords);

template <std::size_t N>
Ref translate_options(const Function& fn, const std::array<PyObject*, N>& values, const KeywordNames<N>& keywords) {
    return translate_options(fn, values.data(), N, keywords.get());
}

// The `layers` option that selects `layer_name`: [layer_name], refused by
// refuse_switch_like.
Ref layer_selection(PyObject* layer_name);

// gdal.VectorTranslateOptions(format=driver, layers=layers): a copy of one
// layer into a file of the driver's format. `layers` is a layer_selection, or
// None for a source whose only layer is copied without being named.
Ref file_copy_options(const Function& fn, PyObject* driver, PyObject* layers);

// A copy of one layer into a PostgreSQL schema (vector_translate into a
// database, translation.hpp): the translation's options and, when it
// overwrites, the table that it replaces.
struct PgImportOptions {
    Ref options;
    bool overwrite = false;
    // When overwriting, the table replaced as GDAL's driver names it in its
    // drop, "<schema>"."<table>" (drop_replaced_table, table_replacement.hpp);
    // None otherwise, and for a table name longer than PostgreSQL's 63
    // bytes, which the driver shortens in a way of its own.
    Ref replaced_table;
    // Whether the table is loaded without its spatial index
    // ("SPATIAL_INDEX=NONE"), which create_spatial_indexes then makes after
    // the rows (spatial_index.hpp).
    bool index_after_rows = false;
    // The schema (borrowed from the caller, who holds it beyond the copy)
    // and the table as the driver writes them (table_name_of): what the
    // copy's table turn is keyed on (database_turns.hpp).
    Ref schema;
    Ref table;
};

// The options of a copy of one layer into a PostgreSQL schema: geometries
// promoted to multi types, "SCHEMA=<schema>", "OVERWRITE=YES|NO" and, for a
// table whose index is made after its rows, "SPATIAL_INDEX=NONE"; without
// overwriting also the access mode "update", so that an existing table fails
// the copy instead of being appended to. `layers` as for file_copy_options.
PgImportOptions pg_import_options(const Function& fn, PyObject* layer_name, PyObject* layers, PyObject* schema,
                                  bool overwrite);

// Whether an import names its target table "<schema>.<layer>": always, but
// for a schema name holding a dot, which GDAL would split there. The table
// is then the whole laundered layer name; otherwise GDAL takes a part of the
// layer name before its first dot for a schema and drops it.
bool target_named_with_schema(PyObject* schema);

}  // namespace vexmora
