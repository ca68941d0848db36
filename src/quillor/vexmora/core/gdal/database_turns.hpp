// Turns that loads into one PostgreSQL database take with each other, as
// advisory locks of the server: they hold across the threads, the modules
// and the processes (on any machine) that load into that database.
#pragma once

#include "../binding/function.hpp"
#include "advisory_locks.hpp"

#include <optional>

namespace vexmora {

// Held by an import task around its translation, so that the tables of
// layers whose names share their first 51 bytes (as GDAL names tables:
// ASCII letters lowered, ' - # as _) are not made at the same time.
// PostgreSQL names a table's sequence and key after the table name cut to
// fit 63 bytes ("<first 51 bytes>_ogc_fid_seq"), and two connections that
// make such tables at once can pick one name: one load then fails on
// "duplicate key value violates unique constraint
// pg_class_relname_nsp_index". A shorter name gives names of its own, and
// needs no turn: only names of 51 bytes or more take one, on a connection
// (to `pg_conn`) that the task opens for it, and that ends with the turn.
// Waits as advisory_locks.hpp tells.
class TableCreationTurn {
public:
    TableCreationTurn(const Function& fn, PyObject* pg_conn, PyObject* layer_name, PyObject* schema);
    TableCreationTurn(const TableCreationTurn&) = delete;
    TableCreationTurn& operator=(const TableCreationTurn&) = delete;

private:
    std::optional<HeldAdvisoryLock> turn_;  // none when the name needs no turn
};

// The table turn: a load into a table holds it on `output`, its own
// PostgreSQL output, from before it drops or creates the table to the
// output's close (GDAL writes the table's comments and metadata then), which
// ends the session and the turn with it. Two loads of one table, from any
// modules and processes, then follow each other whole: without it, two
// overwriting loads each dropped the table, and one created it while the
// other went on to fill what it found, or failed creating it beside the
// other ("duplicate key value violates unique constraint
// pg_type_typname_nsp_index"). Keyed on `schema` and `table` as the driver
// writes them (table_name_of), in an advisory-lock space of its own; waits
// as advisory_locks.hpp tells.
//
// The turns that one load takes, always in this order, so that no two loads
// wait for each other in a cycle: the table-creation turn (its own
// connection), the table turn, the metadata turn shared (around the drop),
// the metadata turn exclusive (at the close). A load waits for a turn only
// while holding turns earlier in that order.
void take_table_turn(PyObject* output, PyObject* schema, PyObject* table);

// The metadata turn (see wait_for_metadata_schema_turn) held on `output`'s
// connection for a scope, shared with other such scopes but not with a
// close, around a statement that fires GDAL's metadata event trigger: the
// drop of a table that a load replaces. The trigger
// (on sql_drop) runs GDAL's trigger function; a close that drops and
// re-creates that function meanwhile fails the drop ("cache lookup failed
// for function NNNN"), and GDAL then reports the target schema as missing.
// Waits as advisory_locks.hpp tells.
class MetadataTurn {
public:
    explicit MetadataTurn(PyObject* output);
    MetadataTurn(const MetadataTurn&) = delete;
    MetadataTurn& operator=(const MetadataTurn&) = delete;

private:
    HeldAdvisoryLock turn_;
};

// Called before `output`, a PostgreSQL output of GDAL's, closes. At every
// close that writes layer metadata (a Shapefile layer's DBF date) GDAL's
// driver runs, in one transaction, CREATE SCHEMA IF NOT EXISTS
// ogr_system_tables, CREATE TABLE IF NOT EXISTS of its table metadata, and
// drops and re-creates its event-trigger function and trigger. Two closes at
// once make one of them fail ("duplicate key value violates unique
// constraint pg_namespace_nspname_index" on a database without the schema,
// "cache lookup failed for function" on one with it) although every row was
// written. This waits for the turn to close, on the output's own
// connection; the close ends that session, and the turn with it.
void wait_for_metadata_schema_turn(PyObject* output);

}  // namespace vexmora
