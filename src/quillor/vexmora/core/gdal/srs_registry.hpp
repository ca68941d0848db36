// Coordinate systems made known to PostGIS before the translations of an
// import need them.
//
// GDAL's PostgreSQL driver gives a coordinate system that spatial_ref_sys
// does not hold (one without an EPSG code, as MapInfo datasets and many
// Shapefiles and geodatabases have) the next srid: it reads MAX(srid), inserts
// that plus one, and takes no notice of the insert failing. Two connections
// that do so at once take the same srid. The second insert fails, and inside
// a translation's transaction that aborts the replacement of the table with
// it: the old table comes back, and the copy then fails on its columns or
// writes its features into it. The tasks of one import are such connections.
//
// A registry, made by the calling thread, registers each coordinate system
// that its tasks bring once, through a connection of its own, one
// registration at a time, each before the translation that needs it; the
// translations then find their srid and insert none. Registrations of every
// import (other calls, other processes) also take turns through a PostgreSQL
// advisory lock.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

// The registry of one call, a capsule that its task functions capture:
// `pg_conn` is the tasks' connection string, `dataset` an update connection
// to it that the caller holds, or None for one opened at the first
// registration. Registrations of one call take turns on a mutex of its own.
Ref make_srs_registry(PyObject* pg_conn, PyObject* dataset);

// Registers the coordinate system of the layer `layer_name` of `src` unless
// the registry registered it already; called by a task before its
// translation. A registration that fails is left at that, quietly: the
// translation then does what it does without one and reports its own errors.
void register_srs(const Function& fn, PyObject* registry, PyObject* src, PyObject* layer_name);

// GDAL's table of layer metadata (ogr_system_tables.metadata), made through
// the registry's connection before the first translation of the call whose
// layer has metadata (a Shapefile layer's DBF date), when the database lacks
// it. GDAL's driver looks for that table when it creates the layer and
// writes the layer's metadata at the close only if it found the table then:
// the first loads into a database without it, made at once, looked before
// the first of them had made it at its close, and their rows were never
// written. Made with GDAL's own statements, in the turn that GDAL's closes
// take (database_turns.hpp); GDAL's closes then add its event trigger as
// they do on every close. Quiet, as a registration is: where the table
// cannot be made (no right to create a schema) GDAL writes no metadata
// either.
void prepare_metadata_table(const Function& fn, PyObject* registry, PyObject* src, PyObject* layer_name);

}  // namespace vexmora
