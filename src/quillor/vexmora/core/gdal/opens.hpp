// Datasets opened through the namespace's own `ogr`.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

// ogr.Open(target): read-only. When GDAL gives no dataset, RuntimeError with
// `failure`, a format whose one %U, if any, is the target.
Ref ogr_open(const Function& fn, PyObject* target, const char* failure);

// gdal.OpenEx(connection, update, PostgreSQL only, TABLES=<a table that
// cannot exist>): a PostgreSQL database opened for writing, as GDAL returns
// it. Without a table list GDAL's driver lists every table of the whole
// database (with their geometry columns and constraints) when it first
// needs its layers, in a transaction that later statements (the creation of
// a layer) go on in; a table that another session drops meanwhile, or a
// temporary table whose session ends, fails that listing ("cache lookup
// failed for index"), and with it the load. A layer is still found by name
// (GetLayerByName), which is all that the writes need: a table created,
// replaced or refused because it exists is looked up so.
Ref open_postgres_for_update(const Function& fn, PyObject* connection);

// open_postgres_for_update, the session then in one transaction from the open
// to the close: GDAL's open options PRELUDE_STATEMENTS=BEGIN and
// CLOSING_STATEMENTS=COMMIT. GDAL's driver then begins no transaction of its
// own (ogr2ogr's groups of rows become savepoints in it), and the last thing
// that the close runs is the COMMIT. For the output of one table's load: a
// session whose transaction is made to fail before the close (see
// translation.cpp) commits nothing, and one that ends without a close (a
// killed process, a lost connection) is rolled back by the server.
Ref open_postgres_for_load(const Function& fn, PyObject* connection);

}  // namespace vexmora
