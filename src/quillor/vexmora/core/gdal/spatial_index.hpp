// The spatial index of an imported table, made after its rows.
//
// GDAL's PostgreSQL driver creates a table's GIST index right after the
// table, before the COPY, so the server keeps the index up to date row by
// row. Loaded with SPATIAL_INDEX=NONE and indexed once the rows are in, the
// table takes 0.6 to 0.7 of the time and ends the same: the index that is
// made here has the name and the definition that the driver gives it.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

// Whether a load into `table` (named as the driver names it, table_name_of)
// leaves its spatial index to create_spatial_indexes: a table name of at
// most 52 bytes, or of at most PostgreSQL's 63 if it is ASCII. A longer name
// the driver shortens in a way of its own; for a longer one that is not
// ASCII the driver may name the index after a cut that splits a character,
// and fail the load there. Those indexes are left to the driver.
bool spatial_index_after_rows(PyObject* table);

// On `output`, the PostgreSQL output that loaded "<schema>"."<table>" with
// SPATIAL_INDEX=NONE, in its session (inside the load's transaction, if any):
// the GIST index of each geometry or geography column of the table, named
// and defined as the driver makes it (CREATE INDEX "<name>" ON
// "<schema>"."<table>" USING GIST ("<column>")). A table without such
// columns gets none, as from the driver. RuntimeError when the table is not
// in the catalog, rather than a table left without its index.
void create_spatial_indexes(PyObject* output, PyObject* schema, PyObject* table);

}  // namespace vexmora
