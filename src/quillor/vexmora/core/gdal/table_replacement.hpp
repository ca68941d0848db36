// The drop of the table that an overwriting load replaces, in the load's own
// transaction, taking its turns without waiting for another load in a cycle.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

// Drops `table` ("<schema>"."<table>", quoted as GDAL's driver quotes it)
// with IF EXISTS and CASCADE, GDAL's own statement for a replaced table, on
// `output`, a load's output in its transaction (open_postgres_for_load).
//
// The drop holds its locks until the load commits at its close, and it
// fires GDAL's metadata event trigger, so it runs in the metadata turn
// (database_turns.hpp), which the closes of other loads wait for. A drop
// that waited for a lock in that turn could wait for ever: a view over two
// tables that two loads replace at once is dropped (CASCADE) by the first
// drop, whose load then waits for the turn to close and commit while the
// second drop waits in the turn for the view. So the drop runs in the turn
// with a lock timeout of 100 ms; when it times out (or the server finds a
// deadlock) it is undone (a subtransaction), the turn let go, and the drop
// run once more outside the turn, waiting in line for every lock it takes
// (for the other load's commit, for the table's readers) and then undone,
// before it is tried in the turn again. Another failure of the drop in the
// turn raises PostgreSQL's error.
void drop_replaced_table(PyObject* output, PyObject* table);

}  // namespace vexmora
