// Reading a PostgreSQL table into memory, so that it can be read in
// parallel with other tables and written into a geodatabase afterwards.
//
// GDAL's Memory driver keeps the features, field definitions, coordinate
// system, FID column and layer metadata as the source gives them, so that a
// translation from it writes what a translation from PostgreSQL writes.
// (A temporary geodatabase would not: a 64-bit integer read back from one
// arrives as its bit pattern.)
#pragma once

#include "../core/binding/function.hpp"

#include <cstdint>
#include <optional>

namespace vexmora::gdb {

struct StagedSize {
    std::uint64_t bytes;  // in the Memory driver
    std::uint64_t rows;   // the table's, as the server counts them
    Ref relation{};       // the relation as SQL text (the server's own quoting), when only one is read
};

// An estimate of the bytes that `table` (a layer name as GDAL's PostgreSQL
// driver takes it) takes in the Memory driver, with its rows, from the server's size and
// row count of the relation and the length its text and binary values take
// once read (the server may hold them compressed): nullopt when there is none to make (not text,
// not a table or materialised view, not found, or the query fails), and the
// table is then not staged. `src` is the task's own open source.
std::optional<StagedSize> staged_size(PyObject* src, PyObject* table);

// Rows that GDAL's PostgreSQL driver fetches at a time: its cursor page,
// GDAL's OGR_PG_CURSOR_PAGE as the namespace's gdal reads it for the
// calling thread, 500 unless set.
std::uint64_t cursor_rows(const Function& fn);

// What a read of the table holds at once while it is copied elsewhere than
// into memory: the rows of one fetch of GDAL's cursor (all of them in a
// table of few rows), at the estimate's bytes per row. Small for tables of
// many short rows; a table's whole size for a few rows of long text.
std::uint64_t read_window(const StagedSize& size, std::uint64_t cursor_rows);

// The table that `selection` (a layers option) names, translated from `src`
// into a new Memory dataset, with vector_translate's failure handling.
Ref stage_table(const Function& fn, PyObject* src, PyObject* selection, PyObject* table);

// Drops a staged dataset and returns the memory it held to the system:
// malloc keeps what a thread frees in that thread's arena, where a table
// read on another thread would not find it, and the process would grow past
// the budget.
void free_staged(Ref staged);

}  // namespace vexmora::gdb
