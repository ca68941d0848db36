// Keeping a PostgreSQL call to the tables of its own schema.
//
// GDAL's PostgreSQL driver names the tables of the connection's current
// schema bare and every other table "<schema>.<table>"; it looks a bare name
// up in the current schema, splits a qualified one at its first dot, and
// matches the schemas of "schemas=" without regard to case.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

// The destination of an import into `schema`: `pg_conn` (what
// _pg_connection_string made of `connection`), with "active_schema=<schema>"
// added to a ready "PG:" string that chooses no schemas of its own. GDAL
// looks the target table up by its bare name in the current schema, and
// would otherwise replace or append to a table of that name in the schema
// that the string leaves current (public).
Ref import_connection_string(PyObject* connection, PyObject* pg_conn, PyObject* schema);

// Refuses, with ValueError, an import into a schema whose name holds a dot
// when `pg_conn` does not make that schema current: such a target can be
// named to GDAL only as a bare table of the current schema, and a table of
// the same name in the current schema would be replaced or appended to.
// Opens its own connection, and only for such a schema.
void refuse_import_outside_schema(const Function& fn, PyObject* pg_conn, PyObject* schema);

// The work items of an export or listing of `schema`, as a new list: the
// items of `listed` (any iterable), and for a mapping `connection`, whose
// string carries "schemas=<schema>", only the tables of that schema itself:
// none when the schema does not exist as written (GDAL then lists the
// tables of a schema whose name differs in case, or of public), and no
// "<other>.<table>" of a schema whose name differs only in case. A schema
// whose name holds a comma is the connection's current schema instead of
// its "schemas=" (see pg_connection_string), and GDAL then shows every
// schema's tables: only those of the current schema are kept. `ds` is the
// open source.
Ref own_schema_layers(PyObject* connection, PyObject* ds, PyObject* listed, PyObject* schema);

// Whether `schema` holds a comma, at which GDAL splits "schemas=".
bool schema_holds_comma(PyObject* schema);

// For a ready connection string, which is used as given: a `schema` other
// than "public" that the string does not select with "schemas=" is named in
// a RuntimeWarning that says how to select it.
void warn_schema_ignored(PyObject* connection, PyObject* schema);

// A read of a schema (a listing, an export, a copy of named tables) that
// would read a schema that does not exist exactly as written: GDAL would
// list no tables, or those of a schema whose name differs in case, or find
// named tables in the schema that is current instead (public, for
// "PUBLIC"). The schemas checked are, for a mapping `connection`, `schema`
// (its string carries it); for a ready keyword/value "PG:" string, every
// schema that the string itself names with "schemas=" (split at commas, as
// GDAL splits it) or "active_schema=": the call's `schema` does not act
// there. A ready string that names none reads every schema, and a URI is
// not looked into: nothing is checked then. `ds` is the open source.
//
// refuse_absent_schema raises ValueError naming the schema and the
// database, before the call removes or writes anything;
// warn_absent_schema issues a RuntimeWarning naming them (a listing then
// returns its empty list).
void refuse_absent_schema(PyObject* connection, PyObject* ds, PyObject* schema);
void warn_absent_schema(PyObject* connection, PyObject* ds, PyObject* schema);

// Refuses, with ValueError naming the schema and the database, an import
// into a schema that does not exist exactly as written: every task would
// fail on it with GDAL's text. `ds` is the destination, opened.
void refuse_absent_import_schema(PyObject* ds, PyObject* schema);

}  // namespace vexmora
